#pragma once
// /metrics and /healthz on an address of their own (--metrics-listen), so a
// monitoring network can reach them while the client port, or the proxy in
// front of it, offers only the Socket.IO path.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "operator_endpoints.hpp"

namespace kelvarin::relay {

class OperatorListener {
public:
    // Binds at once; throws std::system_error when the address cannot be
    // bound. `endpoints` must outlive the listener's work on `io`.
    OperatorListener(boost::asio::io_context& io, const std::string& host, std::uint16_t port,
                     const OperatorEndpoints& endpoints);
    ~OperatorListener();
    OperatorListener(const OperatorListener&) = delete;
    OperatorListener& operator=(const OperatorListener&) = delete;
    OperatorListener(OperatorListener&&) = delete;
    OperatorListener& operator=(OperatorListener&&) = delete;

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // Closes the listener and every connection. Call on the io_context's thread.
    void stop();

    struct Connection;

private:
    void accept();

    boost::asio::ip::tcp::acceptor acceptor_;
    const OperatorEndpoints& endpoints_;
    std::list<std::weak_ptr<Connection>> connections_;
    bool stopped_ = false;
};

}  // namespace kelvarin::relay
