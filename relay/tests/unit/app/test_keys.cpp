/*
 * Generates RSA and P-256 key pairs with OpenSSL and hands out the public halves as DER or Base64.
 * Function-local statics hold them, so keys are made on first use and later calls return the same
 * strings. The Base64 texts are encoded from the RSA DER set, so text 0 matches
 * rsa_public_key_der().
 */
#include "test_keys.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "codec/base64.hpp"

namespace kelvarin::testing {
namespace {

std::string spki_der(EVP_PKEY* key) {
    if (!key) throw std::runtime_error("key generation failed");
    unsigned char* der = nullptr;
    // Because der starts out null, i2d_PUBKEY allocates the buffer itself, which is why
    // OPENSSL_free releases it after the copy.
    const int len = i2d_PUBKEY(key, &der);
    if (len <= 0) throw std::runtime_error("cannot encode a public key");
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return out;
}

constexpr int kKeys = 3;

const std::array<std::string, kKeys>& rsa_ders() {
    static const std::array<std::string, kKeys> keys = [] {
        std::array<std::string, kKeys> out;
        for (auto& k : out) k = spki_der(EVP_RSA_gen(2048));
        return out;
    }();
    return keys;
}

}  // namespace

const std::string& rsa_public_key(int which) {
    static const std::array<std::string, kKeys> texts = [] {
        std::array<std::string, kKeys> out;
        for (std::size_t i = 0; i < kKeys; ++i) out[i] = codec::base64_encode(rsa_ders()[i]);
        return out;
    }();
    // Valid indexes are 0 to 2; at() throws std::out_of_range otherwise, and a negative value
    // wraps to a huge index.
    return texts.at(static_cast<std::size_t>(which));
}

const std::string& rsa_public_key_der() { return rsa_ders()[0]; }

const std::string& ec_public_key_der() {
    static const std::string der = spki_der(EVP_EC_gen("P-256"));
    return der;
}

}  // namespace kelvarin::testing
