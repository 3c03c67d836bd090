#pragma once

// A log file, plain or gzip-compressed, read line by line in fixed buffers:
// memory stays the same whatever the file holds (a line of 300 MB, a gzip
// of zeros), and so does the time per byte read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct LogReadLimits {
    // A longer line is counted and skipped, never held whole.
    std::size_t max_line_bytes = 64 * 1024;
    // A gzip stream may give this many bytes for each byte read...
    std::uint64_t max_gzip_ratio = 250;
    // ...beyond this much, which any file may give. Logs compress about 10:1
    // to 30:1; zeros compress 1000:1, which is what a gzip bomb is made of.
    std::uint64_t gzip_allowance_bytes = 64 * 1024 * 1024;
};

struct LogReadResult {
    bool gzip = false;
    std::int64_t overlong_lines = 0;
    std::size_t peak_line_bytes = 0;  // the most bytes of one line held at once
    std::uint64_t bytes = 0;  // bytes of text read (after decompression)
    std::string error;        // why the file could not be read to its end, or empty
};

// Each line without its line break (\n or \r\n); false stops the reading.
using LineHandler = std::function<bool(std::string_view line)>;

// Splits bytes into lines, holding at most max_line_bytes of one line.
class LineSplitter {
public:
    LineSplitter(std::size_t max_line_bytes, const LineHandler& on_line)
        : max_(max_line_bytes), on_line_(on_line) {}
    void feed(const char* data, std::size_t size);
    // The last line, when the text does not end with a line break.
    void finish();
    [[nodiscard]] std::int64_t overlong_lines() const { return overlong_; }
    [[nodiscard]] bool stopped() const { return stopped_; }
    // The most bytes of one line it ever held.
    [[nodiscard]] std::size_t peak_held() const { return peak_held_; }

private:
    void emit(std::string_view line);
    std::size_t max_;
    const LineHandler& on_line_;
    std::string held_;
    bool skipping_ = false;  // inside a line already counted as too long
    bool stopped_ = false;
    std::size_t peak_held_ = 0;
    std::int64_t overlong_ = 0;
};

// Reads bytes by read (which fills a buffer and returns how many it put
// there, 0 at the end, -1 on an error); a text that starts with gzip's magic
// bytes is decompressed on the way (rotated logs are .gz, and logrotate may
// have joined several members into one file). The lines before a damaged or
// truncated part are handed over all the same.
using ByteSource = std::function<std::ptrdiff_t(unsigned char* buffer, std::size_t size)>;
[[nodiscard]] LogReadResult read_log_stream(const ByteSource& read, const LogReadLimits& limits,
                                            const LineHandler& on_line);

// The same over a file; the error names it.
[[nodiscard]] LogReadResult read_log_file(const std::string& path, const LogReadLimits& limits,
                                          const LineHandler& on_line);
