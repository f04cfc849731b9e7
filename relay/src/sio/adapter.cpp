#include "adapter.hpp"

#include <mutex>

namespace kelvarin::sio {

void LocalAdapter::join(const ConnectionPtr& connection, const std::string& room) {
    std::unique_lock lock(mutex_);
    rooms_[room][connection->id()] = connection;
    rooms_by_connection_[connection->id()].insert(room);
}

void LocalAdapter::leave(const Connection& connection, const std::string& room) {
    std::unique_lock lock(mutex_);
    if (auto it = rooms_.find(room); it != rooms_.end()) {
        it->second.erase(connection.id());
        if (it->second.empty()) rooms_.erase(it);
    }
    if (auto it = rooms_by_connection_.find(connection.id()); it != rooms_by_connection_.end()) {
        it->second.erase(room);
        if (it->second.empty()) rooms_by_connection_.erase(it);
    }
}

void LocalAdapter::leave_all(const Connection& connection) {
    std::unique_lock lock(mutex_);
    auto it = rooms_by_connection_.find(connection.id());
    if (it == rooms_by_connection_.end()) return;
    for (const auto& room : it->second) {
        if (auto r = rooms_.find(room); r != rooms_.end()) {
            r->second.erase(connection.id());
            if (r->second.empty()) rooms_.erase(r);
        }
    }
    rooms_by_connection_.erase(it);
}

void LocalAdapter::broadcast(const std::string& room, const EncodedEventPtr& event, std::string_view except_id) {
    std::vector<ConnectionPtr> targets;
    {
        std::shared_lock lock(mutex_);
        auto it = rooms_.find(room);
        if (it == rooms_.end()) return;
        targets.reserve(it->second.size());
        for (const auto& [id, weak] : it->second) {
            if (id == except_id) continue;
            if (auto c = weak.lock()) targets.push_back(std::move(c));
        }
    }
    // Emitting outside the lock: emit never blocks, but it may end a slow
    // reader, whose teardown comes back here through leave_all.
    for (const auto& c : targets) c->emit(event);
}

std::vector<std::string> LocalAdapter::members(const std::string& room) const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> out;
    if (auto it = rooms_.find(room); it != rooms_.end())
        for (const auto& [id, weak] : it->second) out.push_back(id);
    return out;
}

std::vector<std::string> LocalAdapter::rooms_of(const Connection& connection) const {
    std::shared_lock lock(mutex_);
    if (auto it = rooms_by_connection_.find(connection.id()); it != rooms_by_connection_.end())
        return {it->second.begin(), it->second.end()};
    return {};
}

std::size_t LocalAdapter::room_count() const {
    std::shared_lock lock(mutex_);
    return rooms_.size();
}

}  // namespace kelvarin::sio
