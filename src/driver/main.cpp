#include <string>
#include <vector>

#include "driver/dll_search.h"
#include "driver/run_flow.h"
#include "utf8.h"

// Entered through the wide argument vector (-municode), so that arguments the
// ANSI code page cannot spell arrive whole; the program works in UTF-8.
int wmain(int argc, wchar_t** argv) {
    restrict_dll_search();
    std::vector<std::string> arguments;
    std::vector<const char*> pointers;
    for (int i = 0; i < argc; ++i) arguments.push_back(to_utf8(argv[i]));
    for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
    return run_updater(argc, pointers.data());
}
