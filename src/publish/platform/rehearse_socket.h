#pragma once

// The few socket calls the rehearsal's server makes, one small function each;
// rehearse_socket_posix.cpp and rehearse_socket_win.cpp hold the platforms.

#include <cstddef>
#include <cstdint>
#include <string>

namespace rehearse_socket {

using socket_id = std::intptr_t;
constexpr socket_id no_socket = -1;

// The socket library for the life of the object (WSAStartup on Windows).
struct Library {
    Library();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    bool ready = false;
};

void close_socket(socket_id socket);

// Owns one socket.
struct Owned {
    socket_id id = no_socket;
    explicit Owned(socket_id socket = no_socket) : id(socket) {}
    ~Owned() {
        if (id != no_socket) close_socket(id);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

// A listening socket on 127.0.0.1 at a port the system picks.
[[nodiscard]] socket_id listen_on_loopback(int& port, std::string& error);
// A connection, or no_socket when none came within the milliseconds.
[[nodiscard]] socket_id accept_within(socket_id listener, int milliseconds);
// Up to size bytes; 0 when the peer closed, -1 on an error or when nothing
// came within the milliseconds.
[[nodiscard]] long receive_within(socket_id socket, char* buffer, std::size_t size,
                                  int milliseconds);
[[nodiscard]] bool send_all(socket_id socket, const char* data, std::size_t size);

}  // namespace rehearse_socket
