// TCP's own count of the bytes a socket received and sent (the kernel's tcp_info, which glibc's header
// lacks).
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace kelm::e2e {

std::size_t tcpBytesReceived(int fd) {
    tcp_info info{};
    socklen_t n = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) != 0) return 0;
    return static_cast<std::size_t>(info.tcpi_bytes_received);
}

std::size_t tcpBytesSent(int fd) {
    tcp_info info{};
    socklen_t n = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) != 0) return 0;
    return static_cast<std::size_t>(info.tcpi_bytes_acked);
}

}  // namespace kelm::e2e
