/*
 * Opens a WebSocket session to a server, plain or over TLS, and carries whole messages both ways.
 * The opening runs on the caller's thread as a chain of callbacks (resolve, connect, TLS where
 * asked for, WebSocket handshake) and ends with a first read pending or a ConnectError. Only then
 * does a thread start, which from there on runs the read, write and close handlers. Callers reach
 * it by posting handlers, and it hands back messages and the reason of the end through fields
 * under one mutex.
 */
#include "frontend/connect/session_link.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

namespace kelm {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Only words the refusal: a 500 from lab:8080 reads "the server lab:8080 answered HTTP 500 instead
// of opening a session". Whether the server counts as full is decided in openWithin.
std::string declined(const ServerUrl& url, const http::response<http::string_body>& res) {
    switch (res.result_int()) {
        case 503:
            return "the server " + url.hostHeader + " is full: every session is taken; try again in a few minutes";
        case 404:
            return url.text() + " is no kelm session (the server answered 404 Not Found)";
        case 403:
            return "the server " + url.hostHeader + " refused the session (403 Forbidden)";
        default:
            return "the server " + url.hostHeader + " answered HTTP " + std::to_string(res.result_int()) +
                   " instead of opening a session";
    }
}

template <class Stream>
class Link final : public SessionLink {
  public:
    Link(const ServerUrl& url, std::chrono::milliseconds timeout) : url_(url) {
        // The TLS stream takes its verify mode from the context when it is built, so the context
        // is set up first; hence the stream is an optional filled here.
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            tls_.set_default_verify_paths();
            tls_.set_verify_mode(ssl::verify_peer);
            ws_.emplace(ioc_, tls_);
        } else {
            ws_.emplace(ioc_);
        }
        openWithin(timeout);
        // Keeps run() from returning when no read or write is pending, for instance after the
        // connection broke, so the thread stays until close().
        guard_.emplace(net::make_work_guard(ioc_));
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~Link() override { close(); }

    std::vector<std::string> take() override {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out(std::make_move_iterator(in_.begin()), std::make_move_iterator(in_.end()));
        in_.clear();
        return out;
    }

    void send(std::string message) override {
        // The queue belongs to the io thread, so the message is posted there. A size of 1 after
        // the push means no write is running; with A in flight, B and C only queue up, and
        // writeNext sends them in turn. After a failure or a close the message is dropped.
        net::post(ioc_, [this, m = std::move(message)]() mutable {
            if (closing_ || failed_) return;
            out_.push_back(std::move(m));
            if (out_.size() == 1) writeNext();
        });
    }

    int closeCode() override {
        std::lock_guard lock(mutex_);
        return closeCode_;
    }

    std::optional<std::string> ended() override {
        std::lock_guard lock(mutex_);
        // The end is held back while messages wait, so a caller that polls this must also call
        // take() to learn of it.
        if (!end_ || !in_.empty()) return std::nullopt;
        return end_;
    }

    void close() override {
        // After the join a second call, such as the destructor's after an explicit close(),
        // returns at once. The io thread must not call this, as it cannot join itself.
        if (!thread_.joinable()) return;
        net::post(ioc_, [this] {
            if (closing_) return;
            closing_ = true;
            guard_.reset();
            if (failed_) {
                stopAll();
                return;
            }
            // The closing handshake gets two seconds; then the socket is simply closed.
            closeTimer_.expires_after(std::chrono::seconds(2));
            closeTimer_.async_wait([this](error_code e) {
                if (!e) stopAll();
            });
            ws_->async_close(websocket::close_code::normal, [this](error_code) { stopAll(); });
        });
        thread_.join();
    }

  private:
    // stop() makes run() return without waiting for handlers still outstanding, which lets the
    // join in close() finish.
    void stopAll() {
        error_code ignored;
        closeTimer_.cancel();
        beast::get_lowest_layer(*ws_).socket().close(ignored);
        ioc_.stop();
    }

    // The opening, run on this thread until it is done or the time is up.
    void openWithin(std::chrono::milliseconds timeout) {
        std::optional<std::string> failure;
        bool full = false;
        bool done = false;
        auto& lowest = beast::get_lowest_layer(*ws_);
        tcp::resolver resolver(ioc_);
        net::steady_timer deadline(ioc_);
        // The first outcome wins: closing the socket at the deadline also aborts the step in
        // progress, whose handler then finds `done` set and leaves the reason alone. Cancelling
        // the deadline lets run() return at once instead of waiting out the timeout.
        const auto fail = [&](std::string why) {
            if (done) return;
            failure = std::move(why);
            done = true;
            deadline.cancel();
        };
        deadline.expires_after(timeout);
        deadline.async_wait([&](error_code e) {
            if (e || done) return;
            fail(url_.hostHeader + " did not answer within " + std::to_string(timeout.count() / 1000) + " s");
            resolver.cancel();
            error_code ignored;
            lowest.socket().close(ignored);
        });
        const auto finished = [&] {
            done = true;
            deadline.cancel();
        };
        const auto onHandshake = [&](error_code e) {
            if (done) return;
            if (e == websocket::error::upgrade_declined) {
                full = response_.result_int() == 503;
                return fail(declined(url_, response_));
            }
            if (e) return fail("no session from " + url_.text() + ": " + e.message());
            finished();
        };
        const auto wsHandshake = [&] {
            lowest.expires_never();
            websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
            t.handshake_timeout = timeout;
            t.idle_timeout = kServerSilence;
            // With pings on, Beast sends one after half the idle timeout, here 10 s of silence,
            // and ends the connection with a timeout error at 20 s.
            t.keep_alive_pings = true;
            ws_->set_option(t);
            ws_->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
                req.set(http::field::user_agent, "kelm/" KELM_VERSION);
            }));
            // The server compresses the connection (permessage-deflate) where the client asks for it.
            websocket::permessage_deflate deflate;
            deflate.client_enable = true;
            ws_->set_option(deflate);
            ws_->binary(true);
            ws_->read_message_max(kMaxServerMessage);
            ws_->async_handshake(response_, url_.hostHeader, url_.target, onHandshake);
        };
        const auto onConnect = [&](error_code e, const tcp::endpoint&) {
            if (done) return;
            if (e) return fail("cannot reach " + url_.hostHeader + ": " + e.message());
            // Each key goes out at once, not after the server acknowledged the one before it.
            error_code ignored;
            lowest.socket().set_option(tcp::no_delay(true), ignored);
            if constexpr (std::is_same_v<Stream, TlsStream>) {
                auto& tlsStream = ws_->next_layer();
                if (!SSL_set_tlsext_host_name(tlsStream.native_handle(), url_.host.c_str()))
                    return fail("cannot name " + url_.host + " to the TLS handshake");
                // verify_peer checks the certificate's chain; this adds the check that it was
                // issued for the host asked for.
                tlsStream.set_verify_callback(ssl::host_name_verification(url_.host));
                tlsStream.async_handshake(ssl::stream_base::client, [&](error_code he) {
                    if (done) return;
                    if (he) return fail("the TLS handshake with " + url_.hostHeader + " failed: " + he.message());
                    wsHandshake();
                });
            } else {
                wsHandshake();
            }
        };
        resolver.async_resolve(url_.host, url_.port, [&](error_code e, const tcp::resolver::results_type& found) {
            if (done) return;
            if (e) return fail("cannot find the server " + url_.host + ": " + e.message());
            lowest.async_connect(found, onConnect);
        });
        // The handlers refer to this function's locals, so they must all have run before it
        // returns; run() comes back only when none is left.
        ioc_.run();
        // A run() that ran out of work leaves the context stopped; without restart() the thread's
        // run() would return at once.
        ioc_.restart();
        if (failure) throw ConnectError(*failure, full);
        read();
    }

    // One read is pending at a time, and each message is removed from the buffer before the next
    // read, or the two would run together. An error ends the chain.
    void read() {
        ws_->async_read(buffer_, [this](error_code e, std::size_t) {
            if (e) return finish(e);
            std::string message = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            {
                std::lock_guard lock(mutex_);
                in_.push_back(std::move(message));
            }
            read();
        });
    }

    void writeNext() {
        // The front stays in the queue until its write completes, because the buffer points into
        // that string.
        ws_->async_write(net::buffer(out_.front()), [this](error_code e, std::size_t) {
            if (e) return finish(e);
            out_.pop_front();
            if (!out_.empty()) writeNext();
        });
    }

    void finish(error_code e) {
        // A read and a write can both fail on the same break; the first one gives the reason.
        if (failed_) return;
        failed_ = true;
        std::string why;
        int code = 0;
        if (e == websocket::error::closed) {
            const auto& reason = ws_->reason();
            code = static_cast<int>(reason.code);
            why = "the server closed the session";
            if (!reason.reason.empty()) why += " (" + std::string(reason.reason.data(), reason.reason.size()) + ")";
        } else if (e == beast::error::timeout) {
            why = "the server answered nothing for " + std::to_string(kServerSilence.count()) + " s";
        } else {
            why = e.message();
        }
        {
            std::lock_guard lock(mutex_);
            end_ = why;
            closeCode_ = code;
        }
        if (closing_) stopAll();
    }

    ServerUrl url_;
    net::io_context ioc_;
    ssl::context tls_{ssl::context::tls_client};
    std::optional<Stream> ws_;
    http::response<http::string_body> response_;
    beast::flat_buffer buffer_;
    std::deque<std::string> out_;  // the io thread's own
    bool closing_ = false, failed_ = false;
    net::steady_timer closeTimer_{ioc_};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_;
    std::thread thread_;
    // Guards in_, end_ and closeCode_, which the io thread and the callers share.
    std::mutex mutex_;
    std::deque<std::string> in_;
    std::optional<std::string> end_;
    int closeCode_ = 0;
};

}  // namespace

std::unique_ptr<SessionLink> SessionLink::open(const ServerUrl& url, std::chrono::milliseconds timeout) {
    if (url.tls) return std::make_unique<Link<TlsStream>>(url, timeout);
    return std::make_unique<Link<PlainStream>>(url, timeout);
}

}  // namespace kelm
