#include "serve/instructor/watcher.h"

#include <boost/beast/websocket.hpp>

#include "serve/http.h"

namespace kelm::serve::instructor {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using error_code = boost::system::error_code;

Watcher::Watcher(net::ip::tcp::socket socket) : ws_(std::move(socket)) {}

void Watcher::start(Request request, std::function<void(std::shared_ptr<Watcher>)> accepted) {
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        for (const Header& h : securityHeaders())
            res.set(beast::string_view(h.name.data(), h.name.size()), beast::string_view(h.value.data(), h.value.size()));
    }));
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    deflate.server_max_window_bits = 10;
    deflate.client_max_window_bits = 10;
    ws_.set_option(deflate);
    ws_.read_message_max(kMaxWebSocketMessage);
    ws_.binary(true);
    ws_.async_accept(request, [self = shared_from_this(), accepted = std::move(accepted)](error_code ec) {
        if (ec) {
            self->closed_ = true;
            return;
        }
        accepted(self);
        self->read();
    });
}

void Watcher::read() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) {
            self->closed_ = true;
            return;
        }
        // A key from a watcher is refused: it never reaches the session.
        self->buffer_.consume(self->buffer_.size());
        self->read();
    });
}

void Watcher::send(std::string bytes) {
    if (closed_ || closing_) return;
    queued_ += bytes.size();
    queue_.push_back(std::move(bytes));
    if (queued_ > kMaxQueuedToViewer) {
        close();
        return;
    }
    write();
}

void Watcher::write() {
    if (writing_ || closed_) return;
    if (queue_.empty()) {
        if (closing_) {
            closed_ = true;
            ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](error_code) {});
        }
        return;
    }
    writing_ = true;
    ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](error_code ec, std::size_t) {
        self->writing_ = false;
        self->queued_ -= self->queue_.front().size();
        self->queue_.pop_front();
        if (ec) {
            self->closed_ = true;
            self->queue_.clear();
            return;
        }
        self->write();
    });
}

void Watcher::close() {
    closing_ = true;
    if (queued_ > kMaxQueuedToViewer)
        while (queue_.size() > (writing_ ? 1u : 0u)) {
            queued_ -= queue_.back().size();
            queue_.pop_back();
        }
    write();
}

}  // namespace kelm::serve::instructor
