/*
 * Serves the operator endpoints over HTTP on a listening socket of its own, using asynchronous
 * calls on the caller's io_context. Accepting a socket creates a Connection, which then alternates
 * between reading a request and writing its answer until an error or a request without keep-alive
 * ends it. The listener keeps only weak references, enough for stop() to close what is still open.
 * None of the shared state is locked, so stop() has to run on the thread that runs the handlers.
 */
#include "operator_listener.hpp"

#include <chrono>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kelvarin::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Scrapers keep connections open between scrapes; an idle one is closed
// after this, a slow one too.
constexpr std::chrono::seconds kIdleTimeout{60};

// Owned by its pending handler: each one captures shared_from_this(), so the object goes away once
// no read or write is outstanding.
struct OperatorListener::Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket socket, const OperatorEndpoints& e) : stream(std::move(socket)), endpoints(e) {}

    void read() {
        // A Beast parser handles a single message, so each request needs a new one. The buffer is
        // kept, as it may already hold the start of the next request.
        parser.emplace();
        parser->header_limit(8 * 1024);
        parser->body_limit(std::uint64_t{4} * 1024);
        // Also covers the write in answer(), which sets no deadline of its own.
        stream.expires_after(kIdleTimeout);
        http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->answer();
        });
    }

    void answer() {
        const auto& request = parser->get();
        // Both views point into the parser, which stays in place until the next read().
        const std::string_view method(request.method_string().data(), request.method_string().size());
        const std::string_view target(request.target().data(), request.target().size());
        auto found = endpoints.answer(method, target);
        auto response = std::make_shared<http::response<http::string_body>>(
            found ? static_cast<http::status>(found->status) : http::status::not_found, request.version());
        response->set(http::field::content_type, found ? found->content_type : "text/plain; charset=utf-8");
        response->keep_alive(request.keep_alive());
        response->body() = found ? std::move(found->body) : std::string("Not Found\n");
        response->prepare_payload();
        // Cleared only after prepare_payload(), so a HEAD answer still carries the Content-Length
        // that a GET would have.
        if (request.method() == http::verb::head) response->body().clear();
        // async_write takes the response by reference; the captured shared_ptr keeps it alive
        // until the write ends.
        http::async_write(stream, *response, [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
            if (ec || !response->keep_alive()) return self->close();
            self->read();
        });
    }

    void close() {
        // Errors are dropped because a connection can be closed twice: by stop(), then by the
        // handler whose operation that aborted.
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
    }

    beast::tcp_stream stream;
    const OperatorEndpoints& endpoints;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
};

OperatorListener::OperatorListener(asio::io_context& io, const std::string& host, std::uint16_t port,
                                   const OperatorEndpoints& endpoints)
    : acceptor_(io), endpoints_(endpoints) {
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    acceptor_.open(endpoint.protocol());
    // Has to precede bind() to have an effect; it lets a restarted relay take the port while old
    // connections linger in TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    accept();
}

OperatorListener::~OperatorListener() = default;

tcp::endpoint OperatorListener::local_endpoint() const {
    boost::system::error_code ec;
    // Gives a default endpoint instead of throwing once the acceptor is closed.
    return acceptor_.local_endpoint(ec);
}

void OperatorListener::accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (stopped_ || ec == asio::error::operation_aborted) return;
        if (!ec) {
            auto connection = std::make_shared<Connection>(std::move(socket), endpoints_);
            // Finished connections leave expired entries behind; sweeping them at each accept
            // keeps the list from growing over the relay's life.
            connections_.remove_if([](const std::weak_ptr<Connection>& c) { return c.expired(); });
            connections_.push_back(connection);
            connection->read();
            return accept();
        }
        // Out of descriptors: try again shortly rather than spin.
        auto pause = std::make_shared<asio::steady_timer>(acceptor_.get_executor(), std::chrono::milliseconds(100));
        pause->async_wait([this, pause](boost::system::error_code wait) {
            if (!wait && !stopped_) accept();
        });
    });
}

void OperatorListener::stop() {
    // Set first, so that an accept or a retry timer completing later does not start another
    // accept.
    stopped_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& weak : connections_)
        if (auto connection = weak.lock()) connection->close();
    connections_.clear();
}

}  // namespace kelvarin::relay
