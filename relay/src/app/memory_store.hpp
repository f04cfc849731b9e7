#pragma once
// A Store that lives and dies with the process (for tests and throwaway relays).
#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "store.hpp"

namespace kelvarin::relay {

class MemoryStore final : public Store {
public:
    std::optional<RoomRecord> find_room(std::string_view room_id) override;
    bool create_room(std::string_view room_id, const RoomRecord& room, std::int64_t now) override;
    // Always answers at once.
    std::optional<AppendOutcome> append_message(std::string_view room_id, std::shared_ptr<const NewMessage> message,
                                                std::size_t keep, boost::asio::any_io_executor executor,
                                                AppendCompletion done) override;
    std::vector<StoredMessage> history(std::string_view room_id, std::size_t limit) override;
    void touch_room(std::string_view room_id, std::int64_t now) override;
    std::vector<std::string> rooms_idle_since(std::int64_t cutoff) override;
    void delete_room(std::string_view room_id) override;
    std::size_t room_count() override;
    void flush() override {}

private:
    struct Room {
        RoomRecord record;
        std::int64_t next_id = 1;
        std::int64_t last_active = 0;
        // The newest messages as a ring, oldest at `oldest`: once the room
        // holds its limit, each message reuses the slot (and the strings'
        // memory) of the one it pushes out.
        std::vector<StoredMessage> messages;
        std::size_t oldest = 0;
    };
    // Rooms are spread over shards by their id, each with its own lock, so
    // loops appending to different rooms rarely wait for each other (one
    // lock for all of them was the most contended lock of a relay with
    // several threads). Aligned so two shards' locks never share a cache line.
    struct alignas(64) Shard {
        std::mutex mutex;
        std::map<std::string, Room, std::less<>> rooms;
    };
    static constexpr std::size_t kShards = 64;

    Shard& shard_of(std::string_view room_id);

    std::array<Shard, kShards> shards_;
};

}  // namespace kelvarin::relay
