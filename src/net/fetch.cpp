#include "net/fetch.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

#include "net/curl_owners.h"
#include "net/post_message.h"

namespace {

constexpr unsigned pbm_setpos = 0x0400 + 2;  // WM_USER + 2

// Stands in when the caller gives no progress callback: with none at all the
// library prints its own progress meter to stderr.
int ignore_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }

// The caller's write callback, watched: what arrived, what it took.
struct WatchedSink {
    curl_write_callback write;
    void* context;
    TransferResult& result;
};

std::size_t watched_write(char* data, std::size_t size, std::size_t count, void* self) {
    auto& sink = *static_cast<WatchedSink*>(self);
    // The library always passes size 1, so items are bytes.
    const std::size_t offered = size * count;
    const std::size_t taken = sink.write(data, size, count, sink.context);
    sink.result.bytes_received += static_cast<curl_off_t>(offered);
    if (taken == offered) {
        sink.result.bytes_taken += static_cast<curl_off_t>(offered);
    } else {
        sink.result.sink_refused = true;
        if (taken < offered) sink.result.bytes_taken += static_cast<curl_off_t>(taken);
    }
    return taken;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

constexpr const char* cache_header_names[] = {
    "Age", "Cache-Control", "Expires", "ETag", "Last-Modified", "Via", "X-Cache",
};

// Keeps Content-Type and the cache headers of the final response: a status
// line starts a response, so what an interim one (100 Continue) said goes.
std::size_t keep_header(char* data, std::size_t size, std::size_t count, void* context) {
    auto& result = *static_cast<TransferResult*>(context);
    const std::string_view line(data, size * count);
    try {
        if (line.rfind("HTTP/", 0) == 0) {
            result.content_type.clear();
            result.cache_headers.clear();
            return size * count;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return size * count;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (same_name(name, "Content-Type")) {
            result.content_type = std::string(value);
            return size * count;
        }
        for (const char* known : cache_header_names) {
            if (same_name(name, known)) result.cache_headers.emplace_back(known, value);
        }
    } catch (const std::bad_alloc&) {
        // A header that cannot be kept is left out; an exception must not
        // cross the library's C frames.
    }
    return size * count;
}

}  // namespace

TransferResult transfer_url(const char* url, curl_write_callback write_callback,
                            void* write_context, curl_xferinfo_callback progress_callback,
                            void* progress_context, const net::TransferBounds& bounds) {
    TransferResult result;
    const unique_easy easy(curl_easy_init());
    if (!easy) {
        result.code = CURLE_FAILED_INIT;
        result.library_text = curl_easy_strerror(result.code);
        return result;
    }
    CURL* const handle = easy.get();
    WatchedSink sink{write_callback, write_context, result};
    char error[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(handle, CURLOPT_URL, url);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, watched_write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION,
                     progress_callback != nullptr ? progress_callback : ignore_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, progress_context);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, keep_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &result);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    // Only the two web schemes, whatever else the library was built with.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // A server that stops sending must not hold the updater (and its
    // single-instance mutex) for ever; a slow but moving transfer goes on.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, bounds.stall_bytes_per_second);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, bounds.stall_seconds);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, bounds.connect_seconds);
    if (bounds.max_body_bytes > 0)
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, bounds.max_body_bytes);
    // Schannel otherwise fails the handshake whenever the certificate's
    // revocation server cannot be reached (common behind TLS inspection with
    // an internal CA), so such a client could never update; what the updater
    // trusts is the package's signature, not TLS. A certificate that is
    // known to be revoked is still refused. Other TLS libraries ignore the bit.
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    // The library's 16 KiB receive buffer costs a package download about a
    // tenth of its speed; the curl tool's 100 KiB does not.
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 100L * 1024);

    result.code = curl_easy_perform(handle);
    result.library_text = curl_easy_strerror(result.code);
    if (error[0] != '\0') result.library_text += std::string(": ") + error;

    long response_code = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response_code) == CURLE_OK) {
        result.response_code = static_cast<int>(response_code);
        if (result.code == CURLE_OK) result.status = result.response_code;
    }
    char* location = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
        result.redirect_target = location;
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
        result.announced_length = length;
    return result;
}

int fetch_url(const char* url, curl_write_callback write_callback, void* write_context,
              curl_xferinfo_callback progress_callback, void* progress_context) {
    return transfer_url(url, write_callback, write_context, progress_callback, progress_context,
                        net::TransferBounds{})
        .status;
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
