#pragma once

// Files and the terminal for updater-publish. Paths are UTF-8; every call
// goes through the UTF-8 file calls (utf8_files.h), and the platform parts
// are in file_io_win.cpp and file_io_posix.cpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

// Creates path with the bytes, failing when it already exists. A private
// file is readable by its owner only from the moment it exists (mode 0600;
// on Windows a protected DACL that grants only the current user).
[[nodiscard]] bool write_new_file(const std::string& path, const std::string& bytes,
                                  bool private_file, std::string& error);

// Writes the bytes unchanged (binary mode) to a temporary file beside path
// and renames it over path, so a reader never sees half a document. With
// accept, the temporary file is first handed to it: when it refuses (false,
// error set), the temporary file is removed and path left as it was.
using AcceptFile = std::function<bool(const std::string& temporary, std::string& error)>;
[[nodiscard]] bool replace_file(const std::string& path, const std::string& bytes,
                                std::string& error, const AcceptFile& accept = nullptr);

// The whole file, binary; false when it cannot be read.
[[nodiscard]] bool read_whole_file(const std::string& path, std::string& bytes);

bool path_exists(const std::string& path);

// A new folder of this run's own in the temporary folder, name_start and a
// random number, readable by its owner only (on POSIX); removed with all it
// holds when this goes.
class TemporaryFolder {
public:
    TemporaryFolder() = default;
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder();
    [[nodiscard]] bool create(const std::string& name_start, std::string& error);
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Size of a regular file, or -1.
std::int64_t file_size(const std::string& path);

// Whether standard error is a terminal (on Windows: a console, not NUL).
bool stderr_is_terminal();

// The reason the last file call failed, in words (errno, or on Windows the
// thread's last error).
std::string last_file_error();

// Packages at least this large get a progress bar on a terminal.
constexpr std::int64_t progress_threshold = 16 * 1024 * 1024;

// A progress bar on stderr, drawn only when stderr is a terminal and the
// total is at least progress_threshold.
struct Progress {
    const char* label = "";
    std::int64_t total = 0;
    std::int64_t done = 0;
    int shown = -1;  // last percentage drawn
    bool enabled = false;
};
Progress progress_start(const char* label, std::int64_t total,
                        std::int64_t threshold = progress_threshold);
void progress_advance(Progress& progress, std::size_t bytes);
void progress_set(Progress& progress, std::int64_t done);
void progress_finish(Progress& progress);

// Reads the file in 64 KiB pieces and hands each to on_piece, with a
// progress bar. False with error set when it cannot be opened or read.
[[nodiscard]] bool stream_file(
    const std::string& path, const char* label,
    const std::function<bool(const unsigned char*, std::size_t)>& on_piece, std::string& error);

// A binary input stream over a file that advances a progress bar as it is
// read, for code that takes an istream (the updater's verify_signature).
struct ProgressFile {
    std::unique_ptr<std::streambuf> buffer;
    std::unique_ptr<std::istream> stream;
};
[[nodiscard]] bool open_progress_file(const std::string& path, const char* label,
                                      ProgressFile& file);
