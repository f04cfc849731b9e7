/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL, under a key obtained from the
 * WrappingKeyProvider. state(), wait_ready() and key() each call request() first, so any use
 * starts or retries the look-up, but only wait_ready() waits for its answer. seal() writes IV,
 * ciphertext and tag into one string and open() takes the same layout apart, so both must change
 * together. Without a key, or when an OpenSSL step fails, they return nullopt.
 */
#include "protection/aes_gcm_protector.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

namespace kelvarin::protection {
namespace {

// OpenSSL's default IV length for GCM, which is why neither direction sets a length; another size
// would need an extra control call before the IV is passed.
constexpr int kIvSize = 12;
constexpr int kTagSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

AesGcmProtector::AesGcmProtector(std::string scheme, std::shared_ptr<WrappingKeySource> source,
                                 std::chrono::milliseconds retry_after)
    : scheme_(std::move(scheme)), provider_(std::move(source), retry_after) {}

// The first call usually gives unavailable_now, because the look-up it starts has not answered
// yet. The default branch covers not_asked, asking and unavailable.
Protection AesGcmProtector::state() {
    provider_.request();
    switch (provider_.state()) {
        case KeyState::ready: return Protection::available;
        case KeyState::no_service: return Protection::absent;
        default: return Protection::unavailable_now;
    }
}

bool AesGcmProtector::wait_ready(std::chrono::milliseconds limit) {
    // Without this request, a provider that was never asked would count as idle and the wait would
    // end at once with no key.
    provider_.request();
    return provider_.wait_idle(limit);
}

void AesGcmProtector::on_available(std::function<void()> callback) { provider_.on_ready(std::move(callback)); }

std::optional<WrappingKey> AesGcmProtector::key() {
    provider_.request();
    return provider_.key();
}

std::optional<std::string> AesGcmProtector::seal(std::string_view plain, std::string_view context) {
    const std::optional<WrappingKey> k = key();
    if (!k) return std::nullopt;
    // Allocated at full size once, so the pointers into it stay valid. Five plain bytes give 12 +
    // 5 + 16 = 33.
    std::string out(static_cast<std::size_t>(kIvSize) + plain.size() + kTagSize, '\0');
    auto* iv = reinterpret_cast<unsigned char*>(out.data());
    // Each seal needs a fresh IV: using one twice under the same key breaks both the secrecy and
    // the authentication of GCM.
    if (RAND_bytes(iv, kIvSize) != 1) return std::nullopt;

    CipherContext ctx = new_context();
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), iv) != 1) return std::nullopt;
    // A null output pointer tells OpenSSL that this is additional data, which has to be fed in
    // before the text itself.
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(context), static_cast<int>(context.size())) != 1)
        return std::nullopt;
    auto* body = iv + kIvSize;
    if (EVP_EncryptUpdate(ctx.get(), body, &len, bytes_of(plain), static_cast<int>(plain.size())) != 1)
        return std::nullopt;
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1) return std::nullopt;
    // The tag exists only after the final step. GCM does not pad, so the ciphertext is as long as
    // the plain text and the tag starts right behind it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1) return std::nullopt;
    return out;
}

std::optional<std::string> AesGcmProtector::open(std::string_view sealed, std::string_view context) {
    // Exactly 28 bytes is valid and stands for an empty plain text; the check also keeps the
    // subtractions below from wrapping around.
    if (sealed.size() < static_cast<std::size_t>(kIvSize) + kTagSize) return std::nullopt;
    const std::optional<WrappingKey> k = key();
    if (!k) return std::nullopt;
    const std::string_view iv = sealed.substr(0, kIvSize);
    const std::string_view body = sealed.substr(kIvSize, sealed.size() - kIvSize - kTagSize);
    // Copied because the control call that sets the tag takes a pointer to non-const data.
    std::string tag(sealed.substr(sealed.size() - kTagSize));

    CipherContext ctx = new_context();
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), bytes_of(iv)) != 1)
        return std::nullopt;
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(context), static_cast<int>(context.size())) != 1)
        return std::nullopt;
    std::string plain(body.size(), '\0');
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes_of(body),
                          static_cast<int>(body.size())) != 1) {
        return std::nullopt;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) return std::nullopt;
    int tail = 0;
    // Only this step compares the tag. Until it succeeds the decrypted bytes are unverified, so on
    // failure they are wiped rather than returned.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;  // wrong key or tampered
    }
    return plain;
}

std::optional<WrappingKey> random_wrapping_key() {
    WrappingKey key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
    return key;
}

}  // namespace kelvarin::protection
