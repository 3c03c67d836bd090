// Bytes as a log file, plain or gzip, read in pieces of varying size with
// small bounds:
//   - no line handed over is longer than the line bound, and no more than
//     the bound (and its '\r') of one line is ever held;
//   - a gzip stream gives no more text than the ratio bound allows (one
//     buffer's worth over it at most);
//   - round trip: the same bytes compressed with zlib read back as exactly
//     the lines the plain bytes give, without an error.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "publish/stats/log_file.h"

namespace {

constexpr std::size_t buffer_bytes = 256 * 1024;  // log_file's own

struct Read {
    std::vector<std::string> lines;
    LogReadResult result;
};

Read read_bytes(const std::string& bytes, const LogReadLimits& limits, std::size_t piece) {
    Read read;
    std::size_t at = 0;
    read.result = read_log_stream(
        [&](unsigned char* buffer, std::size_t size) -> std::ptrdiff_t {
            const std::size_t count = std::min({size, piece, bytes.size() - at});
            std::copy_n(bytes.data() + at, count, buffer);
            at += count;
            return static_cast<std::ptrdiff_t>(count);
        },
        limits,
        [&](std::string_view line) {
            FUZZ_CHECK(line.size() <= limits.max_line_bytes);
            read.lines.emplace_back(line);
            return true;
        });
    FUZZ_CHECK(read.result.peak_line_bytes <= limits.max_line_bytes + 1);
    return read;
}

std::string gzip_of(const std::string& text) {
    z_stream stream{};
    FUZZ_CHECK(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    FUZZ_CHECK(deflate(&stream, Z_FINISH) == Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    LogReadLimits limits;
    limits.max_line_bytes = 64 + data[0] % 64;
    limits.max_gzip_ratio = 8;
    limits.gzip_allowance_bytes = 4096;
    const std::size_t piece = 1 + data[0] % 13;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    const Read raw = read_bytes(bytes, limits, piece);
    if (raw.result.gzip)
        FUZZ_CHECK(raw.result.bytes <= std::max<std::uint64_t>(limits.gzip_allowance_bytes,
                                                               limits.max_gzip_ratio * bytes.size()) +
                                           buffer_bytes);

    // The round trip, for text that is not itself gzip, within the bomb bound.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
        static_cast<unsigned char>(bytes[1]) == 0x8b)
        return 0;
    const Read plain = raw;
    LogReadLimits loose = limits;
    loose.gzip_allowance_bytes = bytes.size() + 1;
    const Read packed = read_bytes(gzip_of(bytes), loose, piece);
    FUZZ_CHECK(packed.result.gzip);
    FUZZ_CHECK(packed.result.error.empty());
    FUZZ_CHECK(packed.lines == plain.lines);
    FUZZ_CHECK(packed.result.overlong_lines == plain.result.overlong_lines);
    FUZZ_CHECK(packed.result.bytes == bytes.size());
    // A cut stream keeps the lines before the cut and says it was cut.
    const std::string whole = gzip_of(bytes);
    const Read cut = read_bytes(whole.substr(0, whole.size() - 1), loose, piece);
    FUZZ_CHECK(!cut.result.error.empty());
    FUZZ_CHECK(cut.lines.size() <= plain.lines.size());
    return 0;
}
