// The Windows entry: wmain takes the arguments in UTF-16, whatever the ANSI
// code page, and turns them into the UTF-8 the rest of the tool (and the
// updater's settings and file code) works in. Output goes through buffers
// that give a console UTF-16 and a pipe or a file the UTF-8 bytes, byte for
// byte (documents and signatures without \r\n).
#include <exception>
#include <iostream>

#include "publish/cli/console_text.h"
#include "publish/cli/publish.h"
#include "utf8.h"

namespace {

// Points a standard stream at a buffer for as long as it lives; the stream
// gets its own buffer back before the new one goes.
struct StreamRedirect {
    StreamRedirect(std::ostream& stream, std::unique_ptr<std::streambuf> buffer)
        : stream(stream), buffer(std::move(buffer)), previous(stream.rdbuf(this->buffer.get())) {}
    ~StreamRedirect() {
        stream.flush();
        stream.rdbuf(previous);
    }
    StreamRedirect(const StreamRedirect&) = delete;
    StreamRedirect& operator=(const StreamRedirect&) = delete;

    std::ostream& stream;
    std::unique_ptr<std::streambuf> buffer;
    std::streambuf* previous;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // std::cout and std::cerr themselves, since the progress bar writes there too.
    const StreamRedirect out(std::cout, standard_stream_buffer(StandardStream::output));
    const StreamRedirect err(std::cerr, standard_stream_buffer(StandardStream::error));
    try {
        Arguments args;
        for (int i = 1; i < argc; ++i) args.push_back(to_utf8(argv[i]));
        return run_publish(args, std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "updater-publish: " << e.what() << "\n";
        return exit_failure;
    }
}
