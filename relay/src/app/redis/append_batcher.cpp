/*
 * Collects appends from many callers into a few script calls to Redis. append() queues a message
 * and posts a send to the Redis loop; the send takes what has gathered, groups it by room and
 * issues one call per batch, and the answer is dealt back to each message's completion. The mutex
 * guards the queue, the posted flag and the counters, and is not held while sending or running
 * completions. Each answer frees a place for another call, which keeps the queue moving when the
 * limit on calls in flight has been reached.
 */
#include "app/redis/append_batcher.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "app/redis/scripts.hpp"

namespace kelvarin::relay::redis {

// Takes (room, keep) pairs and returns indexes into them, reordered so that each group is one
// contiguous run. For a/10, b/10, a/10, a/5, a/10 the order is 0, 2, 1, 3, 4 and the (start, size)
// groups are (0,2), (2,1), (3,1), (4,1).
Grouping group_by_room(const std::vector<std::pair<std::string_view, std::size_t>>& room_and_keep) {
    // Per group: its room's messages, in call order.
    std::vector<std::vector<std::size_t>> members;
    std::vector<std::size_t> keep_of;
    // Only a room's latest group may grow. In the example above, adding the last a/10 to the first
    // group would put it ahead of a/5 and break the room's message order.
    std::unordered_map<std::string_view, std::size_t> latest_group;  // by room
    for (std::size_t i = 0; i < room_and_keep.size(); ++i) {
        const auto& [room, keep] = room_and_keep[i];
        const auto it = latest_group.find(room);
        if (it != latest_group.end() && keep_of[it->second] == keep) {
            members[it->second].push_back(i);
            continue;
        }
        // Stored before the push_back, so the current size is the new group's index.
        latest_group[room] = members.size();
        members.push_back({i});
        keep_of.push_back(keep);
    }
    Grouping out;
    out.order.reserve(room_and_keep.size());
    out.groups.reserve(members.size());
    for (const auto& group : members) {
        out.groups.emplace_back(out.order.size(), group.size());
        out.order.insert(out.order.end(), group.begin(), group.end());
    }
    return out;
}

namespace {

StoreError store_error(const Reply& reply) { return StoreError("redis: " + reply.text.substr(0, 120)); }

// The completions for one executor, run in one post.
struct Completions {
    boost::asio::any_io_executor executor;
    std::vector<std::pair<AppendCompletion, AppendOutcome>> calls;
};

}  // namespace

void AppendBatcher::append(std::string_view room_id, std::shared_ptr<const NewMessage> message, std::size_t keep,
                           boost::asio::any_io_executor executor, AppendCompletion done) {
    // Keeps the caller's loop from running out while the answer is on its way.
    if (executor) executor = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    std::lock_guard lock(mutex_);
    waiting_.push_back(Pending{std::string(room_id), std::move(message), keep, std::move(executor), std::move(done)});
    schedule_locked();
}

// The caller holds mutex_. One posted send at a time is enough: messages that arrive before it
// runs go along with it. At the limit nothing is posted, and the next answer calls this again.
void AppendBatcher::schedule_locked() {
    if (send_posted_ || waiting_.empty() || in_flight_ >= limits_.calls_in_flight) return;
    send_posted_ = true;
    boost::asio::post(redis_.loop(), [self = shared_from_this()] { self->send_waiting(); });
}

void AppendBatcher::send_waiting() {
    std::vector<std::shared_ptr<Batch>> batches;
    {
        std::lock_guard lock(mutex_);
        // Cleared under the same lock that empties the queue, so a message queued afterwards posts
        // a send of its own.
        send_posted_ = false;
        // With 250 messages waiting, 100 per call and 2 calls allowed, this takes two batches of
        // 100 and leaves 50 for when an answer arrives.
        while (!waiting_.empty() && in_flight_ < limits_.calls_in_flight) {
            const auto n = static_cast<std::ptrdiff_t>(std::min(waiting_.size(), limits_.messages_per_call));
            auto batch = std::make_shared<Batch>(std::make_move_iterator(waiting_.begin()),
                                                 std::make_move_iterator(waiting_.begin() + n));
            waiting_.erase(waiting_.begin(), waiting_.begin() + n);
            ++in_flight_;
            batches.push_back(std::move(batch));
        }
    }
    for (auto& batch : batches) send(std::move(batch));
}

void AppendBatcher::send(std::shared_ptr<Batch> batch) {
    std::vector<std::pair<std::string_view, std::size_t>> rooms;
    rooms.reserve(batch->size());
    for (const auto& p : *batch) rooms.emplace_back(p.room, p.keep);
    const Grouping grouping = group_by_room(rooms);
    std::vector<std::string> args;
    // Three values head each group (room, keep, message count) and five follow for each message;
    // the script has to read them in this same order.
    args.reserve(3 * grouping.groups.size() + 5 * batch->size());
    for (const auto& [start, size] : grouping.groups) {
        const Pending& first = (*batch)[grouping.order[start]];
        args.push_back(first.room);
        args.push_back(std::to_string(first.keep));
        args.push_back(std::to_string(size));
        for (std::size_t k = start; k < start + size; ++k) {
            const NewMessage& m = *(*batch)[grouping.order[k]].message;
            args.push_back(m.sender_id);
            args.push_back(m.display_name);
            args.push_back(m.encrypted_content);
            args.push_back(m.iv);
            args.push_back(std::to_string(m.timestamp));
        }
    }
    eval_async(redis_, scripts::append_messages, {}, std::move(args),
               [self = shared_from_this(), batch, order = grouping.order](const std::optional<Reply>& reply) {
                   // The answer comes in the script's order; the batch is in call order.
                   Batch in_script_order;
                   in_script_order.reserve(batch->size());
                   // For rooms a, b, a the order is 0, 2, 1, so the answer's second pair belongs
                   // to the batch's third message.
                   for (const std::size_t i : order) in_script_order.push_back(std::move((*batch)[i]));
                   self->complete(in_script_order, reply);
                   // Taken only after complete(), which locks the same non-recursive mutex.
                   // Lowering in_flight_ last also means drain() cannot see this batch as finished
                   // before its completions have been run or posted.
                   std::lock_guard lock(self->mutex_);
                   --self->in_flight_;
                   self->schedule_locked();
                   self->idle_.notify_all();
               });
}

// Expects the batch in script order. Whatever the reply, each message gets exactly one outcome at
// its own index; a failure of the whole call is copied to all of them.
void AppendBatcher::complete(Batch& batch, const std::optional<Reply>& reply) {
    std::vector<AppendOutcome> outcomes;
    outcomes.reserve(batch.size());
    if (!reply) {
        outcomes.assign(batch.size(), StoreError("Redis is unreachable"));
    } else if (reply->is_error()) {
        outcomes.assign(batch.size(), store_error(*reply));
    } else if (reply->type != Reply::Type::array || reply->elements.size() != 2 * batch.size()) {
        outcomes.assign(batch.size(), StoreError("redis: unexpected answer to an append"));
    } else {
        std::uint64_t stored = 0;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // The answer is a flat array with two numbers per message, the id first. An id of zero
            // or below reports a refusal of that message alone, and the rest of the batch can
            // still succeed.
            const long long id = reply->elements[2 * i].integer;
            if (id <= 0) {
                outcomes.emplace_back(StoreError(id == 0 ? "redis: ROOMGONE the room no longer exists"
                                                         : "redis: the message was refused by the history"));
                continue;
            }
            outcomes.emplace_back(AppendResult{id, static_cast<std::size_t>(reply->elements[2 * i + 1].integer)});
            ++stored;
        }
        // Released at the end of this block, before any completion runs, so a completion may call
        // append() again.
        std::lock_guard lock(mutex_);
        appended_ += stored;
    }
    std::vector<Completions> posts;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        Pending& p = batch[i];
        if (!p.executor) {
            // Without an executor the completion runs right here, on the thread that handles the
            // answer, and delays the others if it is slow.
            p.done(std::move(outcomes[i]));
            continue;
        }
        auto it =
            std::find_if(posts.begin(), posts.end(), [&](const Completions& c) { return c.executor == p.executor; });
        // The copied executor still tracks outstanding work, so the caller's loop stays alive
        // until the posted completions have run.
        if (it == posts.end()) it = posts.insert(posts.end(), Completions{p.executor, {}});
        it->calls.emplace_back(std::move(p.done), std::move(outcomes[i]));
    }
    for (auto& post : posts)
        boost::asio::post(post.executor, [calls = std::move(post.calls)]() mutable {
            for (auto& [done, outcome] : calls) done(std::move(outcome));
        });
}

// Returns false when patience runs out first. True means that no message is queued or in flight,
// though completions posted to other executors may not have run yet. Sends run on the Redis loop,
// so blocking that loop's thread here would hold up the very work being waited for.
bool AppendBatcher::drain(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, patience, [this] { return waiting_.empty() && in_flight_ == 0; });
}

// Counts messages that received an id, not those refused or lost to a failed call.
std::uint64_t AppendBatcher::appended() const {
    std::lock_guard lock(mutex_);
    return appended_;
}

}  // namespace kelvarin::relay::redis
