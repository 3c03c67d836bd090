// Standard output and error of the Windows tool: UTF-16 to a console, the
// UTF-8 bytes to anything else (see console_text.h).
#include <windows.h>

#include <string>

#include "publish/cli/console_text.h"
#include "utf8.h"

namespace {

HandleType handle_type(HANDLE handle) {
    switch (::GetFileType(handle)) {
        case FILE_TYPE_DISK:
            return HandleType::disk;
        case FILE_TYPE_CHAR:
            return HandleType::character;
        case FILE_TYPE_PIPE:
            return HandleType::pipe;
        default:
            return HandleType::unknown;
    }
}

// Collects what the stream writes and hands it on at each flush (std::cerr
// flushes after every output, std::cout at std::flush and at the end). A
// character cut between two flushes waits for its rest before it reaches a
// console.
class StandardStreamBuffer : public std::streambuf {
public:
    explicit StandardStreamBuffer(HANDLE handle) : handle_(handle) {
        DWORD mode = 0;
        kind_ = stream_kind(handle_type(handle), ::GetConsoleMode(handle, &mode) != 0);
    }
    ~StandardStreamBuffer() override {
        write_out(pending_.size());  // an unfinished character goes out as U+FFFD
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        pending_.push_back(traits_type::to_char_type(c));
        if (pending_.size() >= flush_size) sync();
        return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        pending_.append(text, static_cast<std::size_t>(count));
        if (pending_.size() >= flush_size) sync();
        return count;
    }
    int sync() override {
        const std::size_t ready =
            kind_ == StreamKind::console ? complete_utf8_prefix(pending_) : pending_.size();
        return write_out(ready) ? 0 : -1;
    }

private:
    static constexpr std::size_t flush_size = 4096;

    // Writes the first count bytes of pending_ and drops them.
    bool write_out(std::size_t count) {
        if (count == 0) return true;
        const bool written = kind_ == StreamKind::console
                                 ? write_console(to_wide(pending_.substr(0, count)))
                                 : write_bytes(pending_.data(), count);
        pending_.erase(0, count);
        return written;
    }

    bool write_console(const std::wstring& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            // Older consoles refuse very large writes; never split a surrogate pair.
            std::size_t piece = std::min<std::size_t>(text.size() - done, 8192);
            if (piece < text.size() - done && text[done + piece - 1] >= 0xD800 &&
                text[done + piece - 1] <= 0xDBFF) {
                --piece;
            }
            DWORD written = 0;
            if (!::WriteConsoleW(handle_, text.data() + done, static_cast<DWORD>(piece), &written,
                                 nullptr) ||
                written == 0) {
                return false;
            }
            done += written;
        }
        return true;
    }

    bool write_bytes(const char* data, std::size_t count) {
        std::size_t done = 0;
        while (done < count) {
            DWORD written = 0;
            if (!::WriteFile(handle_, data + done, static_cast<DWORD>(count - done), &written,
                             nullptr) ||
                written == 0) {
                return false;
            }
            done += written;
        }
        return true;
    }

    HANDLE handle_;
    StreamKind kind_ = StreamKind::bytes;
    std::string pending_;
};

}  // namespace

std::unique_ptr<std::streambuf> standard_stream_buffer(StandardStream which) {
    return std::make_unique<StandardStreamBuffer>(
        ::GetStdHandle(which == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE));
}
