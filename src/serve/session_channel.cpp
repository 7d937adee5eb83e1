/*
 * Frames pass both ways over one socket: a four-byte little-endian length, then the body. Reading
 * is a loop of waiting for readability, one bounded read, telling its messages, then waiting
 * again; pausing or closing the channel breaks it. Sending queues frames and keeps one write under
 * way, whose completion starts the next. The handlers capture the channel itself as a bare
 * pointer, so the reader they share must keep it alive.
 */
#include "serve/session_channel.h"

#include <boost/asio/write.hpp>
#include <utility>
#include <vector>

#include "protocol/protocol.h"

namespace kelm::serve {

namespace net = boost::asio;
using error_code = boost::system::error_code;

void SessionChannel::assign(int fd) {
    socket_.assign(net::local::stream_protocol(), fd);
    // A read after a false wakeup then returns would_block instead of stalling the thread.
    socket_.non_blocking(true);
}

void SessionChannel::read(std::shared_ptr<ChannelReader> reader) {
    if (paused_ || reading_ || !socket_.is_open()) return;
    reading_ = true;
    socket_.async_wait(net::socket_base::wait_read, [this, reader](error_code ec) {
        reading_ = false;
        if (ec) {
            reader->onSessionGone(!in_.empty());
            return;
        }
        onReadable(*reader);
        read(reader);
    });
}

void SessionChannel::onReadable(ChannelReader& reader) {
    static thread_local std::vector<char> buffer(kReadBytes);
    error_code ec;
    const std::size_t n = socket_.read_some(net::buffer(buffer), ec);
    if (ec == net::error::would_block || ec == net::error::try_again || ec == net::error::interrupted) return;
    if (ec) {
        reader.onSessionGone(!in_.empty());
        socket_.close(ec);
        return;
    }
    // With nothing held over, messages are told straight from the thread's buffer, without a copy.
    bool whole = true;
    if (in_.empty()) {
        whole = deliver({buffer.data(), n}, reader);
    } else {
        in_.append(buffer.data(), n);
        if (in_.size() < want_) return;  // the cut-off message is not whole yet
        // Moved out first, because deliver() assigns in_ while still viewing these bytes.
        const std::string held = std::exchange(in_, {});
        whole = deliver(held, reader);
    }
    if (!whole) {
        reader.onSessionGone(true);
        socket_.close(ec);
        return;
    }
    reader.onSessionRead();
}

bool SessionChannel::deliver(std::string_view bytes, ChannelReader& reader) {
    std::size_t at = 0;
    want_ = 0;
    while (bytes.size() - at >= 4) {
        const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const std::uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::uint32_t>(h[3]) << 24);
        if (n == 0 || n > protocol::kMaxFramedMessage) return false;
        if (bytes.size() - at - 4 < n) {
            // A length of 100 with 30 body bytes here gives 104; onReadable() parses again only
            // once in_ holds that many.
            want_ = 4 + static_cast<std::size_t>(n);
            break;
        }
        reader.onSessionMessage(bytes.substr(at + 4, n));
        at += 4 + n;
        // The reader may have closed the channel (the session's end): nothing more is told.
        if (!socket_.is_open()) return true;
    }
    in_.assign(bytes.substr(at));
    if (want_ == 0 && !in_.empty()) want_ = 4;  // a length cut off
    return true;
}

void SessionChannel::resume(std::shared_ptr<ChannelReader> reader) {
    // If the wait from before the pause is still pending, reading_ keeps read() from starting a
    // second.
    if (!paused_) return;
    paused_ = false;
    read(std::move(reader));
}

void SessionChannel::send(std::string framed, std::shared_ptr<ChannelReader> owner) {
    if (!socket_.is_open()) return;
    out_.push_back(std::move(framed));
    write(std::move(owner));
}

void SessionChannel::write(std::shared_ptr<ChannelReader> owner) {
    if (writing_ || out_.empty() || !socket_.is_open()) return;
    writing_ = true;
    // The buffer points into the front string, which stays put while send() appends to the deque.
    net::async_write(socket_, net::buffer(out_.front()), [this, owner](error_code ec, std::size_t) {
        writing_ = false;
        out_.pop_front();
        if (ec) {
            out_.clear();
            return;
        }
        write(owner);
    });
}

void SessionChannel::close() {
    error_code ignored;
    socket_.close(ignored);
}

}  // namespace kelm::serve
