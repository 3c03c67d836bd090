/*
 * Serves the loopback connections with Winsock. A Library object with ready set must be alive
 * around all other calls, since they fail before WSAStartup. Accepting and receiving first wait in
 * readable_within, which bounds the time they can block.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "publish/platform/rehearse_socket.h"

namespace rehearse_socket {

Library::Library() {
    WSADATA data{};
    ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
Library::~Library() {
    // WSACleanup must match a successful WSAStartup, so a failed start is not undone.
    if (ready) WSACleanup();
}

void close_socket(socket_id socket) { ::closesocket(static_cast<SOCKET>(socket)); }

socket_id listen_on_loopback(int& port, std::string& error) {
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        error = "cannot make a socket: error " + std::to_string(WSAGetLastError());
        return no_socket;
    }
    // Port zero lets the system choose; getsockname reads the choice back for the caller.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The error is read before closesocket, which can replace it.
        error = "cannot listen on 127.0.0.1: error " + std::to_string(WSAGetLastError());
        ::closesocket(listener);
        return no_socket;
    }
    port = ntohs(address.sin_port);
    return static_cast<socket_id>(listener);
}

namespace {
bool readable_within(socket_id socket, int milliseconds) {
    WSAPOLLFD watched{static_cast<SOCKET>(socket), POLLRDNORM, 0};
    // A timeout and a failed poll both give false, so callers cannot tell them apart.
    return WSAPoll(&watched, 1, milliseconds) > 0;
}
}  // namespace

socket_id accept_within(socket_id listener, int milliseconds) {
    if (!readable_within(listener, milliseconds)) return no_socket;
    const SOCKET connection = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    return connection == INVALID_SOCKET ? no_socket : static_cast<socket_id>(connection);
}

long receive_within(socket_id socket, char* buffer, std::size_t size, int milliseconds) {
    if (!readable_within(socket, milliseconds)) return -1;
    return ::recv(static_cast<SOCKET>(socket), buffer, static_cast<int>(size), 0);
}

bool send_all(socket_id socket, const char* data, std::size_t size) {
    while (size > 0) {
        // send takes an int length, and the cap keeps the cast in range. 150000 bytes go out as
        // 65536, 65536 and 18928 when each piece is taken whole; a shorter send just moves the
        // start of the next one.
        const int piece = size > 65536 ? 65536 : static_cast<int>(size);
        const int sent = ::send(static_cast<SOCKET>(socket), data, piece, 0);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace rehearse_socket
