// The vectors file `vectors.vec`: the payload of an index's encoded rows, with no
// header of its own (the manifest records encoding, count and dimension). Row
// after row in the store's encoding, little-endian: f32 values, or binary16 or
// bfloat16 patterns; for I8ScalarQuantized every row's codes, then every row's
// f32 scale. On a little-endian host these are the bytes the store holds, so a
// save writes them and a load reads them in place, without a copy. The decoder
// trusts no count: overflow and a size mismatch are `InvalidFormat` errors, and
// `BinaryQuantized` (which has no store) is `UnsupportedEncoding`.
#pragma once

#include <array>    // std::array
#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint8_t, std::uint64_t
#include <span>     // std::span
#include <vector>   // std::vector

#include "core/base/error.h"
#include "core/model/types.h"
#include "core/vector/encoded_vector_store.h"

namespace tessarin {

/// The payload of the store, `store.estimated_payload_bytes()` long.
std::vector<std::uint8_t> encode_vectors(const EncodedVectorStore& store);

/// Decodes a vectors payload (no header: the caller supplies encoding, count and
/// dimension). Fails on overflow, `BinaryQuantized`, or a size mismatch.
Result<EncodedVectorStore> decode_vectors(VectorEncoding encoding, std::size_t vector_count, std::size_t dimension,
                                          std::span<const std::uint8_t> bytes);

/// The exact length of the payload of `vector_count` rows of `dimension`
/// elements, computed without allocating; the errors of `decode_vectors` but the
/// size check.
Result<std::size_t> vector_payload_size(VectorEncoding encoding, std::size_t vector_count, std::size_t dimension);

/// The largest vectors file: a file's length is a signed 64-bit count.
inline constexpr std::uint64_t max_vectors_file_bytes = (std::uint64_t{1} << 63) - 1;

/// Whether a vectors file could hold one row of `dimension` elements in `encoding`
/// (`InvalidFormat` naming the dimension if not). A manifest without rows would
/// otherwise declare any dimension, and an index that can never take a row load.
/// Encodings without a store pass: their own error comes with the decoding.
Status check_dimension_fits(VectorEncoding encoding, std::uint64_t dimension);

/// A store of `vector_count` rows whose bytes a reader then fills through
/// `mutable_vector_payload_parts`; the errors of `decode_vectors` but the size
/// check. It allocates them all: callers first hold `vector_payload_size` against
/// the data present.
Result<EncodedVectorStore> vectors_with_payload_room(VectorEncoding encoding, std::size_t vector_count,
                                                     std::size_t dimension);

/// The vectors payload as it lies in memory, in order, in one or two pieces
/// (codes, then scales): written or read in place, without a copy. Only on
/// little-endian hosts, where the stored bytes are the payload's.
std::array<std::span<const std::uint8_t>, 2> vector_payload_parts(const EncodedVectorStore& store) noexcept;
std::array<std::span<std::uint8_t>, 2> mutable_vector_payload_parts(EncodedVectorStore& store) noexcept;

}  // namespace tessarin
