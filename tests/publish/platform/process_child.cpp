// The program process_test runs: says what it was given, then ends as told.
//   process_child exit N          prints each argument on its own line, exits with N
//   process_child env NAME        prints the variable's value (or "<unset>")
//   process_child cwd MARKER      prints whether MARKER exists in its working directory
//   process_child noise BYTES     writes BYTES bytes to each stream, interleaved
//   process_child sleep           never ends on its own

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>

// The variable as UTF-8: the narrow getenv gives the ANSI code page.
std::string variable(const char* name) {
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    const wchar_t* value = _wgetenv(wide_name.c_str());
    if (value == nullptr) return "<unset>";
    char buffer[1024] = {};
    WideCharToMultiByte(CP_UTF8, 0, value, -1, buffer, sizeof buffer - 1, nullptr, nullptr);
    return buffer;
}
#else
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "<unset>" : value;
}
#endif

int main(int argc, char** argv) {
    if (argc < 3) return 100;
    const std::string what = argv[1];
    if (what == "exit") {
        for (int i = 1; i < argc; ++i) std::printf("%s\n", argv[i]);
        std::fprintf(stderr, "to stderr\n");
        return std::atoi(argv[2]);
    }
    if (what == "env") {
        std::printf("%s", variable(argv[2]).c_str());
        return 0;
    }
    if (what == "cwd") {
        std::FILE* file = std::fopen(argv[2], "rb");
        std::printf("%s", file != nullptr ? "found" : "missing");
        if (file != nullptr) std::fclose(file);
        return 0;
    }
    if (what == "noise") {
        const long total = std::atol(argv[2]);
        for (long i = 0; i < total; ++i) {
            std::fputc('o', stdout);
            std::fputc('e', stderr);
        }
        return 0;
    }
    if (what == "sleep") {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return 100;
}
