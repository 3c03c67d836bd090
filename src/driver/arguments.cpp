#include "driver/arguments.h"

std::string forwarded_arguments(int argc, const char* const* argv) {
    std::string joined;
    for (int i = 1; i < argc; ++i) {
        joined += ' ';
        joined += quoted_argument(argv[i]);
    }
    return joined;
}
