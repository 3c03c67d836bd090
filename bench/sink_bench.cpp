// How often memory_sink reallocates its buffer, and how many bytes those
// reallocations copy, for a 64 KiB body arriving in pieces of different
// sizes; against a plain append without the grow-ahead rule (the vector's
// own geometric growth), and against an append that grows to fit exactly
// (what a buffer without any growth rule would do).
//   sink_bench [SEED]      (the seed of the random pieces)
// Prints one line per case:
//   case=NAME pieces=N sink_reallocs=N sink_copied=B plain_reallocs=N
//   plain_copied=B exact_reallocs=N exact_copied=B

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "net/fetch.h"

namespace {

constexpr std::size_t body_size = 64 * 1024;

struct Counts {
    long reallocs = 0;
    long long copied = 0;
};

// A reallocation is any change of capacity; it copies the bytes the buffer
// held before (none for the first allocation).
void note(Counts& counts, std::size_t old_capacity, std::size_t old_size, const ByteBuffer& now) {
    if (now.capacity() == old_capacity) return;
    ++counts.reallocs;
    counts.copied += static_cast<long long>(old_size);
}

std::size_t plain_append(char* data, std::size_t size, std::size_t count, void* buffer) {
    auto& bytes = *static_cast<ByteBuffer*>(buffer);
    bytes.insert(bytes.end(), data, data + size * count);
    return size * count;
}

std::size_t exact_append(char* data, std::size_t size, std::size_t count, void* buffer) {
    auto& bytes = *static_cast<ByteBuffer*>(buffer);
    bytes.reserve(bytes.size() + size * count);
    bytes.insert(bytes.end(), data, data + size * count);
    return size * count;
}

Counts feed(curl_write_callback sink, const std::vector<std::size_t>& pieces,
            std::vector<char>& body) {
    ByteBuffer buffer;
    Counts counts;
    std::size_t offset = 0;
    for (const std::size_t piece : pieces) {
        const std::size_t old_capacity = buffer.capacity();
        const std::size_t old_size = buffer.size();
        if (sink(body.data() + offset, 1, piece, &buffer) != piece) std::abort();
        note(counts, old_capacity, old_size, buffer);
        offset += piece;
    }
    if (buffer.size() != body.size()) std::abort();
    return counts;
}

std::vector<std::size_t> even_pieces(std::size_t piece) {
    return std::vector<std::size_t>(body_size / piece, piece);
}

// Pieces of 1 to 16 KiB (the library's largest write), the last one cut to fit.
std::vector<std::size_t> random_pieces(unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> length(1, 16 * 1024);
    std::vector<std::size_t> pieces;
    for (std::size_t left = body_size; left > 0;) {
        const std::size_t piece = std::min(left, length(random));
        pieces.push_back(piece);
        left -= piece;
    }
    return pieces;
}

void report(const std::string& name, const std::vector<std::size_t>& pieces,
            std::vector<char>& body) {
    const Counts sink = feed(memory_sink, pieces, body);
    const Counts plain = feed(plain_append, pieces, body);
    const Counts exact = feed(exact_append, pieces, body);
    std::printf(
        "case=%s pieces=%zu sink_reallocs=%ld sink_copied=%lld plain_reallocs=%ld "
        "plain_copied=%lld exact_reallocs=%ld exact_copied=%lld\n",
        name.c_str(), pieces.size(), sink.reallocs, sink.copied, plain.reallocs, plain.copied,
        exact.reallocs, exact.copied);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned seed = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : 1;
    std::vector<char> body(body_size, 'x');
    report("1B", even_pieces(1), body);
    report("16KiB", even_pieces(16 * 1024), body);
    report("random", random_pieces(seed), body);
    return 0;
}
