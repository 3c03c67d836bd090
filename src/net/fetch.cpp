#include "net/fetch.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>

#include "net/curl_owners.h"
#include "net/post_message.h"

namespace {

constexpr unsigned pbm_setpos = 0x0400 + 2;  // WM_USER + 2

// Stands in when the caller gives no progress callback: with none at all the
// library prints its own progress meter to stderr.
int ignore_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }

}  // namespace

int fetch_url(const char* url, curl_write_callback write_callback, void* write_context,
              curl_xferinfo_callback progress_callback, void* progress_context) {
    const unique_easy easy(curl_easy_init());
    if (!easy) return -1;
    CURL* const handle = easy.get();

    curl_easy_setopt(handle, CURLOPT_URL, url);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, write_context);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION,
                     progress_callback != nullptr ? progress_callback : ignore_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, progress_context);
    // Only the two web schemes, whatever else the library was built with.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A server that stops sending must not hold the updater (and its
    // single-instance mutex) for ever; a slow but moving transfer goes on.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, net::stall_limit_bytes_per_second);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, net::stall_limit_seconds);
    // The library's 16 KiB receive buffer costs a package download about a
    // tenth of its speed; the curl tool's 100 KiB does not.
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 100L * 1024);

    int result = -1;
    if (curl_easy_perform(handle) == CURLE_OK) {
        long status = 0;
        if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
            result = static_cast<int>(status);
    }
    return result;
}

std::size_t file_sink(char* data, std::size_t size, std::size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(file));
}

std::size_t memory_sink(char* data, std::size_t size, std::size_t count, void* buffer) {
    auto& bytes = *static_cast<ByteBuffer*>(buffer);
    const std::size_t n = size * count;
    if (bytes.size() > net::max_memory_body || n > net::max_memory_body - bytes.size()) return 0;
    const std::size_t needed = bytes.size() + n;
    try {
        // Grow ahead so that a body of many pieces is copied only a few times.
        if (needed > bytes.capacity() && needed <= 2 * bytes.capacity()) bytes.reserve(2 * needed);
        bytes.insert(bytes.end(), data, data + n);
    } catch (const std::bad_alloc&) {
        // Taking nothing ends the transfer with -1; an exception must not
        // cross the library's C frames.
        return 0;
    } catch (const std::length_error&) {
        return 0;
    }
    return n;
}

int download_progress(void* context, curl_off_t download_total, curl_off_t downloaded,
                      curl_off_t /*upload_total*/, curl_off_t /*uploaded*/) {
    auto& progress = *static_cast<ProgressContext*>(context);
    // Until the server has announced a size there is nothing to divide by.
    int percentage = 0;
    if (download_total > 0) {
        const auto hundredfold = static_cast<std::int64_t>(downloaded) * 100;
        percentage = static_cast<int>(
            std::round(static_cast<double>(hundredfold) / static_cast<double>(download_total)));
    }
    if (percentage == progress.last_posted) return 0;
    progress.last_posted = percentage;
    post_window_message(progress.bar_window, pbm_setpos, static_cast<std::uintptr_t>(percentage),
                        0);
    return 0;
}
