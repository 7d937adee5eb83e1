// The framed channel between a web session and its session process (protocol.h's frames over the
// socket end of a socketpair): messages read one at a time while not paused, messages written in
// order. Each asynchronous operation holds its reader alive, as the relay's own operations do.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace kelm::serve {

// What the channel tells its owner.
class ChannelReader {
  public:
    // One message (its body, without the frame's length).
    virtual void onSessionMessage(std::string body) = 0;
    // The channel ended: between messages (`broken` false: the session closed its end), or inside
    // one or with a length out of bounds (`broken` true).
    virtual void onSessionGone(bool broken) = 0;

  protected:
    ~ChannelReader() = default;
};

class SessionChannel {
  public:
    explicit SessionChannel(boost::asio::io_context& ioc) : socket_(ioc) {}
    // Takes the socket end `fd`.
    void assign(int fd);
    bool isOpen() const { return socket_.is_open(); }
    // Reads the next message, unless paused or reading already.
    void read(std::shared_ptr<ChannelReader> reader);
    // No more messages are read after the one in hand, until resume().
    void pause() { paused_ = true; }
    bool paused() const { return paused_; }
    void resume(std::shared_ptr<ChannelReader> reader);
    // Writes a framed message after the ones before it; nothing once the channel is closed. A failed
    // write drops what waits (the reading side sees the end).
    void send(std::string framed, std::shared_ptr<ChannelReader> owner);
    void close();

  private:
    void readBody(std::uint32_t n, std::shared_ptr<ChannelReader> reader);
    void write(std::shared_ptr<ChannelReader> owner);

    boost::asio::local::stream_protocol::socket socket_;
    std::array<unsigned char, 4> header_{};
    std::string body_;
    bool paused_ = false;
    bool reading_ = false;
    std::deque<std::string> out_;
    bool writing_ = false;
};

}  // namespace kelm::serve
