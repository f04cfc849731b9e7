#pragma once
// Real keys for tests, made once per run with OpenSSL.
#include <string>

namespace kelvarin::testing {

// Base64 SubjectPublicKeyInfo of a fresh 2048-bit RSA key (392 characters);
// `which` picks one of a few distinct keys.
const std::string& rsa_public_key(int which = 0);
// DER SubjectPublicKeyInfo bytes of a P-256 EC key (not RSA).
const std::string& ec_public_key_der();
// DER SubjectPublicKeyInfo bytes of the first RSA key.
const std::string& rsa_public_key_der();

}  // namespace kelvarin::testing
