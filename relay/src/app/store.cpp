/*
 * Makes the asynchronous append blocking by waiting on a future unless the outcome comes at once.
 */
#include "store.hpp"

#include <future>

namespace kelvarin::relay {

AppendResult Store::append_and_wait(std::string_view room_id, const NewMessage& message, std::size_t keep) {
    // Shared because std::function needs a copyable callable and a promise only moves.
    auto promise = std::make_shared<std::promise<AppendOutcome>>();
    auto future = promise->get_future();
    // With an empty executor the completion needs no event loop to run.
    auto at_once = append_message(room_id, std::make_shared<const NewMessage>(message), keep, {},
                                  [promise](AppendOutcome outcome) { promise->set_value(std::move(outcome)); });
    AppendOutcome outcome = at_once ? std::move(*at_once) : future.get();
    if (const auto* error = std::get_if<StoreError>(&outcome)) throw *error;
    return std::get<AppendResult>(outcome);
}

}  // namespace kelvarin::relay
