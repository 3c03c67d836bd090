#include "publish/rehearse/rehearse_server.h"

#include <cstdio>

#include "publish/text/url.h"
#include "utf8_files.h"

namespace {

using rehearse_socket::socket_id;

constexpr int poll_milliseconds = 100;
constexpr int request_milliseconds = 30000;  // a client that sends no request head
constexpr std::size_t head_limit = 64 * 1024;

bool send_text(socket_id socket, const std::string& text) {
    return rehearse_socket::send_all(socket, text.data(), text.size());
}

std::string response_head(int status, const char* reason, std::int64_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Length: " + std::to_string(length) +
           "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
}

// Sends the body; the bytes that went out.
std::int64_t send_body(socket_id socket, const ServedPath& served, bool& complete) {
    if (served.file.empty()) {
        complete = rehearse_socket::send_all(socket, served.bytes.data(), served.bytes.size());
        return complete ? static_cast<std::int64_t>(served.bytes.size()) : 0;
    }
    const files::unique_file file(files::open(served.file, "rb"));
    if (!file) return 0;
    std::string piece(64 * 1024, '\0');
    std::int64_t sent = 0;
    for (;;) {
        const std::size_t count = std::fread(&piece[0], 1, piece.size(), file.get());
        if (count == 0) break;
        if (!rehearse_socket::send_all(socket, piece.data(), count)) return sent;
        sent += static_cast<std::int64_t>(count);
    }
    complete = std::ferror(file.get()) == 0;
    return sent;
}

std::int64_t body_size(const ServedPath& served) {
    if (served.file.empty()) return static_cast<std::int64_t>(served.bytes.size());
    const files::unique_file file(files::open(served.file, "rb"));
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return -1;
    return static_cast<std::int64_t>(std::ftell(file.get()));
}

void answer(RehearsalServer& server, socket_id socket) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < head_limit) {
        const long received =
            rehearse_socket::receive_within(socket, buffer, sizeof buffer, request_milliseconds);
        if (received <= 0) return;
        head.append(buffer, static_cast<std::size_t>(received));
    }
    ServedRequest request;
    const std::size_t first_blank = head.find(' ');
    const std::size_t second_blank =
        first_blank == std::string::npos ? first_blank : head.find(' ', first_blank + 1);
    if (second_blank == std::string::npos) return;
    request.method = head.substr(0, first_blank);
    request.target = head.substr(first_blank + 1, second_blank - first_blank - 1);

    ServedPath served;
    bool found = false;
    {
        const std::lock_guard<std::mutex> guard(server.lock);
        for (const ServedPath& path : server.paths) {
            if (path.path == url::path(request.target)) {
                served = path;
                found = true;
            }
        }
    }
    const std::int64_t size = found ? body_size(served) : -1;
    if (request.method != "GET" || size < 0) {
        request.status = request.method != "GET" ? 405 : 404;
        (void)send_text(
            socket, response_head(request.status,
                                  request.status == 405 ? "Method Not Allowed" : "Not Found", 0));
    } else {
        request.status = 200;
        if (send_text(socket, response_head(200, "OK", size))) {
            request.bytes_sent = send_body(socket, served, request.complete);
            request.complete = request.complete && request.bytes_sent == size;
        }
    }
    const std::lock_guard<std::mutex> guard(server.lock);
    server.requests.push_back(request);
}

void serve_connections(RehearsalServer* server) {
    while (!server->stopping.load()) {
        const rehearse_socket::Owned connection(
            rehearse_socket::accept_within(server->listener.id, poll_milliseconds));
        if (connection.id != rehearse_socket::no_socket) answer(*server, connection.id);
    }
}

}  // namespace

RehearsalServer::~RehearsalServer() {
    stopping.store(true);
    if (worker.joinable()) worker.join();
}

std::unique_ptr<RehearsalServer> start_rehearsal_server(std::string& error) {
    auto server = std::make_unique<RehearsalServer>();
    if (!server->library.ready) {
        error = "the socket library could not be started";
        return nullptr;
    }
    server->listener.id = rehearse_socket::listen_on_loopback(server->port, error);
    if (server->listener.id == rehearse_socket::no_socket) return nullptr;
    server->worker = std::thread(serve_connections, server.get());
    return server;
}

std::string server_origin(const RehearsalServer& server) {
    return "http://127.0.0.1:" + std::to_string(server.port);
}

void serve_paths(RehearsalServer& server, std::vector<ServedPath> paths) {
    const std::lock_guard<std::mutex> guard(server.lock);
    server.paths = std::move(paths);
}

std::vector<ServedRequest> served_requests(RehearsalServer& server) {
    const std::lock_guard<std::mutex> guard(server.lock);
    return server.requests;
}
