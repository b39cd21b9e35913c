// The x86 intrinsics, included once for every kernel file. GCC 12's "undefined
// register" helpers trip -Wuninitialized inside its own headers, so the warning is
// silenced for the include only.
#pragma once

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
