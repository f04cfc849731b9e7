#pragma once
// Rooms: named groups of connections an event can be broadcast to. The
// interface names connections by reference and rooms by name only, so an
// adapter that spans several server nodes can implement it later.
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "application.hpp"

namespace kelvarin::sio {

class Adapter {
public:
    virtual ~Adapter() = default;

    virtual void join(const ConnectionPtr& connection, const std::string& room) = 0;
    virtual void leave(const Connection& connection, const std::string& room) = 0;
    // Every room of a connection; the server calls it when a connection ends.
    virtual void leave_all(const Connection& connection) = 0;
    // Sends the same encoded bytes to every member of `room` but the one whose
    // id is `except_id` (empty: nobody is skipped).
    virtual void broadcast(const std::string& room, const EncodedEventPtr& event, std::string_view except_id = {}) = 0;
    // The ids of a room's members on this node.
    virtual std::vector<std::string> members(const std::string& room) const = 0;
    virtual std::vector<std::string> rooms_of(const Connection& connection) const = 0;
};

// Rooms of this process only. Thread-safe.
class LocalAdapter final : public Adapter {
public:
    void join(const ConnectionPtr& connection, const std::string& room) override;
    void leave(const Connection& connection, const std::string& room) override;
    void leave_all(const Connection& connection) override;
    void broadcast(const std::string& room, const EncodedEventPtr& event, std::string_view except_id = {}) override;
    std::vector<std::string> members(const std::string& room) const override;
    std::vector<std::string> rooms_of(const Connection& connection) const override;
    std::size_t room_count() const;

private:
    mutable std::shared_mutex mutex_;
    // Weak references: a room never keeps a finished connection alive.
    std::map<std::string, std::map<std::string, std::weak_ptr<Connection>, std::less<>>, std::less<>> rooms_;
    std::map<std::string, std::set<std::string>, std::less<>> rooms_by_connection_;
};

}  // namespace kelvarin::sio
