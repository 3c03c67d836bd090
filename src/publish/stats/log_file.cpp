#include "publish/stats/log_file.h"

#include <cstdio>
#include <memory>
#include <vector>

#include <zlib.h>

#include "utf8_files.h"

namespace {

struct inflate_end {
    void operator()(z_stream* stream) const { inflateEnd(stream); }
};

}  // namespace

bool read_log_lines(const std::string& path, const std::function<void(const std::string&)>& on_line,
                    std::string& error) {
    const files::unique_file file(files::open(path, "rb"));
    if (!file) {
        error = "cannot open the log " + path;
        return false;
    }
    std::string pending;
    const auto take = [&](const char* data, std::size_t size) {
        pending.append(data, size);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            std::size_t length = end - start;
            if (length > 0 && pending[start + length - 1] == '\r') --length;
            on_line(pending.substr(start, length));
        }
        pending.erase(0, start);
    };

    std::vector<unsigned char> input(64 * 1024), output(256 * 1024);
    std::size_t got = std::fread(input.data(), 1, input.size(), file.get());
    const bool gzipped = got >= 2 && input[0] == 0x1f && input[1] == 0x8b;
    if (!gzipped) {
        while (got > 0) {
            take(reinterpret_cast<const char*>(input.data()), got);
            got = std::fread(input.data(), 1, input.size(), file.get());
        }
    } else {
        z_stream stream{};
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
            error = "cannot decompress " + path;
            return false;
        }
        const std::unique_ptr<z_stream, inflate_end> owner(&stream);
        int result = Z_OK;
        while (got > 0) {
            stream.next_in = input.data();
            stream.avail_in = static_cast<uInt>(got);
            while (stream.avail_in > 0) {
                stream.next_out = output.data();
                stream.avail_out = static_cast<uInt>(output.size());
                result = inflate(&stream, Z_NO_FLUSH);
                if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
                    error = path + " is not a readable gzip file";
                    return false;
                }
                take(reinterpret_cast<const char*>(output.data()),
                     output.size() - stream.avail_out);
                if (result == Z_STREAM_END) {
                    // Another member may follow.
                    if (inflateReset(&stream) != Z_OK) return false;
                } else if (result == Z_BUF_ERROR && stream.avail_out != 0) {
                    break;
                }
            }
            got = std::fread(input.data(), 1, input.size(), file.get());
        }
        if (result != Z_STREAM_END && stream.total_in != 0) {
            error = path + " ends inside its gzip data";
            return false;
        }
    }
    if (std::ferror(file.get()) != 0) {
        error = "cannot read the log " + path;
        return false;
    }
    if (!pending.empty()) on_line(pending);
    return true;
}

