#pragma once

#include <cstddef>
#include <vector>

#include <curl/curl.h>

// The growable byte buffer that memory_sink appends to.
using ByteBuffer = std::vector<char>;

namespace net {
// A transfer that moves fewer than stall_limit_bytes_per_second bytes a second
// for stall_limit_seconds in a row is ended (-1). Not a total time limit: a
// large package on a slow line is fine. Tests shorten the time.
inline long stall_limit_bytes_per_second = 1;
inline long stall_limit_seconds = 60;

// The largest body memory_sink keeps. A manifest is a few kilobytes; an
// endless or huge answer is refused before it can exhaust memory.
inline constexpr std::size_t max_memory_body = 1024 * 1024;
}  // namespace net

// Performs one GET of url. Returns the HTTP status code of the response, or
// -1 when the transfer did not complete. Only http and https are allowed.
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
