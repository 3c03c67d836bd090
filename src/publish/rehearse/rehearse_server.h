#pragma once

// The rehearsal's own HTTP/1.1 server on 127.0.0.1: it answers GET of the
// paths it is given with their bytes (200, with Content-Length), everything
// else with 404, one connection at a time, and keeps a record of requests.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "publish/platform/rehearse_socket.h"

struct ServedPath {
    std::string path;   // "/demo/version.json", as the request's target without its query
    std::string bytes;  // the body, or
    std::string file;   // a file read in pieces when bytes is empty
};

struct ServedRequest {
    std::string method, target;
    int status = 0;
    std::int64_t bytes_sent = 0;
    bool complete = false;  // the whole body went out
};

struct RehearsalServer {
    rehearse_socket::Library library;
    rehearse_socket::Owned listener;
    int port = 0;
    std::mutex lock;
    std::vector<ServedPath> paths;
    std::vector<ServedRequest> requests;
    std::atomic<bool> stopping{false};
    std::thread worker;
    ~RehearsalServer();
};

// A running server, or null with error set.
std::unique_ptr<RehearsalServer> start_rehearsal_server(std::string& error);
// "http://127.0.0.1:PORT".
std::string server_origin(const RehearsalServer& server);
void serve_paths(RehearsalServer& server, std::vector<ServedPath> paths);
std::vector<ServedRequest> served_requests(RehearsalServer& server);
