// The keyword file `bm25.bin`: the BM25 index as one little-endian payload
// ("TSBM", version 1). Everything in it is sorted, so equal indexes encode to
// identical bytes whatever the order their chunks were added in. The persisted
// form's own codec is declared on `PersistedBm25Index` (core/keyword/bm25.h); the two
// functions here go between a live index and the payload.
#pragma once

#include <cstdint>  // std::uint8_t
#include <optional> // std::optional
#include <span>     // std::span
#include <vector>   // std::vector

#include "core/keyword/bm25.h"
#include "core/base/error.h"
#include "core/format/payload_sink.h"

namespace tessarin {

/// The payload of a live index: the bytes (and errors) of
/// `index.to_persisted().to_payload_bytes()`, written straight from the postings.
Result<std::vector<std::uint8_t>> bm25_payload(const Bm25Index& index);
/// The same handed to `sink` in pieces as it is encoded; every check runs before
/// the first byte reaches the sink.
Status bm25_payload(const Bm25Index& index, PayloadSink& sink);

/// A decoded keyword file: the index, and the chunk ids the file lists as active
/// and with a length, each ascending (what the load checks against the chunks).
struct DecodedKeywordFile {
    Bm25Index index;
    std::vector<std::uint64_t> active_chunks;
    std::vector<std::uint64_t> length_chunks;
};
/// The index a payload describes, with `config`: the errors, and the index, of
/// `from_payload_bytes` then `from_persisted`. Payloads as saves write them (every
/// list strictly ascending) are built straight into the index; any other valid
/// payload goes through the ordered form.
Result<DecodedKeywordFile> decode_keyword_file(Bm25Config config, std::span<const std::uint8_t> bytes);
/// The same for a keyword file stored as zstd, decoded while it is decompressed so
/// that the whole payload is never in memory: the outcome when the file is one a
/// save writes (one frame of a payload with every list strictly ascending, as long
/// as `expected_size` when that is not 0); nothing otherwise, and the caller then
/// decompresses it whole and calls `decode_keyword_file` for the exact outcome.
std::optional<Result<DecodedKeywordFile>> decode_keyword_file_zstd(Bm25Config config,
                                                                   std::span<const std::uint8_t> compressed,
                                                                   std::uint64_t expected_size);
/// `decode_keyword_file`, the index alone.
Result<Bm25Index> bm25_from_payload(Bm25Config config, std::span<const std::uint8_t> bytes);

}  // namespace tessarin
