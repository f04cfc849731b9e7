#include "tls_context.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kelvarin::sio {
namespace ssl = boost::asio::ssl;

namespace {

// OpenSSL's reason for the newest error on this thread's queue, which is
// then emptied so no stale error leaks into a later report.
std::string openssl_reason(const char* fallback, const std::string& cert_file = {}) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH)
        return "does not match the certificate " + cert_file;
    // "PEM lib" and "no start line" say only that no PEM block of the kind
    // was found: the fallback says it in the operator's words.
    if (ERR_GET_REASON(code) == ERR_R_PEM_LIB || ERR_GET_REASON(code) == PEM_R_NO_START_LINE) return fallback;
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    return reason ? reason : fallback;
}

// OpenSSL reports an unreadable file as a parse failure of nothing; open it
// first so the log says "Permission denied" or "No such file or directory".
void check_readable(const std::string& what, const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw TlsSetupError(what + " " + file + ": cannot read it: " + std::generic_category().message(errno));
    struct stat status {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    ::close(fd);
    if (!regular) throw TlsSetupError(what + " " + file + ": not a file");
}

// Stands in for OpenSSL's own passphrase callback, which asks on the
// terminal: a start (or a SIGHUP's reload, on the loop that serves signals
// and the watchdog) would wait there, and its prompt would land in the log.
// Gives no passphrase and notes that one was asked for.
int refuse_passphrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* asked) {
    if (asked) *static_cast<bool*>(asked) = true;
    return 0;
}

}  // namespace

std::shared_ptr<ssl::context> load_tls_context(const std::string& cert_file, const std::string& key_file) {
    if (cert_file.empty() || key_file.empty()) throw TlsSetupError("TLS needs both a certificate and a key");
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX* native = context->native_handle();
    ERR_clear_error();
    check_readable("TLS certificate", cert_file);
    if (SSL_CTX_use_certificate_chain_file(native, cert_file.c_str()) != 1)
        throw TlsSetupError("TLS certificate " + cert_file + ": " + openssl_reason("not a PEM certificate"));
    check_readable("TLS key", key_file);
    bool passphrase_asked = false;
    SSL_CTX_set_default_passwd_cb(native, refuse_passphrase);
    SSL_CTX_set_default_passwd_cb_userdata(native, &passphrase_asked);
    const bool key_loaded = SSL_CTX_use_PrivateKey_file(native, key_file.c_str(), SSL_FILETYPE_PEM) == 1;
    SSL_CTX_set_default_passwd_cb_userdata(native, nullptr);  // the flag goes out of scope
    if (!key_loaded && passphrase_asked) {
        ERR_clear_error();
        throw TlsSetupError("TLS key " + key_file +
                            ": it is encrypted with a passphrase, which the relay does not take; give it the key "
                            "unencrypted (openssl pkey -in ENCRYPTED -out PLAIN), readable by the relay alone");
    }
    if (!key_loaded)
        throw TlsSetupError("TLS key " + key_file + ": " + openssl_reason("not a PEM private key", cert_file));
    if (SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        throw TlsSetupError("TLS key " + key_file + ": does not match the certificate " + cert_file);
    }
    return context;
}

}  // namespace kelvarin::sio
