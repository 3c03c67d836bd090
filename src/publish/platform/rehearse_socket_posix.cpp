/*
 * Serves the loopback connections with POSIX sockets. accept_within and receive_within both go
 * through readable_within first, so that the blocking call after it finds something ready. Sockets
 * handed out belong to the caller, who gives them back to close_socket.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "publish/platform/rehearse_socket.h"

namespace rehearse_socket {

Library::Library() : ready(true) {}
Library::~Library() = default;

void close_socket(socket_id socket) { ::close(static_cast<int>(socket)); }

socket_id listen_on_loopback(int& port, std::string& error) {
    // Close-on-exec keeps programs started by this process from inheriting the listener and
    // holding its port.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        error = std::string("cannot make a socket: ") + std::strerror(errno);
        return no_socket;
    }
    // The zeroed port asks bind for a free one; getsockname then writes the chosen port back into
    // address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The message is built before the close, which may change errno.
        error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
        ::close(listener);
        return no_socket;
    }
    port = ntohs(address.sin_port);
    return listener;
}

namespace {
// A hang-up or socket error also counts as readable; the call that follows then reports it.
bool readable_within(socket_id socket, int milliseconds) {
    pollfd watched{static_cast<int>(socket), POLLIN, 0};
    return ::poll(&watched, 1, milliseconds) > 0;
}
}  // namespace

socket_id accept_within(socket_id listener, int milliseconds) {
    if (!readable_within(listener, milliseconds)) return no_socket;
    const int connection = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return connection < 0 ? no_socket : connection;
}

long receive_within(socket_id socket, char* buffer, std::size_t size, int milliseconds) {
    if (!readable_within(socket, milliseconds)) return -1;
    return static_cast<long>(::recv(static_cast<int>(socket), buffer, size, 0));
}

bool send_all(socket_id socket, const char* data, std::size_t size) {
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default
        // end the process.
        const ssize_t sent = ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace rehearse_socket
