// Loads each DLL named on the command line the way a program that does not
// restrict its search would (LoadLibraryW by name: the program's own folder
// first). Exit code: how many could not be loaded.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    int failed = 0;
    for (int i = 1; i < argc; ++i)
        if (!LoadLibraryW(argv[i])) ++failed;
    return failed;
}
