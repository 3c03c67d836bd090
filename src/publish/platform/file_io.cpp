// The publisher's files over the UTF-8 file calls (utf8_files.h), so a path
// the ANSI code page cannot spell still names its file on Windows. The
// platform parts are in file_io_win.cpp and file_io_posix.cpp.
#include "publish/platform/file_io.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <random>
#include <system_error>
#include <vector>

#include "utf8_files.h"

namespace {

constexpr std::size_t piece_size = 65536;

// Fills its buffer from a file in 64 KiB pieces and moves a progress bar.
struct ProgressBuffer : std::streambuf {
    std::ifstream file;
    std::vector<char> piece = std::vector<char>(piece_size);
    Progress progress;

    // Here and not at the end of the file, since a reader may stop early and the bar's line must
    // still be ended.
    ~ProgressBuffer() override { progress_finish(progress); }

    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const std::streamsize n = file.gcount();
        // A failed read looks the same to the reader as the end of the file.
        if (n <= 0) return traits_type::eof();
        progress_advance(progress, static_cast<std::size_t>(n));
        // The buffer ends at n, not at the vector's size, so a short last piece exposes no bytes
        // left from the one before. The pointers go into piece, which must not be resized while
        // the stream is in use.
        setg(piece.data(), piece.data(), piece.data() + n);
        return traits_type::to_int_type(*gptr());
    }
};

}  // namespace

bool replace_file(const std::string& path, const std::string& bytes, std::string& error,
                  const AcceptFile& accept) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out = files::output(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes what is still buffered, so a write that fails only then is caught by the
        // test below, and accept and the rename meet a finished file.
        out.close();
        if (!out) {
            error = "cannot write " + temporary;
            files::remove(temporary);
            return false;
        }
    }
    if (accept && !accept(temporary, error)) {
        files::remove(temporary);
        return false;
    }
    if (!files::rename_over(temporary, path)) {
        // The reason is taken before the removal, which could overwrite the system's last error.
        error = "cannot replace " + path + ": " + last_file_error();
        files::remove(temporary);
        return false;
    }
    return true;
}

bool read_whole_file(const std::string& path, std::string& bytes) {
    std::ifstream in = files::input(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool path_exists(const std::string& path) { return files::exists(path); }

std::int64_t file_size(const std::string& path) { return files::size(path); }

TemporaryFolder::~TemporaryFolder() {
    // Empty until create succeeds, so an unused object removes nothing.
    if (path_.empty()) return;
    std::error_code ignored;
    // The error_code overload reports failure without throwing, as a destructor must not throw.
    std::filesystem::remove_all(std::filesystem::u8path(path_), ignored);
}

bool TemporaryFolder::create(const std::string& name_start, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code code;
    const fs::path base = fs::temp_directory_path(code);
    if (code) {
        error = "no temporary folder: " + code.message();
        return false;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = base / fs::u8path(name_start + std::to_string(random()));
        // False when the name is already taken as well as on an error; either way another random
        // number is tried, up to 100 times.
        if (!fs::create_directory(candidate, code)) continue;
        // It may come to hold a password file.
        fs::permissions(candidate, fs::perms::owner_all, code);
        path_ = candidate.u8string();
        return true;
    }
    error = "cannot make a folder in " + base.u8string() + ": " + code.message();
    return false;
}

Progress progress_start(const char* label, std::int64_t total, std::int64_t threshold) {
    Progress progress;
    progress.label = label;
    progress.total = total;
    // The test for a positive total also turns the bar off for an empty file and for the -1 of a
    // size that could not be read.
    progress.enabled = total > 0 && total >= threshold && stderr_is_terminal();
    return progress;
}

void progress_advance(Progress& progress, std::size_t bytes) {
    progress_set(progress, progress.done + static_cast<std::int64_t>(bytes));
}

void progress_set(Progress& progress, std::int64_t done) {
    progress.done = done;
    if (!progress.enabled || progress.total <= 0) return;
    // With 50 of 200 bytes done this gives 25, and so 10 of the 40 cells below. The cap at 100
    // keeps the count of blanks from going negative when more than total arrives, as from a file
    // that grew after it was measured.
    const int percent =
        static_cast<int>(std::min<std::int64_t>(100, progress.done * 100 / progress.total));
    // Many pieces fall within one percent; the terminal is written to only when the number
    // changes.
    if (percent == progress.shown) return;
    progress.shown = percent;
    constexpr int width = 40;
    const int filled = percent * width / 100;
    // The carriage return draws the new bar over the old one on the same line.
    std::cerr << '\r' << progress.label << " [" << std::string(filled, '#')
              << std::string(width - filled, ' ') << "] " << percent << "% " << std::flush;
}

void progress_finish(Progress& progress) {
    // The line is ended only if a bar was drawn, and clearing enabled makes a second call
    // harmless.
    if (progress.enabled && progress.shown >= 0) std::cerr << '\n' << std::flush;
    progress.enabled = false;
}

bool stream_file(const std::string& path, const char* label,
                 const std::function<bool(const unsigned char*, std::size_t)>& on_piece,
                 std::string& error) {
    std::ifstream in = files::input(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    Progress progress = progress_start(label, file_size(path));
    std::vector<char> piece(piece_size);
    bool ok = true;
    // The short read at the end puts the stream in a failed state, but its bytes are still handed
    // on before the loop tests it. A file of 65546 bytes gives pieces of 65536 and 10; one of
    // exactly 65536 needs a second read, which returns nothing and breaks out.
    while (ok && in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        progress_advance(progress, n);
        ok = on_piece(reinterpret_cast<const unsigned char*>(piece.data()), n);
    }
    progress_finish(progress);
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    // Replaces any text on_piece may have put in the same string.
    if (!ok) error = "cannot process " + path;
    return ok;
}

bool open_progress_file(const std::string& path, const char* label, ProgressFile& file) {
    auto buffer = std::make_unique<ProgressBuffer>();
    buffer->file = files::input(path, std::ios::in | std::ios::binary);
    if (!buffer->file) return false;
    buffer->progress = progress_start(label, file_size(path));
    // The stream keeps a plain pointer to the buffer, which stays valid because moving the
    // unique_ptr does not move the object. ProgressFile declares buffer before stream, so the
    // stream is destroyed first.
    file.stream = std::make_unique<std::istream>(buffer.get());
    file.buffer = std::move(buffer);
    return true;
}
