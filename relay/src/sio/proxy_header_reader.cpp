// Reading a trusted proxy's PROXY header off a fresh connection, before TLS
// or HTTP sees it. The bytes are peeked at until the whole header is there
// and only the header is then taken, so whatever follows it stays in the
// socket for the connection proper, with no buffer to hand over.
#include <array>
#include <chrono>
#include <memory>
#include <boost/asio/steady_timer.hpp>

#include "proxy_header.hpp"
#include "server_core.hpp"

namespace kelvarin::sio {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Also bounds how long a silent connection can hold up a server stop: the
// read is not one of the connections the stop winds down.
constexpr std::chrono::seconds kProxyHeaderTimeout{5};
// A header split over segments is rare; between looks the rest is awaited
// with a timer, since the socket stays readable with the first part in it.
constexpr std::chrono::milliseconds kRepeekDelay{5};

struct ProxyHeaderRead : std::enable_shared_from_this<ProxyHeaderRead> {
    ProxyHeaderRead(std::shared_ptr<ServerCore> c, tcp::socket s, std::string p)
        : core(std::move(c)),
          socket(std::move(s)),
          peer(std::move(p)),
          timer(socket.get_executor()),
          give_up(socket.get_executor()),
          deadline(std::chrono::steady_clock::now() + kProxyHeaderTimeout) {}

    void start() {
        give_up.expires_at(deadline);
        give_up.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->done) return;
            self->timer.cancel();
            self->refuse("no complete PROXY header in time");
        });
        wait();
    }

    void wait() {
        socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->peek();
        });
    }

    void peek() {
        if (done) return;
        boost::system::error_code ec;
        const std::size_t n = socket.receive(asio::buffer(bytes), tcp::socket::message_peek, ec);
        if (ec || n == 0) return finish();  // gone before a header: nothing to serve
        const auto header = parse_proxy_header(std::string_view(bytes.data(), n));
        if (header.status == ProxyHeader::Status::invalid) return refuse("a malformed PROXY header");
        if (header.status == ProxyHeader::Status::incomplete) {
            timer.expires_after(kRepeekDelay);
            timer.async_wait([self = shared_from_this()](boost::system::error_code e) {
                if (!e) self->peek();
            });
            return;
        }
        socket.receive(asio::buffer(bytes.data(), header.length), 0, ec);
        if (ec) return finish();
        finish();
        core->start_connection_after_proxy(std::move(socket), header.source.value_or(peer));
    }

    void refuse(const char* what) {
        core->notice(NoticeLevel::info, std::string("closed a connection from proxy ") + peer + ": " + what);
        boost::system::error_code ignored;
        socket.close(ignored);
        finish();
    }

    void finish() {
        done = true;
        give_up.cancel();
    }

    std::shared_ptr<ServerCore> core;
    tcp::socket socket;
    const std::string peer;
    asio::steady_timer timer;
    asio::steady_timer give_up;
    const std::chrono::steady_clock::time_point deadline;
    bool done = false;
    std::array<char, kMaxProxyHeader> bytes{};
};

}  // namespace

void ServerCore::read_proxy_header(tcp::socket socket, std::string peer) {
    std::make_shared<ProxyHeaderRead>(shared_from_this(), std::move(socket), std::move(peer))->start();
}

}  // namespace kelvarin::sio
