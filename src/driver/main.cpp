#include <windows.h>

#include <string>
#include <vector>

#include "driver/dll_search.h"
#include "driver/fault_exit.h"
#include "driver/run_flow.h"
#include "utf8.h"

// Entered through the wide argument vector (-municode), so that arguments the
// ANSI code page cannot spell arrive whole; the program works in UTF-8.
int wmain(int argc, wchar_t** argv) {
    // First: no path on a drive without media and no fault raises a system
    // box (the started programs do not inherit this mode).
    (void)SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    restrict_dll_search();
    install_fault_exit();
    std::vector<std::string> arguments;
    std::vector<const char*> pointers;
    for (int i = 0; i < argc; ++i) arguments.push_back(to_utf8(argv[i]));
    for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
    return run_updater(argc, pointers.data());
}
