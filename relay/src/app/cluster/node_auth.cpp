/*
 * Builds and checks the proofs two cluster nodes exchange on a link, using OpenSSL for random
 * bytes, HMAC-SHA256 and comparison.
 */
#include "node_auth.hpp"

#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace kelvarin::relay::cluster {

std::string new_nonce() {
    std::string nonce(kNonceBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1)
        throw std::runtime_error("no secure random bytes for a node-link challenge");
    return nonce;
}

// The verifier recomputes this with its own nonce as `receiver_nonce`, since the receiver's nonce
// is appended before the sender's. Swapping either pair of arguments gives a different proof.
std::string link_mac(std::string_view secret, Role role, NodeId sender, NodeId receiver, std::string_view sender_nonce,
                     std::string_view receiver_nonce) {
    std::string data = "kelvarin node link 1";
    data.push_back(static_cast<char>(role));
    // Each id goes in as four bytes, highest first, whatever the host's byte order: 258 becomes 00
    // 00 01 02.
    for (const NodeId id : {sender, receiver})
        for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<char>((id >> shift) & 0xff));
    data.append(receiver_nonce);
    data.append(sender_nonce);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length) ||
        length != kMacBytes)
        throw std::runtime_error("cannot compute a node-link proof");
    return std::string(reinterpret_cast<const char*>(out), length);
}

bool macs_equal(std::string_view a, std::string_view b) {
    // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelvarin::relay::cluster
