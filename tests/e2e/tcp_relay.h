// A TCP relay on a loopback port of its own in front of a server's port, which a test can cut: every
// connection through it ends at once (no closing handshake, as a lost network ends them) and new
// ones are refused until the cut is over.
#pragma once

#include <boost/asio.hpp>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kelm::e2e {

class TcpRelay {
  public:
    explicit TcpRelay(int upstreamPort) : upstream_(upstreamPort), acceptor_(ioc_) {
        namespace net = boost::asio;
        const net::ip::tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(at.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(at);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        accept();
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~TcpRelay() {
        boost::asio::post(ioc_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            dropAll();
        });
        ioc_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Ends every connection through the relay and refuses new ones for `duration`.
    void cut(std::chrono::milliseconds duration) {
        boost::asio::post(ioc_, [this, duration] {
            refuseUntil_ = std::chrono::steady_clock::now() + duration;
            dropAll();
        });
    }

  private:
    using tcp = boost::asio::ip::tcp;
    struct Pair {
        explicit Pair(boost::asio::io_context& ioc) : down(ioc), up(ioc) {}
        tcp::socket down, up;
        char a[16384], b[16384];
    };

    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            if (std::chrono::steady_clock::now() < refuseUntil_) {
                // Refused: the client sees its connection end at once.
                s.set_option(boost::asio::socket_base::linger(true, 0));
                boost::system::error_code ignored;
                s.close(ignored);
            } else {
                auto p = std::make_shared<Pair>(ioc_);
                p->down = std::move(s);
                pairs_.push_back(p);
                p->up.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                  static_cast<unsigned short>(upstream_)),
                                    [this, p](boost::system::error_code e) {
                                        if (e) return drop(p);
                                        pump(p, p->down, p->up, p->a);
                                        pump(p, p->up, p->down, p->b);
                                    });
            }
            accept();
        });
    }
    void pump(const std::shared_ptr<Pair>& p, tcp::socket& from, tcp::socket& to, char* buf) {
        from.async_read_some(boost::asio::buffer(buf, sizeof p->a), [this, p, &from, &to, buf](boost::system::error_code e, std::size_t n) {
            if (e) return drop(p);
            boost::asio::async_write(to, boost::asio::buffer(buf, n), [this, p, &from, &to, buf](boost::system::error_code w, std::size_t) {
                if (w) return drop(p);
                pump(p, from, to, buf);
            });
        });
    }
    void drop(const std::shared_ptr<Pair>& p) {
        boost::system::error_code ignored;
        for (tcp::socket* s : {&p->down, &p->up}) {
            if (!s->is_open()) continue;
            s->set_option(boost::asio::socket_base::linger(true, 0), ignored);  // a reset, no FIN
            s->close(ignored);
        }
        pairs_.remove(p);
    }
    void dropAll() {
        auto all = pairs_;
        for (auto& p : all) drop(p);
    }

    int upstream_;
    int port_ = 0;
    boost::asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::list<std::shared_ptr<Pair>> pairs_;
    std::chrono::steady_clock::time_point refuseUntil_{};
    std::thread thread_;
};

}  // namespace kelm::e2e
