#pragma once
// Mutual authentication of a node link with the cluster's shared secret:
// each side sends a random challenge (Hello) and proves it holds the secret
// with an HMAC-SHA256 over both challenges, both node ids and its role, so an
// answer can be neither replayed on another link nor reflected back.
#include <string>
#include <string_view>

#include "frame.hpp"

namespace kelvarin::relay::cluster {

enum class Role : char { dialer = 'D', acceptor = 'A' };

// kNonceBytes from the system's secure random source.
std::string new_nonce();

// The proof `sender` (in `role`) gives `receiver`, answering `receiver_nonce`.
std::string link_mac(std::string_view secret, Role role, NodeId sender, NodeId receiver, std::string_view sender_nonce,
                     std::string_view receiver_nonce);

// Constant-time comparison of a received proof with the expected one.
bool macs_equal(std::string_view a, std::string_view b);

}  // namespace kelvarin::relay::cluster
