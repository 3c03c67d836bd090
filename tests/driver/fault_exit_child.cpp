// Installs the updater's fault exit, then fails in the way its argument
// names; exits 0 when nothing failed.

#include <windows.h>

#include <cstring>
#include <stdexcept>

#include "driver/fault_exit.h"

int main(int argc, char** argv) {
    install_fault_exit();
    const char* what = argc > 1 ? argv[1] : "";
    if (std::strcmp(what, "access-violation") == 0) {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    } else if (std::strcmp(what, "delay-load") == 0) {
        // What the delay-load helper raises for a DLL that cannot be loaded.
        RaiseException(0xC06D007E, 0, 0, nullptr);
    } else if (std::strcmp(what, "uncaught-throw") == 0) {
        throw std::runtime_error("nobody catches this");
    }
    return 0;
}
