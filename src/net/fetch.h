#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

// The growable byte buffer that memory_sink appends to.
using ByteBuffer = std::vector<char>;

namespace net {

// The bounds of one transfer, given by its caller. A transfer that moves fewer
// than stall_bytes_per_second bytes a second for stall_seconds in a row is
// ended (-1): not a total time limit, so a large package on a slow line is
// fine. connect_seconds bounds name resolution, the TCP connection and the TLS
// handshake together (the library's own default is 300 s), so a server that
// accepts the connection and never answers the ClientHello ends too. A body
// whose announced length exceeds max_body_bytes is refused before any of it
// reaches the write callback (0: no bound; a body without a length is the
// callback's to bound).
struct TransferBounds {
    long stall_bytes_per_second = 1;
    long stall_seconds = 60;
    long connect_seconds = 60;
    curl_off_t max_body_bytes = 0;
};

// The largest body memory_sink keeps. A manifest is a few kilobytes; an
// endless or huge answer is refused before it can exhaust memory.
inline constexpr std::size_t max_memory_body = 1024 * 1024;

// The response headers a transfer keeps (name as written here, value as the
// server sent it, without surrounding blanks), in the order they came.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace net

// What one transfer showed: its status and, when it did not complete, why.
// Every string but the header names came from the network or the library:
// print it with net::printable.
struct TransferResult {
    // The HTTP status of a completed transfer, or -1 when it did not complete.
    int status = -1;
    // The status line the server sent, also when the body then broke off;
    // 0 when no response arrived.
    int response_code = 0;
    CURLcode code = CURLE_OK;
    // The library's text for code, and its detail (CURLOPT_ERRORBUFFER) after
    // ": " when it has one.
    std::string library_text;
    // Where a redirect points (absolute, as the library resolves Location);
    // empty without one. Redirects are never followed.
    std::string redirect_target;
    // The write callback took less than it was given, which ends the
    // transfer (a full disk, memory_sink's bound).
    bool sink_refused = false;
    // Content-Type, empty when the server sent none.
    std::string content_type;
    // Age, Cache-Control, Expires, ETag, Last-Modified, Via, X-Cache: what a
    // cache between the server and the client says about the answer.
    net::HeaderList cache_headers;
    // Content-Length as announced, -1 when the server sent none.
    curl_off_t announced_length = -1;
    // Body bytes that arrived (offered to the write callback), and those it took.
    curl_off_t bytes_received = 0;
    curl_off_t bytes_taken = 0;
};

// Performs one GET of url within bounds and says what happened. Only http and
// https are allowed; redirects are returned, not followed. The callbacks are
// those of fetch_url.
[[nodiscard]] TransferResult transfer_url(const char* url, curl_write_callback write_callback,
                                          void* write_context,
                                          curl_xferinfo_callback progress_callback,
                                          void* progress_context,
                                          const net::TransferBounds& bounds);

// Performs one GET of url with the default bounds. Returns the HTTP status
// code of the response, or -1 when the transfer did not complete.
[[nodiscard]] int fetch_url(const char* url, curl_write_callback write_callback,
                            void* write_context, curl_xferinfo_callback progress_callback,
                            void* progress_context);

// Write callbacks: into an open FILE* ("wb"), or appended to a ByteBuffer.
// memory_sink takes nothing (0, which ends the transfer) once the buffer
// would grow past net::max_memory_body.
std::size_t file_sink(char* data, std::size_t size, std::size_t count, void* file);
std::size_t memory_sink(char* data, std::size_t size, std::size_t count, void* buffer);

// The context of download_progress: the bar to post to and the percentage
// posted last (-1 before the first post). One per transfer; only the
// transfer's thread uses it.
struct ProgressContext {
    void* bar_window = nullptr;
    int last_posted = -1;
};

// Progress callback: posts the percentage received (PBM_SETPOS) to the
// progress bar of the context (a ProgressContext), but only when it differs
// from the one posted last: libcurl calls for every piece, and a queue that
// fills up drops posts. So a transfer posts at most 101 positions. Never
// aborts.
int download_progress(void* context, curl_off_t download_total, curl_off_t downloaded,
                      curl_off_t upload_total, curl_off_t uploaded);
