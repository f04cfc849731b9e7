#pragma once
// The HTTP side of the server, over a plain or a TLS stream: one
// HttpConnection per TCP connection (polling requests and the application's
// routes), handing its stream to a WsTransport (ws_transport.hpp) when a
// request upgrades to WebSocket. Each runs on its own strand, the stream's
// executor.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "engine_session.hpp"
#include "http_util.hpp"
#include "server_core.hpp"
#include "ws_transport.hpp"

namespace kelvarin::sio {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using PlainStream = beast::tcp_stream;

inline constexpr std::chrono::seconds kHttpTimeout{30};
inline constexpr std::size_t kRouteBodyLimit = std::size_t{64} * 1024;
inline constexpr std::size_t kKeptBufferBytes = std::size_t{64} * 1024;
// How long a connection answered without reading its whole request body
// still takes in (and drops) what the client sends before it is closed.
inline constexpr std::chrono::seconds kDrainTime{2};
// How long a stopping server keeps an idle kept-alive connection open for a
// request that may already be on its way.
inline constexpr std::chrono::milliseconds kStopLinger{500};

template <class Stream>
class HttpConnection final : public Stoppable, public std::enable_shared_from_this<HttpConnection<Stream>> {
public:
    HttpConnection(std::shared_ptr<ServerCore> core, Stream&& stream, std::string remote)
        : core_(std::move(core)), stream_(std::move(stream)), remote_(std::move(remote)) {}

    ~HttpConnection() override {
        core_->untrack(*this);
        if (post_session_) post_session_->end_post();
    }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    HttpConnection(HttpConnection&&) = delete;
    HttpConnection& operator=(HttpConnection&&) = delete;

    std::shared_ptr<Stoppable> lock() override { return this->weak_from_this().lock(); }

    void run() {
        core_->track(*this);
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
            stream_.async_handshake(boost::asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (!ec) self->read_request();
                                    });
        } else {
            read_request();
        }
    }

    void shutdown(bool force) override {
        boost::asio::post(stream_.get_executor(), [self = this->shared_from_this(), force] {
            self->stopping_ = true;
            if (force) {
                beast::error_code ignored;
                beast::get_lowest_layer(self->stream_).socket().close(ignored);
            } else if (self->idle_) {
                self->linger_before_close();
            }
        });
    }

    // A held GET's answer, on this connection's strand.
    void answer_poll(std::string body, std::function<void()> written) {
        beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
        write(respond(200, "text/plain; charset=UTF-8", std::move(body)), std::move(written));
    }

    auto get_executor() { return stream_.get_executor(); }

private:
    struct Responder final : PollResponder {
        explicit Responder(std::shared_ptr<HttpConnection> c) : connection(std::move(c)) {}
        void respond(std::string body, std::function<void()> written) override {
            if (answered.exchange(true)) {
                if (written) written();
                return;
            }
            auto c = std::move(connection);
            boost::asio::post(c->get_executor(), [c, body = std::move(body), written = std::move(written)]() mutable {
                c->answer_poll(std::move(body), std::move(written));
            });
        }
        std::shared_ptr<HttpConnection> connection;
        std::atomic<bool> answered{false};
    };

    void read_request() {
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        // No body limit while the header is read: Beast would fail the header
        // itself on a Content-Length over it, before the route (and so the
        // limit that applies) is known, and the client would get no answer.
        // limit_body() sets it once the header is in.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        idle_ = true;
        beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->idle_ = false;
                                    if (ec) return self->close_socket();
                                    self->on_header();
                                });
        // The last answer promised keep-alive before the stop reached this
        // connection: the client may be sending on it already.
        if (stopping_) linger_before_close();
    }

    void read_body(std::function<void()> then) {
        if (parser_->is_done()) return then();
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this(), then = std::move(then)](beast::error_code ec, std::size_t) {
                             if (ec == http::error::body_limit) {
                                 if (self->post_session_) {
                                     self->post_session_->end_post();
                                     self->post_session_->close("transport error", false);
                                     self->post_session_.reset();
                                 }
                                 return self->write(self->too_large());
                             }
                             if (ec) return self->close_socket();
                             then();
                         });
    }

    // The body limit of this request: false when its Content-Length is
    // already over it; otherwise a chunked body is held to it as it is read.
    bool limit_body(std::size_t limit) {
        if (const auto length = parser_->content_length(); length && *length > limit) return false;
        parser_->body_limit(limit);
        return true;
    }

    http::response<http::string_body> too_large() {
        keep_alive_ = false;
        return respond(413, "text/plain", "Payload Too Large");
    }

    const http::request<http::string_body>& req() const { return parser_->get(); }

    std::string origin() const {
        auto it = req().find(http::field::origin);
        return it == req().end() ? std::string() : std::string(it->value());
    }

    // The peer, or behind a trusted proxy the client it forwards for.
    std::string client_address() const {
        if (core_->proxies.empty()) return remote_;
        std::vector<std::string_view> forwarded;
        for (auto [it, end] = req().equal_range("X-Forwarded-For"); it != end; ++it) forwarded.push_back(it->value());
        return core_->proxies.client_address(remote_, forwarded);
    }

    bool origin_allowed() const {
        auto it = req().find(http::field::origin);
        return it == req().end() || core_->origins.allows(it->value());
    }

    http::response<http::string_body> respond(unsigned status, std::string_view content_type, std::string body) {
        http::response<http::string_body> res{static_cast<http::status>(status), version_};
        res.set(http::field::content_type, content_type);
        if (!origin_.empty() && core_->origins.allows(origin_)) {
            res.set(http::field::access_control_allow_origin, origin_);
            res.set(http::field::access_control_allow_credentials, "true");
        }
        // A stopping server lets each connection finish its request, then closes it.
        res.keep_alive(keep_alive_ && !stopping_ && !core_->stopping());
        res.body() = std::move(body);
        res.prepare_payload();
        return res;
    }

    http::response<http::string_body> engine_error(int code) {
        return respond(code == 4 ? 403 : 400, "application/json", engine_error_body(code));
    }

    void on_header() {
        const auto& r = req();
        version_ = r.version();
        keep_alive_ = r.keep_alive();
        origin_ = origin();
        auto target = parse_target(std::string_view(r.target().data(), r.target().size()));
        if (const auto route = core_->route_for(target.path)) return on_engine_header(target, *route);
        if (!limit_body(kRouteBodyLimit)) return write(too_large());
        read_body([self = this->shared_from_this(), target = std::move(target)] { self->on_route(target); });
    }

    void on_route(const RequestTarget& target) {
        HttpRequest request;
        request.method = std::string(req().method_string());
        request.target = std::string(req().target());
        request.path = target.path;
        request.query = target.query;
        request.body = req().body();
        request.remote_address = client_address();
        for (const auto& field : req()) request.headers.emplace_back(field.name_string(), field.value());
        std::optional<HttpResponse> answer;
        try {
            if (core_->options.http_handler) answer = core_->options.http_handler(request);
        } catch (const std::exception& e) {
            core_->counters.application_errors++;
            core_->report_application_error(e);
            return write(respond(500, "text/plain; charset=utf-8", "Internal Server Error"));
        }
        if (!answer) return write(respond(404, "text/plain; charset=utf-8", "Not Found"));
        auto res = respond(answer->status, answer->content_type, std::move(answer->body));
        for (const auto& [name, value] : answer->headers) res.set(name, value);
        write(std::move(res));
    }

    void on_engine_header(const RequestTarget& target, std::size_t route) {
        const auto& r = req();
        const auto param = [&](std::string_view key) -> std::optional<std::string> {
            auto it = target.params.find(key);
            if (it == target.params.end()) return std::nullopt;
            return it->second;
        };
        const auto transport = param("transport").value_or("");
        const bool upgrade = websocket::is_upgrade(r);

        if (transport != "polling" && transport != "websocket") return write(engine_error(0));
        // CORS does not guard WebSockets, so the server refuses foreign origins itself.
        if (!origin_allowed()) {
            core_->origin_refused(client_address());
            return write(engine_error(4));
        }
        if (r.method() == http::verb::options) return write_preflight();

        const auto sid = param("sid");
        const bool eio4 = param("EIO") == std::optional<std::string>("4");
        if (sid) {
            auto session = core_->find_session(*sid, route);
            if (!session && r.method() == http::verb::post && core_->retired(*sid)) {
                if (!limit_body(core_->options.max_payload)) return write(too_large());
                return read_body(
                    [self = this->shared_from_this()] { self->write(self->respond(200, "text/html", "ok")); });
            }
            if (!session) return write(engine_error(1));
            if (!eio4) return write(engine_error(3));
            if (transport == "websocket") {
                if (!upgrade) return write(engine_error(3));
                // Even for a session that has upgraded (or is upgrading)
                // already, the handshake completes; the session then closes
                // that extra socket rather than taking it.
                return upgrade_to_websocket(std::move(session), route);
            }
            if (upgrade) return write(engine_error(3));
            if (r.method() == http::verb::get) return on_poll(std::move(session));
            if (r.method() == http::verb::post) return on_post(std::move(session));
            return write(engine_error(3));
        }
        if (r.method() != http::verb::get) return write(engine_error(2));
        if (transport == "websocket" && !upgrade) return write(engine_error(3));
        if (!eio4) return write(engine_error(5));
        if (core_->stopping()) return write(respond(503, "text/plain", "Shutting down"));
        if (core_->refuse_new_session()) {
            keep_alive_ = false;
            return write(respond(503, "text/plain", "Too many connections"));
        }
        if (upgrade) return upgrade_to_websocket(nullptr, route);

        auto session = core_->create_session(route, client_address(), false);
        auto res = respond(200, "text/plain; charset=UTF-8",
                           std::string(1, static_cast<char>(EnginePacketType::open)) + session->handshake_data());
        session->start();
        write(std::move(res));
    }

    void write_preflight() {
        auto res = respond(204, "text/plain", "");
        res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
        res.set(http::field::access_control_allow_headers, "content-type");
        res.set(http::field::access_control_max_age, "86400");
        write(std::move(res));
    }

    void on_poll(std::shared_ptr<EngineSession> session) {
        // Held until the session has something to send; the heartbeat bounds the wait.
        beast::get_lowest_layer(stream_).expires_never();
        switch (session->poll(std::make_shared<Responder>(this->shared_from_this()))) {
            case PollStatus::accepted: return;
            case PollStatus::overlap:
            case PollStatus::bad_request: return write(engine_error(3));
            case PollStatus::unknown_sid: return write(engine_error(1));
        }
    }

    void on_post(std::shared_ptr<EngineSession> session) {
        if (!limit_body(core_->options.max_payload)) {
            session->close("transport error", false);
            return write(too_large());
        }
        switch (session->begin_post()) {
            case PollStatus::accepted: break;
            case PollStatus::overlap:
            case PollStatus::bad_request: return write(engine_error(3));
            case PollStatus::unknown_sid: return write(engine_error(1));
        }
        post_session_ = session;
        read_body([self = this->shared_from_this()] {
            auto posted = std::move(self->post_session_);
            auto packets = decode_polling_payload(self->req().body());
            if (!packets) {
                posted->end_post();
                self->core_->counters.protocol_errors++;
                posted->close("parse error", false);
                return self->write(self->engine_error(3));
            }
            // "ok" once the packets are handled: the client's next POST waits for it.
            posted->receive(std::move(*packets), nullptr, [self, posted] {
                posted->end_post();
                boost::asio::post(self->get_executor(), [self] {
                    if (self->buffer_.size() == 0 && self->buffer_.capacity() > kKeptBufferBytes)
                        self->buffer_ = beast::flat_buffer();
                    self->write(self->respond(200, "text/html", "ok"));
                });
            });
        });
    }

    // `existing`: the session a probe joins; none opens a WebSocket-only one on `route`.
    void upgrade_to_websocket(std::shared_ptr<EngineSession> existing, std::size_t route) {
        const auto& r = req();
        if (r[http::field::sec_websocket_version] != "13") {
            keep_alive_ = false;
            auto res = respond(426, "text/plain", "Upgrade Required");
            res.set(http::field::sec_websocket_version, "13");
            return write(std::move(res));
        }
        std::string key(r[http::field::sec_websocket_key]);  // moved into the transport
        if (!valid_websocket_key(key)) {
            keep_alive_ = false;
            return write(respond(400, "text/plain", "Bad Request"));
        }
        // A client may send its first frames right behind the request.
        std::string early = beast::buffers_to_string(buffer_.data());
        moved_ = true;
        auto start = [key, remote = client_address(), existing = std::move(existing), route,
                      early = std::move(early)](const auto& ws) mutable {
            boost::asio::dispatch(ws->executor(),
                                  [ws, key = std::move(key), remote = std::move(remote), existing = std::move(existing),
                                   route, early = std::move(early)]() mutable {
                                      ws->accept(key, remote, std::move(existing), route, std::move(early));
                                  });
        };
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            beast::get_lowest_layer(stream_).expires_never();
            start(std::make_shared<WsTransport<TlsStream>>(core_, std::move(stream_)));
        } else {
            // The socket alone: the stream's timers are for HTTP.
            boost::system::error_code ec;
            auto socket = to_ws_socket(stream_.release_socket(), core_->session_context(), ec);
            if (ec) return;
            start(std::make_shared<WsTransport<WsSocket>>(core_, std::move(socket)));
        }
    }

    // `written` runs once the response is out, or failed to go out.
    void write(http::response<http::string_body> res, std::function<void()> written = {}) {
        auto response = std::make_shared<http::response<http::string_body>>(std::move(res));
        beast::get_lowest_layer(stream_).expires_after(kHttpTimeout);
        http::async_write(stream_, *response,
                          [self = this->shared_from_this(), response, written = std::move(written)](
                              beast::error_code ec, std::size_t) {
                              if (written) written();
                              if (ec) return self->close_socket();
                              if (!response->keep_alive()) {
                                  if (self->parser_ && !self->parser_->is_done()) return self->close_after_draining();
                                  return self->close_socket();
                              }
                              self->read_request();
                          });
    }

    // Closing a socket with unread request bytes resets the connection, and
    // the reset can destroy the answer before the client has read it (a 413
    // for a body still on its way): stop sending, read and drop what still
    // comes for a short while, then close.
    void close_after_draining() {
        auto& socket = beast::get_lowest_layer(stream_);
        beast::error_code ignored;
        socket.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        socket.expires_after(kDrainTime);
        buffer_.clear();
        drain();
    }

    void drain() {
        beast::get_lowest_layer(stream_).async_read_some(
            buffer_.prepare(std::size_t{16} * 1024),
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return self->close_socket();
                self->drain();  // nothing is committed: the same bytes are reused
            });
    }

    // An idle kept-alive connection may already carry a request the client
    // sent before it read its close packet; closing at once would cut that
    // request off. It is answered if it comes within the linger (and the
    // connection closed after it). Otherwise the server half-closes then and
    // reads on until the client closes too: a request that crossed the FIN
    // must not be met by a reset, which could also destroy earlier answers.
    void linger_before_close() {
        if (linger_) return;
        linger_.emplace(stream_.get_executor());
        linger_->expires_after(kStopLinger);
        linger_->async_wait([weak = this->weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || !self->idle_) return;
            auto& socket = beast::get_lowest_layer(self->stream_);
            beast::error_code ignored;
            socket.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
            // The pending header read ends at the client's close; bounded.
            socket.expires_after(kDrainTime);
        });
    }

    void close_socket() {
        if (moved_) return;
        beast::error_code ignored;
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            // No TLS close_notify wait: the peer either went or gets a reset.
            beast::get_lowest_layer(stream_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        } else {
            stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        }
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    std::shared_ptr<ServerCore> core_;
    Stream stream_;
    const std::string remote_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    unsigned version_ = 11;
    bool keep_alive_ = true;
    std::string origin_;
    bool idle_ = false;
    bool stopping_ = false;
    bool moved_ = false;
    std::optional<boost::asio::steady_timer> linger_;
    std::shared_ptr<EngineSession> post_session_;
};

}  // namespace kelvarin::sio
