#pragma once
// The byte form of a run of one room's messages, as the SQLite store keeps
// it: one row per room per group commit instead of one per message, which
// is what makes a busy room's appends cheap (a row costs SQLite about as
// much to insert and delete whatever its length). Ids are not stored: a
// batch's messages have consecutive ids from the row's first one.
//
// Layout: a format byte, then per message four fields (sender ID, display
// name, ciphertext, IV), each a 32-bit little-endian length and its bytes,
// and the time as a 64-bit little-endian integer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store.hpp"

namespace kelvarin::relay {

// A row's most messages: a longer run of one room is split, so a row holds
// at most this many older than the history limit until it is trimmed whole.
constexpr std::size_t kMaxMessagesPerBatch = 32;

std::string encode_message_batch(std::span<const NewMessage* const> messages);

// The batch's messages with ids from `first_id`, skipping those before
// `from_id`. Throws StoreError unless `bytes` holds exactly `count`
// messages of this layout (a damaged database, not a caller's mistake).
std::vector<StoredMessage> decode_message_batch(std::string_view bytes, std::int64_t first_id, std::size_t count,
                                                std::int64_t from_id);

}  // namespace kelvarin::relay
