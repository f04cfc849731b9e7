/*
 * Loads the cluster secret from a file or an environment value and enforces a minimum length.
 */
#include "secret.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kelvarin::relay::cluster {

std::string load_secret(const std::filesystem::path& file, const char* environment_value) {
    std::string secret;
    if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read the cluster secret file " + file.string());
        secret.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) throw std::runtime_error("cannot read the cluster secret file " + file.string());
        // Line feed before carriage return, so a CRLF ending goes completely; of two trailing line
        // feeds, one stays in the secret.
        if (!secret.empty() && secret.back() == '\n') secret.pop_back();
        if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    } else if (environment_value) {
        // Taken as it is: a trailing line break here counts as part of the secret.
        secret = environment_value;
    } else {
        throw std::runtime_error(std::string("cluster mode needs a shared secret: --cluster-secret-file FILE or ") +
                                 kSecretEnvironment);
    }
    // Measured after the line break is gone, so a 16-byte file ending in a line feed is refused.
    if (secret.size() < kMinSecretBytes)
        throw std::runtime_error("the cluster secret must be at least " + std::to_string(kMinSecretBytes) + " bytes");
    return secret;
}

}  // namespace kelvarin::relay::cluster
