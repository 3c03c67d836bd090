#include <exception>
#include <iostream>

#include "publish/publish.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    // Documents and signatures go out byte for byte, without \r\n.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    try {
        return run_publish(Arguments(argv + 1, argv + argc), std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "updater-publish: " << e.what() << "\n";
        return exit_failure;
    }
}
