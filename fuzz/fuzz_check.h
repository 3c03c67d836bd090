#pragma once

#include <cstdio>
#include <cstdlib>

// A broken property is a crash to libFuzzer, which then keeps the input.
// Unlike assert, it stays on in every build type.
#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (false)
