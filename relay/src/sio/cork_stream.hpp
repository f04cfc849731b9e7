#pragma once
// The write side under a server WebSocket stream: one buffer and one writer.
// The transport appends whole data frames (unmasked, as a server sends them)
// and flushes a batch in a single write, so a burst of small frames to one
// client costs one system call instead of one per frame. The WebSocket
// layer's own writes (handshake answer, control frames, close) join the same
// buffer, so bytes keep their order and two writes never interleave.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace kelvarin::sio {

template <class Next>
class CorkStream {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;
    using FlushHandler = std::function<void(boost::beast::error_code)>;

    template <class... Args>
    explicit CorkStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    // What owns this stream; a write on its way keeps it alive.
    void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return next_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    // The WebSocket layer's writes: gathered, written with the next flush.
    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
            [this](auto h, const ConstBuffers& b) {
                const std::size_t size = boost::asio::buffer_size(b);
                const std::size_t at = pending_.size();
                pending_.resize(at + size);
                boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + at, size), b);
                start_flush();
                // Never complete inside the initiating call.
                boost::asio::post(next_.get_executor(),
                                  boost::beast::bind_front_handler(std::move(h), boost::beast::error_code{}, size));
            },
            handler, buffers);
    }

    // Appends one complete, unfragmented, unmasked data frame.
    void append_frame(std::string_view payload, bool binary) {
        unsigned char header[10];
        std::size_t used = 2;
        header[0] = binary ? 0x82 : 0x81;  // FIN + opcode
        const std::uint64_t size = payload.size();
        if (size < 126) {
            header[1] = static_cast<unsigned char>(size);
        } else if (size <= 0xffff) {
            header[1] = 126;
            header[2] = static_cast<unsigned char>(size >> 8);
            header[3] = static_cast<unsigned char>(size);
            used = 4;
        } else {
            header[1] = 127;
            for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
            used = 10;
        }
        pending_.append(reinterpret_cast<const char*>(header), used);
        pending_.append(payload);
    }

    // Writes everything appended so far; the handler runs once it has left
    // (or with the error that stopped it).
    void async_flush(FlushHandler handler) {
        flush_handler_ = std::move(handler);
        if (!flushing_ && pending_.empty()) {
            boost::asio::post(next_.get_executor(), [handler = std::move(flush_handler_)] { handler({}); });
            flush_handler_ = nullptr;
            return;
        }
        start_flush();
    }

private:
    // A large batch's buffer is not kept for an idle connection.
    static constexpr std::size_t kKeptCapacity = 64 * 1024;

    void start_flush() {
        if (flushing_ || pending_.empty()) return;
        auto owner = owner_.lock();
        if (!owner) return;  // being destroyed
        flushing_ = true;
        sending_.swap(pending_);
        pending_.clear();
        boost::asio::async_write(next_, boost::asio::buffer(sending_),
                                 [this, owner = std::move(owner)](boost::beast::error_code ec, std::size_t) {
                                     on_flushed(ec);
                                 });
    }

    void on_flushed(boost::beast::error_code ec) {
        flushing_ = false;
        sending_.clear();
        if (sending_.capacity() > kKeptCapacity) std::string().swap(sending_);
        if (ec) {
            pending_.clear();
        } else if (!pending_.empty()) {
            start_flush();
            return;
        }
        if (pending_.capacity() > kKeptCapacity) std::string().swap(pending_);
        if (flush_handler_) std::exchange(flush_handler_, nullptr)(ec);
    }

    Next next_;
    std::weak_ptr<void> owner_;
    std::string pending_;
    std::string sending_;
    bool flushing_ = false;
    FlushHandler flush_handler_;
};

// Closing goes straight to the layer below.
template <class Next>
void teardown(boost::beast::role_type role, CorkStream<Next>& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CorkStream<Next>& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace kelvarin::sio
