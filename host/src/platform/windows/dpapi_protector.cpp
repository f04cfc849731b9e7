#include <windows.h>
#include <wincrypt.h>

#include <memory>

#include "platform/windows/windows_backend.hpp"

namespace kelvarin::platform::windows {
namespace {

class DpapiProtector final : public protection::SecretProtector {
public:
    std::string scheme() const override { return "dpapi-current-user-v1"; }

    std::optional<std::string> seal(std::string_view plain, std::string_view context) override {
        return transform(plain, context, true);
    }
    std::optional<std::string> open(std::string_view sealed, std::string_view context) override {
        return transform(sealed, context, false);
    }

private:
    static std::optional<std::string> transform(std::string_view input, std::string_view context, bool protect) {
        DATA_BLOB in{static_cast<DWORD>(input.size()), reinterpret_cast<BYTE*>(const_cast<char*>(input.data()))};
        // The record's place as extra entropy: sealed bytes do not open elsewhere.
        DATA_BLOB entropy{static_cast<DWORD>(context.size()), reinterpret_cast<BYTE*>(const_cast<char*>(context.data()))};
        DATA_BLOB out{};
        const BOOL ok = protect ? CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                                : CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
        if (!ok) return std::nullopt;
        std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
        SecureZeroMemory(out.pbData, out.cbData);
        LocalFree(out.pbData);
        return result;
    }
};

}  // namespace

std::shared_ptr<protection::SecretProtector> make_dpapi_protector() { return std::make_shared<DpapiProtector>(); }

}  // namespace kelvarin::platform::windows
