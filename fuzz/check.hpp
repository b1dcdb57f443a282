#pragma once
// A fuzz target's own check: a broken promise of the code under test ends
// the run like a sanitizer's report, and the driver keeps the input.

#include <cstdio>
#include <cstdlib>

#define VANTER_FUZZ_CHECK(condition, what)                                                         \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "fuzz: check failed at %s:%d: %s\n", __FILE__, __LINE__, what);   \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
