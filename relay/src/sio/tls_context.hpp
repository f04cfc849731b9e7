#pragma once
// The server's TLS setup from a PEM certificate chain and private key, with
// errors that name the file and what is wrong with it.
#include <memory>
#include <stdexcept>
#include <string>
#include <boost/asio/ssl/context.hpp>

namespace kelvarin::sio {

class TlsSetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws TlsSetupError, e.g. "TLS key /etc/k.pem: cannot read it: Permission
// denied" or "TLS key /etc/k.pem: does not match the certificate".
std::shared_ptr<boost::asio::ssl::context> load_tls_context(const std::string& cert_file, const std::string& key_file);

}  // namespace kelvarin::sio
