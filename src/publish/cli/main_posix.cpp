// The Linux entry: arguments and output are the bytes as they are (UTF-8).
#include <exception>
#include <iostream>

#include "publish/cli/publish.h"

int main(int argc, char** argv) {
    try {
        return run_publish(Arguments(argv + 1, argv + argc), std::cout, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "updater-publish: " << e.what() << "\n";
        return exit_failure;
    }
}
