/*
 * Reads bytes from a ByteSource into a fixed buffer, looks at the first two for gzip's magic and
 * passes the text, inflated or as it is, to a LineSplitter, which calls the handler line by line.
 * A handler's false sets the splitter's stopped flag, and both reading loops look at it to end
 * early. The errors of the stream reader are worded as the rest of a sentence, so that the file
 * reader can put the log's name in front.
 */
#include "publish/stats/log_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <zlib.h>

#include "utf8_files.h"

namespace {

// Frees only what zlib allocated inside the stream; the z_stream itself lives on the stack of
// read_gzip and must not be deleted.
struct inflate_end {
    void operator()(z_stream* stream) const { inflateEnd(stream); }
};

constexpr std::size_t buffer_bytes = 256 * 1024;

// Takes over in the middle of reading: input already holds the first got bytes, and the loop
// fetches more only after these are used up.
void read_gzip(const ByteSource& read, std::vector<unsigned char>& input, std::ptrdiff_t got,
               const LogReadLimits& limits, LineSplitter& lines, LogReadResult& result) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        result.error = "cannot start decompressing";
        return;
    }
    const std::unique_ptr<z_stream, inflate_end> owner(&stream);
    std::vector<unsigned char> output(buffer_bytes);
    std::uint64_t read_total = 0;
    bool in_member = true;
    for (; got > 0; got = read(input.data(), input.size())) {
        read_total += static_cast<std::uint64_t>(got);
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(got);
        while (true) {
            if (!in_member) {
                // A member that ended exactly with the input waits here for the next read. If none
                // comes, in_member stays false and the end of the file is a proper one.
                if (stream.avail_in == 0) break;
                // Another member follows.
                if (inflateReset(&stream) != Z_OK) {
                    result.error = "is not a readable gzip file";
                    return;
                }
                in_member = true;
            }
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            const int status = inflate(&stream, Z_NO_FLUSH);
            // Z_BUF_ERROR is no damage: zlib could only make no progress, as when the call before
            // filled the output exactly and nothing was left.
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                result.error = "is damaged: not readable as gzip after " +
                               std::to_string(result.bytes) + " bytes of text";
                return;
            }
            const std::size_t produced = output.size() - stream.avail_out;
            result.bytes += produced;
            // Checked before the text is handed on. Dividing keeps the product from overflowing,
            // and the 1 keeps a ratio of 0 from dividing by zero. With the defaults, one full
            // buffer of 262144 bytes that gave 67108865 bytes of text is stopped, since 67108865 /
            // 250 = 268435 is more than 262144.
            if (result.bytes > limits.gzip_allowance_bytes &&
                result.bytes / std::max<std::uint64_t>(limits.max_gzip_ratio, 1) > read_total) {
                result.error = "decompresses to more than " + std::to_string(limits.max_gzip_ratio) +
                               " times its size (a gzip bomb?): read stopped after " +
                               std::to_string(result.bytes) + " bytes of text";
                return;
            }
            lines.feed(reinterpret_cast<const char*>(output.data()), produced);
            if (lines.stopped()) return;
            if (status == Z_STREAM_END) {
                in_member = false;
                continue;
            }
            // More output may wait in zlib only when this call filled the buffer.
            if (stream.avail_out != 0 && stream.avail_in == 0) break;
            if (status == Z_BUF_ERROR) break;
        }
    }
    // A failed read is asked about first, because it mostly leaves a member open too and would
    // pass for a truncated file.
    if (got < 0)
        result.error = "cannot be read to its end";
    else if (in_member)
        result.error = "ends inside its gzip data (a truncated file?) after " +
                       std::to_string(result.bytes) + " bytes of text";
}

}  // namespace

// A line lying whole in data goes out as a view into it; only one cut by the end of a chunk is
// gathered in held_. Fed "ab" and then "c\nd", it emits "abc" and holds "d".
void LineSplitter::feed(const char* data, std::size_t size) {
    while (size > 0 && !stopped_) {
        const void* found = std::memchr(data, '\n', size);
        const std::size_t part =
            found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - data)
                             : size;
        if (skipping_) {
            // The rest of a line already counted: nothing of it is kept.
        } else if (held_.size() + part > max_ + 1) {  // + 1: the '\r' of a "\r\n"
            // With max_ at 4, 3 held bytes and 3 more make 6, over the 5 allowed. The line is
            // counted here once, and skipping_ drops its later pieces until the line break.
            held_.clear();
            ++overlong_;
            skipping_ = true;
        } else if (found != nullptr && held_.empty()) {
            emit(std::string_view(data, part));
        } else {
            held_.append(data, part);
            peak_held_ = std::max(peak_held_, held_.size());
            if (found != nullptr) {
                // The view points into held_, so the clearing has to wait until the handler is
                // done.
                emit(held_);
                held_.clear();
            }
        }
        // The line goes on in the next chunk, so skipping_ must keep its value.
        if (found == nullptr) return;
        skipping_ = false;
        data += part + 1;
        size -= part + 1;
    }
}

void LineSplitter::finish() {
    if (!skipping_ && !stopped_ && !held_.empty()) emit(held_);
    held_.clear();
    skipping_ = false;
}

// Measures again without the '\r', since feed lets max_ + 1 bytes through: a line of that length
// with no '\r' is counted as too long here.
void LineSplitter::emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > max_) {
        ++overlong_;
        return;
    }
    if (!on_line_(line)) stopped_ = true;
}

LogReadResult read_log_stream(const ByteSource& read, const LogReadLimits& limits,
                              const LineHandler& on_line) {
    LogReadResult result;
    LineSplitter lines(limits.max_line_bytes, on_line);
    std::vector<unsigned char> input(buffer_bytes);
    std::ptrdiff_t got = read(input.data(), input.size());
    // The magic bytes may come in two reads (a pipe).
    while (got == 1) {
        const std::ptrdiff_t more = read(input.data() + 1, input.size() - 1);
        if (more <= 0) break;
        got += more;
    }
    result.gzip = got >= 2 && input[0] == 0x1f && input[1] == 0x8b;
    if (result.gzip) {
        read_gzip(read, input, got, limits, lines, result);
    } else {
        for (; got > 0 && !lines.stopped(); got = read(input.data(), input.size())) {
            result.bytes += static_cast<std::uint64_t>(got);
            lines.feed(reinterpret_cast<const char*>(input.data()), static_cast<std::size_t>(got));
        }
        if (got < 0) result.error = "cannot be read to its end";
    }
    // Must come before the counts are taken, as the last line may itself turn out too long.
    lines.finish();
    result.overlong_lines = lines.overlong_lines();
    result.peak_line_bytes = lines.peak_held();
    return result;
}

LogReadResult read_log_file(const std::string& path, const LogReadLimits& limits,
                            const LineHandler& on_line) {
    const files::unique_file file(files::open(path, "rb"));
    if (!file) {
        LogReadResult result;
        result.error = "cannot open the log " + path;
        return result;
    }
    LogReadResult result = read_log_stream(
        [&](unsigned char* buffer, std::size_t size) -> std::ptrdiff_t {
            const std::size_t got = std::fread(buffer, 1, size, file.get());
            // Bytes that came before an error are handed over first; the error shows on the next
            // call, when nothing more is read.
            if (got == 0 && std::ferror(file.get()) != 0) return -1;
            return static_cast<std::ptrdiff_t>(got);
        },
        limits, on_line);
    if (!result.error.empty()) result.error = "the log " + path + " " + result.error;
    return result;
}
