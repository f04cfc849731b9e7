#pragma once
// A store that passes every read and write to another, for the tests' stores
// that change one call and keep the rest. How it answers (at once, here and
// now) is Store's default; a subclass that waits says so itself.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/store.hpp"

namespace kelvarin::relay {

class ForwardingStore : public Store {
public:
    explicit ForwardingStore(Store& inner) : inner_(inner) {}

    std::optional<RoomRecord> find_room(std::string_view id) override { return inner_.find_room(id); }
    bool create_room(std::string_view id, const RoomRecord& room, std::int64_t now) override {
        return inner_.create_room(id, room, now);
    }
    std::optional<AppendOutcome> append_message(std::string_view id, std::shared_ptr<const NewMessage> message,
                                                std::size_t keep, boost::asio::any_io_executor executor,
                                                AppendCompletion done) override {
        return inner_.append_message(id, std::move(message), keep, std::move(executor), std::move(done));
    }
    std::vector<StoredMessage> history(std::string_view id, std::size_t limit) override {
        return inner_.history(id, limit);
    }
    void touch_room(std::string_view id, std::int64_t now) override { inner_.touch_room(id, now); }
    std::vector<std::string> rooms_idle_since(std::int64_t cutoff) override { return inner_.rooms_idle_since(cutoff); }
    void delete_room(std::string_view id) override { inner_.delete_room(id); }
    bool delete_room_if_idle(std::string_view id, std::int64_t cutoff) override {
        return inner_.delete_room_if_idle(id, cutoff);
    }
    std::size_t room_count() override { return inner_.room_count(); }
    void flush() override { inner_.flush(); }

protected:
    Store& inner() { return inner_; }

private:
    Store& inner_;
};

}  // namespace kelvarin::relay
