#pragma once

// How the publisher's tool writes its standard output and error on Windows:
// a console gets the text as UTF-16 through WriteConsoleW (a console shows
// UTF-8 bytes in its own code page, so "用户" would turn into other
// characters); a pipe or a file gets the UTF-8 bytes unchanged, as a script
// or a redirect expects them. The decisions are values, tested on every
// build; the buffer that acts on them exists in the Windows build only.

#include <memory>
#include <streambuf>
#include <string_view>

// What GetFileType says a standard handle is.
enum class HandleType { disk, character, pipe, unknown };

enum class StreamKind {
    console,  // UTF-16 through WriteConsoleW
    bytes,    // the UTF-8 bytes through WriteFile
};

// A console is a character device that answers GetConsoleMode; NUL and a
// serial port are character devices that do not.
[[nodiscard]] StreamKind stream_kind(HandleType type, bool answers_console_mode);

// The length of the longest prefix of text that does not end inside a UTF-8
// sequence: the bytes after it are the start of a character whose rest has
// not been written yet. Invalid bytes count as complete (they turn into
// U+FFFD when converted).
[[nodiscard]] std::size_t complete_utf8_prefix(std::string_view text);

enum class StandardStream { output, error };

// A buffer over the standard output or error of the process that writes as
// stream_kind decides for its handle (Windows builds only).
std::unique_ptr<std::streambuf> standard_stream_buffer(StandardStream which);
