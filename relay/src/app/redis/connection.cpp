/*
 * Turns a Redis URL into an endpoint and keeps one hiredis connection to it going on an Asio loop.
 * dial() opens a context, attach() hooks it to a Watcher that turns socket readiness into hiredis
 * calls, and on_connected() begins a chain of AUTH, SELECT, PING, the handshake commands and a
 * last PING whose answer sets up_. A failure at any stage ends in lost(), which schedules the next
 * dial() unless the connection was stopped. The context, the attempt counter and the timers are
 * used on the loop without a lock, so command(), subscribe() and unsubscribe() post their work
 * there.
 */
#include "app/redis/connection.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "log.hpp"

namespace asio = boost::asio;

namespace kelvarin::relay::redis {
namespace {

// The waits between dials double up to the maximum: 100, 200, 400, 800, 1600, 3200, then 5000 ms
// each time, since 6400 is cut down.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{5000};
constexpr std::chrono::milliseconds kLoadingRetry{100};

bool is_loading(const Reply& reply) { return reply.is_error() && reply.text.starts_with("LOADING"); }

// Takes a whole non-negative decimal int. Empty text and overflow are reported through ec,
// trailing characters leave end short of the text's end, and a minus sign parses but fails the
// last test; all of them throw.
int parse_number(std::string_view text, std::string_view what) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0)
        throw std::invalid_argument(std::string("bad ") + std::string(what) + " in the Redis URL");
    return value;
}

}  // namespace

// Makes a deep copy, because hiredis frees its reply once the callback returns. Nested arrays are
// copied by recursion.
Reply Reply::from(const redisReply& reply) {
    Reply out;
    switch (reply.type) {
        case REDIS_REPLY_STRING: out.type = Type::string; break;
        case REDIS_REPLY_STATUS: out.type = Type::status; break;
        case REDIS_REPLY_ERROR: out.type = Type::error; break;
        case REDIS_REPLY_INTEGER: out.type = Type::integer; break;
        case REDIS_REPLY_ARRAY: out.type = Type::array; break;
        // Reply types without a case of their own become nil, so a caller can't tell them from a
        // missing value.
        default: out.type = Type::nil; break;
    }
    // Copied by length, not up to a NUL, so binary values survive.
    if (reply.str && (out.type == Type::string || out.type == Type::status || out.type == Type::error))
        out.text.assign(reply.str, reply.len);
    out.integer = reply.integer;
    if (out.type == Type::array) {
        out.elements.reserve(reply.elements);
        for (std::size_t i = 0; i < reply.elements; ++i) out.elements.push_back(from(*reply.element[i]));
    }
    return out;
}

Endpoint parse_url(std::string_view url) {
    Endpoint e;
    if (url.starts_with("unix://")) {
        std::string_view rest = url.substr(7);
        if (const auto q = rest.find("?db="); q != std::string_view::npos) {
            e.database = parse_number(rest.substr(q + 4), "database");
            rest = rest.substr(0, q);
        }
        if (rest.empty() || rest.front() != '/')
            throw std::invalid_argument("a unix:// Redis URL needs an absolute path");
        e.socket_path = std::string(rest);
        return e;
    }
    if (!url.starts_with("redis://")) throw std::invalid_argument("the Redis URL must start with redis:// or unix://");
    std::string_view rest = url.substr(8);
    // Looked for before the URL is split, so an @ anywhere after the scheme is rejected.
    if (rest.find('@') != std::string_view::npos)
        throw std::invalid_argument("no credentials in the Redis URL: use --redis-password-file");
    // The database is cut off first so that the port parser sees digits only. "cache:6380/3" gives
    // database 3 and leaves "cache:6380"; a bare trailing slash keeps database 0.
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        if (slash + 1 < rest.size()) e.database = parse_number(rest.substr(slash + 1), "database");
        rest = rest.substr(0, slash);
    }
    std::string_view host = rest;
    // An IPv6 address holds colons itself, so it needs brackets to mark where the port begins:
    // "[::1]:6380" gives host "::1" and leaves ":6380".
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) throw std::invalid_argument("unclosed [ in the Redis URL");
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') throw std::invalid_argument("bad port in the Redis URL");
            e.port = static_cast<std::uint16_t>(parse_number(rest.substr(1), "port"));
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        const int port = parse_number(rest.substr(colon + 1), "port");
        if (port == 0 || port > 65535) throw std::invalid_argument("bad port in the Redis URL");
        e.port = static_cast<std::uint16_t>(port);
    }
    if (host.empty()) throw std::invalid_argument("the Redis URL names no host");
    e.host = std::string(host);
    return e;
}

// Waits for the socket's readiness on the loop on behalf of hiredis, which
// owns the descriptor. Outlives the context while a wait is under way.
struct Connection::Watcher : std::enable_shared_from_this<Watcher> {
    Watcher(asio::io_context& loop, redisAsyncContext* c) : socket(loop, c->c.fd), context(c) {}

    asio::posix::stream_descriptor socket;
    // Borrowed from hiredis and valid only while alive is true.
    redisAsyncContext* context;
    bool alive = true;
    // What hiredis currently asks for, kept apart from the waits actually under way below. Asio
    // waits fire once, so each handler arms the next one as long as the wish stands.
    bool want_read = false, want_write = false;
    bool reading = false, writing = false;

    void arm_read() {
        // The reading flag allows one wait at a time; hiredis may ask again while one is pending,
        // and a second wait would handle the same readiness twice.
        if (!alive || !want_read || reading) return;
        reading = true;
        socket.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& ec) {
                              self->reading = false;
                              if (ec || !self->alive) return;
                              // This call may free the context, which runs cleanup() on this very
                              // object. The captured self keeps the watcher in existence, and
                              // arm_read() then sees alive as false and doesn't touch the context
                              // again.
                              redisAsyncHandleRead(self->context);
                              self->arm_read();
                          });
    }
    void arm_write() {
        if (!alive || !want_write || writing) return;
        writing = true;
        socket.async_wait(asio::posix::stream_descriptor::wait_write,
                          [self = shared_from_this()](const boost::system::error_code& ec) {
                              self->writing = false;
                              if (ec || !self->alive) return;
                              redisAsyncHandleWrite(self->context);
                              self->arm_write();
                          });
    }
    // hiredis closes the descriptor itself.
    void cleanup() {
        // Set before the cancel, because a handler that was already queued with success isn't
        // stopped by it and must find the flag down.
        alive = false;
        want_read = want_write = false;
        boost::system::error_code ignored;
        socket.cancel(ignored);
        // Gives up the descriptor without closing it; otherwise the destructor would close a
        // number that hiredis closes too, and that might by then belong to another socket.
        socket.release();
    }

    static Watcher& of(void* privdata) { return *static_cast<Watcher*>(privdata); }
    static void add_read(void* p) {
        of(p).want_read = true;
        of(p).arm_read();
    }
    // Clears the wish but leaves a wait under way alone, so hiredis may be called once more before
    // the waiting ends.
    static void del_read(void* p) { of(p).want_read = false; }
    static void add_write(void* p) {
        of(p).want_write = true;
        of(p).arm_write();
    }
    static void del_write(void* p) { of(p).want_write = false; }
    static void clean(void* p) { of(p).cleanup(); }
};

// Travels through hiredis as the command's privdata, one for each command sent by send().
struct Connection::Pending {
    Connection* owner;
    Callback done;
    // Steady clock, so a change of the system time can't distort the round trip.
    std::chrono::steady_clock::time_point sent;
};

Connection::Connection(asio::io_context& loop, Endpoint endpoint, std::string password, std::string name)
    : loop_(loop),
      endpoint_(std::move(endpoint)),
      password_(std::move(password)),
      name_(std::move(name)),
      redial_(loop),
      reprobe_(loop),
      handshake_deadline_(loop) {}

Connection::~Connection() {
    stopped_ = true;
    // Freeing the context can run on_disconnected() and so lost(), which would call into an owner
    // that may be half destroyed. Callbacks of pending commands still run, with nothing.
    on_down_ = nullptr;
    if (context_) {
        redisAsyncContext* c = context_;
        context_ = nullptr;
        redisAsyncFree(c);
    }
}

void Connection::start(std::function<void()> on_up, std::function<void()> on_down) {
    on_up_ = std::move(on_up);
    on_down_ = std::move(on_down);
    // Posted so that the first dial also happens on the loop, whichever thread calls start().
    asio::post(loop_, [this] { dial(); });
}

void Connection::stop() {
    // Set first: freeing an established context leads to lost(), which still runs on_down_ but
    // must not schedule another dial.
    stopped_ = true;
    redial_.cancel();
    reprobe_.cancel();
    handshake_deadline_.cancel();
    if (context_) {
        redisAsyncContext* c = context_;
        // Cleared before the free, so a command sent from one of the callbacks it runs is answered
        // with nothing instead of reaching a context being torn down.
        context_ = nullptr;
        redisAsyncFree(c);  // answers every pending command with nothing
    }
}

void Connection::dial() {
    // A context already in place makes this a no-op, so there is at most one connection at a time.
    if (stopped_ || context_) return;
    redisAsyncContext* c = endpoint_.socket_path.empty() ? redisAsyncConnect(endpoint_.host.c_str(), endpoint_.port)
                                                         : redisAsyncConnectUnix(endpoint_.socket_path.c_str());
    if (!c) {
        lost("out of memory");
        return;
    }
    // An immediate failure still returns a context, which has to be freed here. The reason is
    // copied first because errstr lives inside it. No callbacks are registered yet, so lost() is
    // called directly.
    if (c->err) {
        const std::string why = c->errstr;
        redisAsyncFree(c);
        lost(why);
        return;
    }
    attach(c);
}

void Connection::attach(redisAsyncContext* c) {
    context_ = c;
    // Makes closures of earlier connections stale: they captured the old number and do nothing
    // when it differs.
    ++attempt_;
    refused_ = false;
    waited_for_loading_ = false;
    c->data = this;
    // hiredis gets only a raw pointer, so watcher_ is what keeps the object alive between waits.
    // It is replaced only here, once the previous context is gone.
    watcher_ = std::make_shared<Watcher>(loop_, c);
    c->ev.data = watcher_.get();
    c->ev.addRead = &Watcher::add_read;
    c->ev.delRead = &Watcher::del_read;
    c->ev.addWrite = &Watcher::add_write;
    c->ev.delWrite = &Watcher::del_write;
    c->ev.cleanup = &Watcher::clean;
    redisAsyncSetConnectCallback(c, &Connection::on_connected);
    redisAsyncSetDisconnectCallback(c, &Connection::on_disconnected);
    // A non-blocking connect completes when the socket becomes writable.
    Watcher::add_write(watcher_.get());
    // Started before the connect completes, so the deadline covers an unanswered connect as well
    // as a silent server.
    await_answer();
}

void Connection::await_answer() {
    // Moving the expiry aborts the earlier wait, whose handler then sees an error and does
    // nothing; each call thus grants a full new timeout.
    handshake_deadline_.expires_after(handshake_timeout_);
    handshake_deadline_.async_wait([this, attempt = attempt_](const boost::system::error_code& ec) {
        if (!ec && attempt == attempt_ && context_ && !up_) give_up_waiting();
    });
}

void Connection::give_up_waiting() {
    // Freed, not disconnected: a disconnect would wait for the answers that
    // are not coming. The pending commands get nothing; the loss is this
    // connection's to report, with its reason, so hiredis's own report is
    // turned off first.
    redisAsyncContext* c = context_;
    context_ = nullptr;
    // Without this, the free could report the loss as well, and a single failure would pass
    // through lost() twice and double the back-off twice.
    c->onDisconnect = nullptr;
    redisAsyncFree(c);
    lost("no answer in " + std::to_string(handshake_timeout_.count()) + " ms");
}

void Connection::on_connected(const redisAsyncContext* c, int status) {
    auto& self = *static_cast<Connection*>(c->data);
    if (status != REDIS_OK) {
        // hiredis frees the context after this returns.
        self.context_ = nullptr;
        self.lost(c->errstr);
        return;
    }
    // AUTH and SELECT go first (Redis takes both while it loads); the
    // connection counts as up once the PING behind the handshake is
    // answered, so no command of ours precedes them.
    const auto refused = [&self](std::optional<Reply> r) {
        if (r && r->is_error()) self.refuse(*r);
    };
    // Sent without waiting for the answers. Redis answers in order, so a rejected AUTH or SELECT
    // has set refused_ before the answer to the PING arrives.
    if (!self.password_.empty()) self.send({"AUTH", self.password_}, refused);
    // A new connection starts in database 0, so that one needs no SELECT.
    if (self.endpoint_.database != 0) self.send({"SELECT", std::to_string(self.endpoint_.database)}, refused);
    self.probe();
}

void Connection::probe() {
    send({"PING"}, [this, attempt = attempt_](std::optional<Reply> r) {
        // Nothing means the connection ended, which is reported elsewhere. After a refusal the
        // PING's own answer, often just a consequence of the failed AUTH, is ignored.
        if (!r || attempt != attempt_ || !context_ || refused_) return;
        if (is_loading(*r)) {
            // Accepted but not served yet, which may last minutes: asking
            // again on this connection costs less than dialling again.
            if (!waited_for_loading_) log_info("redis " + name_ + ": Redis is loading its data; waiting for it");
            waited_for_loading_ = true;
            // With the default timeout of 5 s and a retry every 100 ms, a load of several minutes
            // never trips the deadline, while a server that falls silent during it still does.
            await_answer();  // it answers; the wait is for the next one
            reprobe_.expires_after(kLoadingRetry);
            reprobe_.async_wait([this, attempt](const boost::system::error_code& ec) {
                if (!ec && attempt == attempt_ && context_) probe();
            });
            return;
        }
        // Any error other than LOADING, such as a demand for authentication, won't pass by waiting
        // on this connection.
        if (r->is_error()) return refuse(*r);
        handshake();
    });
}

// Sends the prepared commands in one go and a PING as a fence behind them. Its answer comes after
// all of theirs, so if refused_ is still false by then, every one was accepted.
void Connection::handshake() {
    const auto refused = [this](std::optional<Reply> r) {
        if (r && r->is_error()) refuse(*r);
    };
    for (const auto& command : handshake_) send(command, refused);
    send({"PING"}, [this, attempt = attempt_](std::optional<Reply> r) {
        if (!r || attempt != attempt_ || !context_ || refused_) return;
        if (r->is_error()) return refuse(*r);
        // Reset only here, not when the socket connects: a server that accepts and then refuses
        // the handshake keeps being dialled at growing intervals.
        backoff_ = std::chrono::milliseconds(0);
        handshake_deadline_.cancel();
        // Set before on_up_ runs, so commands and subscriptions the hook issues get past the up_
        // check.
        up_ = true;
        // The first success isn't counted: three successful connects make two reconnects.
        if (ever_up_) stats_.reconnects.fetch_add(1, std::memory_order_relaxed);
        ever_up_ = true;
        log_info("redis " + name_ + ": connected");
        if (on_up_) on_up_();
    });
}

void Connection::refuse(const Reply& reply) {
    // Several handshake commands can fail together; only the first failure is logged and closes
    // the connection.
    if (refused_ || !context_) return;
    refused_ = true;
    log_warning("redis " + name_ + ": the server refused the handshake: " + reply.text.substr(0, 80));
    // Closes once the answers under way are in; then dialled again.
    redisAsyncDisconnect(context_);
}

void Connection::on_disconnected(const redisAsyncContext* c, int) {
    auto& self = *static_cast<Connection*>(c->data);
    self.context_ = nullptr;
    // A close that was asked for leaves err at 0, and errstr then has nothing to say.
    self.lost(c->err ? c->errstr : "connection closed");
}

void Connection::lost(std::string_view why) {
    // The watcher stays until the next dial: hiredis may still clean up
    // through it while it frees the context.
    const bool was_up = up_.exchange(false);
    context_ = nullptr;
    reprobe_.cancel();
    handshake_deadline_.cancel();
    if (was_up) {
        if (!stopped_) log_warning("redis " + name_ + ": connection lost: " + std::string(why));
        if (on_down_) on_down_();
    } else if (backoff_.count() == 0 && !stopped_) {
        // Once per outage, not at every attempt.
        log_warning("redis " + name_ + ": cannot connect: " + std::string(why));
    }
    schedule_dial();
}

void Connection::schedule_dial() {
    if (stopped_) return;
    backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
    redial_.expires_after(backoff_);
    redial_.async_wait([this](const boost::system::error_code& ec) {
        // A cancelled wait arrives here with an error, which is how stop() prevents the dial.
        if (!ec) dial();
    });
}

// Runs on the loop only. It checks for a context rather than for up_, because the handshake itself
// goes through here before the connection counts as up.
void Connection::send(const std::vector<std::string>& args, Callback done) {
    if (!context_) {
        if (done) done(std::nullopt);
        return;
    }
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    argv.reserve(args.size());
    lengths.reserve(args.size());
    for (const auto& a : args) {
        // Neither needs a NUL nor a copy: hiredis writes the command into its own output buffer
        // before the call returns, using the lengths given.
        argv.push_back(a.data());
        lengths.push_back(a.size());
    }
    auto pending = std::make_unique<Pending>(Pending{this, std::move(done), std::chrono::steady_clock::now()});
    // hiredis holds the pending command until its answer; on_reply takes it back.
    if (redisAsyncCommandArgv(context_, &Connection::on_reply, pending.get(), static_cast<int>(argv.size()),
                              argv.data(), lengths.data()) == REDIS_OK) {
        (void)pending.release();
        stats_.commands.fetch_add(1, std::memory_order_relaxed);
    } else if (pending->done) {
        // hiredis refuses new commands once a disconnect has begun, for example after refuse().
        // The callback still runs, so each caller hears back.
        pending->done(std::nullopt);
    }
}

void Connection::on_reply(redisAsyncContext*, void* reply, void* privdata) {
    const std::unique_ptr<Pending> pending(static_cast<Pending*>(privdata));
    // A null reply means the connection ended first; it has no round trip to count.
    if (reply) {
        const auto micros = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - pending->sent)
                .count());
        pending->owner->stats_.round_trip_micros_total.fetch_add(micros, std::memory_order_relaxed);
        pending->owner->stats_.last_round_trip_micros.store(micros, std::memory_order_relaxed);
    }
    if (!pending->done) return;
    try {
        if (reply)
            pending->done(Reply::from(*static_cast<redisReply*>(reply)));
        else
            pending->done(std::nullopt);
    } catch (const std::exception& e) {
        // Nothing may unwind through hiredis.
        log_warning(std::string("redis: error while handling an answer: ") + e.what());
    }
}

void Connection::command(std::vector<std::string> args, Callback done) {
    asio::post(loop_, [this, args = std::move(args), done = std::move(done)]() mutable {
        // Tested when the posted work runs, not when command() is called, so a loss in between is
        // noticed. During the handshake up_ is false, which keeps outside commands from getting
        // ahead of it.
        if (!up_) {
            if (done) done(std::nullopt);
            return;
        }
        send(args, std::move(done));
    });
}

Reply Connection::call(std::vector<std::string> args, std::chrono::milliseconds timeout) {
    // Shared with the callback because the answer may arrive after this function has timed out and
    // returned.
    auto promise = std::make_shared<std::promise<std::optional<Reply>>>();
    auto answer = promise->get_future();
    command(std::move(args), [promise](std::optional<Reply> r) { promise->set_value(std::move(r)); });
    // A timeout doesn't withdraw the command: Redis may still carry it out, so the caller can't
    // take the exception to mean that nothing happened.
    if (answer.wait_for(timeout) != std::future_status::ready) throw Unavailable("no answer from Redis in time");
    auto reply = answer.get();
    // Only a missing answer throws. An error reply from Redis is returned like any other, and the
    // caller has to check is_error().
    if (!reply) throw Unavailable("Redis is unreachable");
    return std::move(*reply);
}

void Connection::on_push(redisAsyncContext* c, void* reply, void*) {
    // hiredis calls this with null when the connection ends; on_down_ reports that, so the handler
    // isn't told.
    if (!reply) return;
    auto& self = *static_cast<Connection*>(c->data);
    if (!self.push_handler_) return;
    try {
        self.push_handler_(Reply::from(*static_cast<redisReply*>(reply)));
    } catch (const std::exception& e) {
        log_warning(std::string("redis: error while handling a published message: ") + e.what());
    }
}

void Connection::subscribe(const std::string& channel) {
    asio::post(loop_, [this, channel] {
        // Dropped without notice while the connection isn't up, and the channel isn't remembered:
        // after a reconnect the owner has to subscribe again, for instance from on_up.
        if (!context_ || !up_) return;
        const char* argv[] = {"SUBSCRIBE", channel.data()};
        const std::size_t lengths[] = {9, channel.size()};
        redisAsyncCommandArgv(context_, &Connection::on_push, this, 2, argv, lengths);
    });
}

void Connection::unsubscribe(const std::string& channel) {
    asio::post(loop_, [this, channel] {
        if (!context_ || !up_) return;
        const char* argv[] = {"UNSUBSCRIBE", channel.data()};
        const std::size_t lengths[] = {11, channel.size()};
        // The confirmation comes back through the callback registered by subscribe(), so the push
        // handler sees it as an "unsubscribe" array.
        redisAsyncCommandArgv(context_, &Connection::on_push, this, 2, argv, lengths);
    });
}

}  // namespace kelvarin::relay::redis
