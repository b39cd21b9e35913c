// What every fuzz target shares: a finding is reported by aborting, which
// libFuzzer records with the input that caused it.
#pragma once

#include <cstdio>   // std::fprintf
#include <cstdlib>  // std::abort

#define FUZZ_CHECK(condition, ...)                                             \
    do {                                                                       \
        if (!(condition)) {                                                    \
            std::fprintf(stderr, "fuzz check failed: %s: ", #condition);       \
            std::fprintf(stderr, __VA_ARGS__);                                 \
            std::fprintf(stderr, "\n");                                        \
            std::abort();                                                      \
        }                                                                      \
    } while (false)
