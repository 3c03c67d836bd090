/*
 * Creates, replaces, reads and measures files, and draws a progress bar on stderr while long work
 * runs. New files go through create_and_write, which has a Windows and a POSIX body and refuses an
 * existing path, while replacements are written beside the target and renamed over it. Progress is
 * a plain value that its user passes by reference: progress_start decides once whether to draw,
 * advancing updates it, and progress_finish ends the line. stream_file pushes pieces to a callback
 * and open_progress_file hands out an istream to pull from, both moving the same kind of bar.
 */
#include "publish/file_io.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <io.h>
#include <sddl.h>

#include "unique_handle.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

// The unit of each read in stream_file and ProgressBuffer, so memory use stays at 64 KiB whatever
// the file's size.
constexpr std::size_t piece_size = 65536;

bool stderr_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

#ifdef _WIN32

// The Windows calls below allocate their results with LocalAlloc, so these must go back through
// LocalFree, not delete or free.
struct local_free {
    void operator()(PSECURITY_DESCRIPTOR block) const { ::LocalFree(block); }
};
struct local_free_string {
    void operator()(LPSTR block) const { ::LocalFree(block); }
};

// Reads the calling thread's last error, so call it right after the failing call, before another
// Windows call can change the value.
std::string last_error_text() { return "Windows error " + std::to_string(::GetLastError()); }

// "D:P(A;;FA;;;<current user>)": full access for this user alone, nothing
// inherited from the folder, so the key is never readable by others.
bool owner_only_descriptor(unique_any<PSECURITY_DESCRIPTOR, local_free>& descriptor) {
    unique_handle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
    // The first query has no buffer and is meant to fail: it only stores the needed length in
    // size. A size still 0 afterwards means that even this query did not work.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
        return false;
    }
    unique_any<LPSTR, local_free_string> sid_text;
    // User.Sid points into the user vector itself, so that buffer has to stay alive and unmoved
    // until the SID has been turned into text.
    if (!::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid,
                                  sid_text.put())) {
        return false;
    }
    const std::string sddl = std::string("D:P(A;;FA;;;") + sid_text.get() + ")";
    return ::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                  descriptor.put(), nullptr) != 0;
}

bool create_and_write(const std::string& path, const std::string& bytes, bool private_file,
                      std::string& error) {
    unique_any<PSECURITY_DESCRIPTOR, local_free> descriptor;
    // A null descriptor gives the file the folder's usual access rules; only a private file
    // replaces it. FALSE keeps child processes from inheriting the handle.
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, FALSE};
    if (private_file) {
        if (!owner_only_descriptor(descriptor)) {
            error = "cannot make an owner-only access list (" + last_error_text() + ")";
            return false;
        }
        attributes.lpSecurityDescriptor = descriptor.get();
    }
    // CREATE_NEW makes the existence test and the creation one step, so no other process can slip
    // a file in between. Share mode 0 keeps others from opening the file until it is closed.
    HANDLE raw = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        error = ::GetLastError() == ERROR_FILE_EXISTS
                    ? path + " already exists; not overwriting it"
                    : "cannot create " + path + " (" + last_error_text() + ")";
        return false;
    }
    unique_handle file(raw);
    DWORD written = 0;
    // The length is cut to 32 bits for the call, and the comparison with the full size catches
    // that: 4294967297 bytes would be passed as 1, written would be 1, and the result is an error
    // rather than a silently short file.
    if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) ||
        written != bytes.size()) {
        error = "cannot write " + path + " (" + last_error_text() + ")";
        return false;
    }
    return true;
}

#else

struct close_fd {
    int fd;
    ~close_fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool create_and_write(const std::string& path, const std::string& bytes, bool private_file,
                      std::string& error) {
    // O_EXCL: never overwrite, never follow a planted link; the mode is set
    // at creation, so the key is never readable by others, not even briefly.
    const close_fd file{
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file ? 0600 : 0644)};
    if (file.fd < 0) {
        error = errno == EEXIST ? path + " already exists; not overwriting it"
                                : "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // A umask can only take bits away: with 0277 the file would be created as 0400, and this sets
    // it back to 0600.
    if (private_file && ::fchmod(file.fd, 0600) != 0) {  // in case a umask was odd
        error = "cannot restrict " + path + ": " + std::strerror(errno);
        return false;
    }
    // write may take fewer bytes than offered, so done marks where the next call resumes. A call
    // interrupted by a signal is repeated; a return of 0 counts as a failure, since retrying it
    // could loop forever. Empty input skips the loop and leaves an empty file.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

#endif

// Fills its buffer from a file in 64 KiB pieces and moves a progress bar.
struct ProgressBuffer : std::streambuf {
    std::filebuf file;
    std::vector<char> piece = std::vector<char>(piece_size);
    Progress progress;

    // Ends the bar's line even when the reader stops before the end of the file.
    ~ProgressBuffer() override { progress_finish(progress); }

    int_type underflow() override {
        // The standard library calls this when the get area is used up. The old piece is
        // overwritten by the next one, so pointers into it do not survive a refill.
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        const std::streamsize n =
            file.sgetn(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (n <= 0) return traits_type::eof();
        progress_advance(progress, static_cast<std::size_t>(n));
        setg(piece.data(), piece.data(), piece.data() + n);
        // to_int_type keeps a 0xFF byte apart from the end-of-file value, which a plain char
        // conversion could confuse in binary data.
        return traits_type::to_int_type(*gptr());
    }
};

}  // namespace

bool write_new_file(const std::string& path, const std::string& bytes, bool private_file,
                    std::string& error) {
    if (!create_and_write(path, bytes, private_file, error)) return false;
    return true;
}

// Until the rename, path keeps its old content, so a failed write or a refusal by accept leaves it
// as it was and removes the temporary file. accept gets the temporary file's path once that file
// is closed, and puts its own reason in error.
bool replace_file(const std::string& path, const std::string& bytes, std::string& error,
                  const AcceptFile& accept) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Buffered bytes may reach the disk only at the close, so the stream is tested after it: a
        // full disk can show up here first.
        out.close();
        if (!out) {
            error = "cannot write " + temporary;
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (accept && !accept(temporary, error)) {
        std::remove(temporary.c_str());
        return false;
    }
    std::error_code failure;
    // The temporary file lies in the target's own folder, so the rename normally stays within one
    // file system and need not copy.
    std::filesystem::rename(temporary, path, failure);
    if (failure) {
        error = "cannot replace " + path + ": " + failure.message();
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

bool read_whole_file(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool path_exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// Gives -1 for a missing path, a folder or an error; callers must handle that before adding sizes
// up. progress_start takes it as an unknown total and draws nothing.
std::int64_t file_size(const std::string& path) {
    std::error_code failure;
    if (!std::filesystem::is_regular_file(path, failure)) return -1;
    const auto size = std::filesystem::file_size(path, failure);
    return failure ? -1 : static_cast<std::int64_t>(size);
}

Progress progress_start(const char* label, std::int64_t total, std::int64_t threshold) {
    Progress progress;
    progress.label = label;
    progress.total = total;
    progress.enabled = total > 0 && total >= threshold && stderr_is_terminal();
    return progress;
}

void progress_advance(Progress& progress, std::size_t bytes) {
    progress_set(progress, progress.done + static_cast<std::int64_t>(bytes));
}

// done is stored even when nothing is drawn, because progress_advance adds to it. With 3 MiB of 4
// MiB done, percent is 75 and 30 of the 40 cells are filled. An unchanged percent returns early,
// so small pieces do not flood the terminal, and a file that grew past its total stays at 100.
void progress_set(Progress& progress, std::int64_t done) {
    progress.done = done;
    if (!progress.enabled || progress.total <= 0) return;
    const int percent =
        static_cast<int>(std::min<std::int64_t>(100, progress.done * 100 / progress.total));
    if (percent == progress.shown) return;
    progress.shown = percent;
    constexpr int width = 40;
    const int filled = percent * width / 100;
    std::cerr << '\r' << progress.label << " [" << std::string(filled, '#')
              << std::string(width - filled, ' ') << "] " << percent << "% " << std::flush;
}

// A negative shown means no bar was drawn and no newline is owed. Clearing enabled makes a second
// call harmless.
void progress_finish(Progress& progress) {
    if (progress.enabled && progress.shown >= 0) std::cerr << '\n' << std::flush;
    progress.enabled = false;
}

bool stream_file(const std::string& path, const char* label,
                 const std::function<bool(const unsigned char*, std::size_t)>& on_piece,
                 std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    Progress progress = progress_start(label, file_size(path));
    std::vector<char> piece(piece_size);
    bool ok = true;
    // The last read usually falls short and puts the stream in a failed state, yet gcount still
    // holds its bytes, so they are handed over before the loop condition ends the work. An empty
    // file never reaches on_piece and succeeds. A false from on_piece stops the reading.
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
    if (!ok) error = "cannot process " + path;
    return ok;
}

bool open_progress_file(const std::string& path, const char* label, ProgressFile& file) {
    auto buffer = std::make_unique<ProgressBuffer>();
    if (buffer->file.open(path, std::ios::in | std::ios::binary) == nullptr) return false;
    buffer->progress = progress_start(label, file_size(path));
    // The stream keeps a bare pointer to the buffer. Moving the unique_ptr afterwards does not
    // move the object, so the pointer stays valid as long as file.buffer lives.
    file.stream = std::make_unique<std::istream>(buffer.get());
    file.buffer = std::move(buffer);
    return true;
}
