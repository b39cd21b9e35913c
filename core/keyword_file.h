// The keyword file `bm25.bin`: the BM25 index as one little-endian payload
// ("TSBM", version 1). Everything in it is sorted, so equal indexes encode to
// identical bytes whatever the order their chunks were added in. The persisted
// form's own codec is declared on `PersistedBm25Index` (core/bm25.h); the two
// functions here go between a live index and the payload.
#pragma once

#include <cstdint>  // std::uint8_t
#include <span>     // std::span
#include <vector>   // std::vector

#include "core/bm25.h"
#include "core/error.h"

namespace tessarin {

/// The payload of a live index: the bytes of `index.to_persisted().to_payload_bytes()`.
Result<std::vector<std::uint8_t>> bm25_payload(const Bm25Index& index);
/// The index a payload describes, with `config`: decoded, validated, built.
Result<Bm25Index> bm25_from_payload(Bm25Config config, std::span<const std::uint8_t> bytes);

}  // namespace tessarin
