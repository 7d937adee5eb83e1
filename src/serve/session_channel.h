// The framed channel between a web session and its session process (protocol.h's frames over the
// socket end of a socketpair): what the socket holds read in large reads while not paused (into a
// buffer of the thread's, so that a waiting session holds none), the messages of each read told one
// by one and then the read's end (the session writes an update in one go, so that a read is an
// update); messages written in order. Each asynchronous operation holds
// its reader alive, as the relay's own operations do.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace kelm::serve {

// What the channel tells its owner.
class ChannelReader {
  public:
    // One message (its body, without the frame's length; valid during the call only).
    virtual void onSessionMessage(std::string_view body) = 0;
    // The messages of one read have all been told.
    virtual void onSessionRead() = 0;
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
    // The size of one read.
    static constexpr std::size_t kReadBytes = 64 * 1024;
    // Reads what comes next, unless paused or reading already.
    void read(std::shared_ptr<ChannelReader> reader);
    // No more is read after the read in hand (whose messages are all told), until resume().
    void pause() { paused_ = true; }
    bool paused() const { return paused_; }
    void resume(std::shared_ptr<ChannelReader> reader);
    // Writes a framed message after the ones before it; nothing once the channel is closed. A failed
    // write drops what waits (the reading side sees the end).
    void send(std::string framed, std::shared_ptr<ChannelReader> owner);
    void close();

  private:
    void onReadable(ChannelReader& reader);
    // Tells the whole messages in `bytes` and keeps the start of one cut off at their end in in_;
    // false when the stream is broken (a length out of bounds).
    bool deliver(std::string_view bytes, ChannelReader& reader);
    void write(std::shared_ptr<ChannelReader> owner);

    boost::asio::local::stream_protocol::socket socket_;
    std::string in_;        // the start of a message cut off at the end of a read
    std::size_t want_ = 0;  // the bytes that message has in all, its length included
    bool paused_ = false;
    bool reading_ = false;
    std::deque<std::string> out_;
    bool writing_ = false;
};

}  // namespace kelm::serve
