#include "serve/session_channel.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "protocol/protocol.h"

namespace kelm::serve {

namespace net = boost::asio;
using error_code = boost::system::error_code;

void SessionChannel::assign(int fd) { socket_.assign(net::local::stream_protocol(), fd); }

void SessionChannel::read(std::shared_ptr<ChannelReader> reader) {
    if (paused_ || reading_ || !socket_.is_open()) return;
    reading_ = true;
    net::async_read(socket_, net::buffer(header_), [this, reader](error_code ec, std::size_t) {
        reading_ = false;
        if (ec) {
            reader->onSessionGone(false);
            return;
        }
        const std::uint32_t n = header_[0] | (header_[1] << 8) | (header_[2] << 16) |
                                (static_cast<std::uint32_t>(header_[3]) << 24);
        if (n == 0 || n > protocol::kMaxFramedMessage) {
            reader->onSessionGone(true);
            return;
        }
        readBody(n, reader);
    });
}

void SessionChannel::readBody(std::uint32_t n, std::shared_ptr<ChannelReader> reader) {
    body_.resize(n);
    reading_ = true;
    net::async_read(socket_, net::buffer(body_), [this, reader](error_code ec, std::size_t) {
        reading_ = false;
        if (ec) {
            reader->onSessionGone(true);
            return;
        }
        reader->onSessionMessage(std::move(body_));
        body_.clear();
        read(reader);
    });
}

void SessionChannel::resume(std::shared_ptr<ChannelReader> reader) {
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
