// Small stores for the tests of the vector rows and of the vectors file: every
// encoding a store has, and a store of given rows pushed one by one.
#pragma once

#include <bit>      // std::bit_cast
#include <cstdint>  // std::uint32_t
#include <limits>   // std::numeric_limits
#include <vector>   // std::vector

#include "core/vector/encoded_vector_store.h"

namespace tessarin::testing {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr VectorEncoding kStoreEncodings[] = {VectorEncoding::F32, VectorEncoding::F16, VectorEncoding::BF16,
                                              VectorEncoding::I8ScalarQuantized};

inline EncodedVectorStore store_of(VectorEncoding encoding, const std::vector<std::vector<float>>& rows) {
    EncodedVectorStore store = EncodedVectorStore::create(encoding).value();
    for (const auto& row : rows) store.push(row);
    return store;
}

inline std::uint32_t bits_of(float f) {
    return std::bit_cast<std::uint32_t>(f);
}

}  // namespace tessarin::testing
