// The package leg of an update check on its own: one GET into a file through
// fetch_url and file_sink, the file opened, buffered and closed as the check
// does it in a normal start (no progress callback).
//   fetch_bench URL OUT_FILE [FILE_BUFFER_BYTES]
// FILE_BUFFER_BYTES replaces the check's stdio buffer size
// (package_write_buffer_bytes); 0 keeps stdio's default, to see what the
// buffer changes. Prints "seconds=S", the time of the
// transfer itself (fetch_url), comparable with curl's own %{time_total}.
// Exits 0 when the server answered 200.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/fetch.h"
#include "update/update_check.h"

namespace {

struct file_close {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: fetch_bench URL OUT_FILE [FILE_BUFFER_BYTES]\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    int status = -1;
    std::vector<char> file_buffer(argc == 4 ? std::stoul(argv[3]) : package_write_buffer_bytes);
    {
        const std::unique_ptr<std::FILE, file_close> file(std::fopen(argv[2], "wb"));
        if (file) {
            if (!file_buffer.empty())
                std::setvbuf(file.get(), file_buffer.data(), _IOFBF, file_buffer.size());
            const auto started = std::chrono::steady_clock::now();
            status = fetch_url(argv[1], file_sink, file.get(), nullptr, nullptr);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            std::printf("seconds=%.6f\n", took.count());
        }
    }
    curl_global_cleanup();
    return status == 200 ? 0 : 1;
}
