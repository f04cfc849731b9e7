/*
 * Seals and opens byte strings with Windows DPAPI on behalf of the key file. Both directions run
 * through one helper that wraps input and context as blobs, calls the matching DPAPI function and
 * copies the result out before wiping and freeing DPAPI's buffer. An oversized input or a failed
 * call yields nullopt, with no reason given.
 */
#include "platform/windows/dpapi_protector.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::platform::windows {
namespace {

// DPAPI's blobs take non-const pointers but never write through the input.
DATA_BLOB blob_of(std::string_view bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

class DpapiProtector final : public protection::SecretProtector {
public:
    std::string scheme() const override { return kDpapiScheme; }

    std::optional<std::string> seal(std::string_view plain, std::string_view context) override {
        return transform(plain, context, true);
    }
    std::optional<std::string> open(std::string_view sealed, std::string_view context) override {
        return transform(sealed, context, false);
    }

private:
    static std::optional<std::string> transform(std::string_view input, std::string_view context, bool protect) {
        constexpr std::size_t kMax = std::numeric_limits<DWORD>::max();
        // A blob's length is a 32-bit DWORD, so the cast in blob_of would cut a longer input:
        // 4294967301 bytes would become 5.
        if (input.size() > kMax || context.size() > kMax) return std::nullopt;
        DATA_BLOB in = blob_of(input);
        // The record's place as extra entropy: sealed bytes do not open elsewhere.
        DATA_BLOB entropy = blob_of(context);
        DATA_BLOB out{};
        // Both calls need the same entropy, so data sealed under one context fails to open under
        // another. UI_FORBIDDEN makes a call that would need a prompt fail instead.
        const BOOL ok =
            protect ? CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                    : CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
        if (!ok) return std::nullopt;
        std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
        // The opened secret must not linger in memory DPAPI handed out.
        SecureZeroMemory(out.pbData, out.cbData);
        LocalFree(out.pbData);
        return result;
    }
};

}  // namespace

std::shared_ptr<protection::SecretProtector> make_dpapi_protector() { return std::make_shared<DpapiProtector>(); }

}  // namespace kelvarin::platform::windows
