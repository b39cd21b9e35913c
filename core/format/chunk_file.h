// The chunk payload of a saved index ("TSCH", version 2 written, versions 1 and 2
// read) and the tombstone payload beside it.
//
// Encoder: one pass over the chunks collects the sorted dictionary of metadata
// field names and the exact output size, a second writes the bytes into one
// buffer reserved up front. Chunks that share a metadata map (the chunks of one
// document usually do) are encoded from one cached copy of its section.
//
// Decoder: trusts no count. Every read is bounds-checked before it happens, every
// string is checked to be UTF-8, and memory reserved from a count in the file is
// bounded by what the remaining bytes can hold, so a hostile payload fails with
// an `InvalidFormat` error instead of exhausting memory. Chunks are streamed into
// a sink as views into the payload; nothing is allocated per chunk except the
// metadata map of a chunk whose metadata bytes differ from its predecessor's.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t, std::uint32_t, std::uint64_t, std::int64_t
#include <optional>     // std::optional
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "core/base/coding.h"
#include "core/base/error.h"
#include "core/index/corpus_state.h"
#include "core/base/utf8.h"
#include "core/model/metadata.h"
#include "core/format/payload_sink.h"
#include "core/model/types.h"

namespace tessarin {

/// The version `encode_chunks` writes.
inline constexpr std::uint32_t chunk_file_version = 2;

/// @brief A bounds-checked cursor over a chunk payload. Every failure is an
/// `InvalidFormat` error; after a failure the offset is unspecified.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) noexcept : in_(bytes) {}

    std::size_t offset() const noexcept { return in_.offset(); }
    std::size_t remaining() const noexcept { return in_.remaining(); }

    /// The next `count` bytes: "chunk reader offset overflow" when the end offset
    /// does not fit a `std::size_t`, "chunk file ended unexpectedly" when it lies
    /// beyond the payload.
    Result<std::span<const std::uint8_t>> read_bytes(std::size_t count);
    Result<std::uint8_t> read_u8();
    Result<std::uint32_t> read_u32();
    Result<std::uint64_t> read_u64();
    Result<std::int64_t> read_i64();
    /// Every bit pattern as it is, NaN payloads included.
    Result<double> read_f64();
    /// One byte, 0 or 1; another value fails with "invalid boolean byte {value}".
    Result<bool> read_bool();
    /// A u32 length and that many bytes of UTF-8, as a view into the payload;
    /// ill-formed text fails with "invalid UTF-8 string in chunk file: {detail}".
    Result<std::string_view> read_string();
    /// Zigzag LEB128 of at most ten bytes; a tenth byte with its high bit set fails
    /// with "variable-length integer is too long", and only its lowest bit counts.
    Result<std::int64_t> read_varint();
    /// A version-1 metadata section (field names inline, fixed 8-byte integers), into `out`.
    Status read_metadata_v1(MetadataMap& out);
    /// A version-2 metadata section (field ids into `dictionary`, variable-length integers), into `out`.
    Status read_metadata_v2(std::span<const std::string_view> dictionary, MetadataMap& out);
    /// Succeeds only at the end of the payload: "chunk file has {remaining} trailing bytes".
    Status finish() const;

private:
    coding::BoundedReader in_;
};

/// The version-2 payload of the live corpus, chunks in offset order.
Result<std::vector<std::uint8_t>> encode_chunks(const CorpusState& corpus);
/// The same handed to `sink` in pieces as it is encoded. On failure the sink may
/// hold a prefix; the caller drops it.
Status encode_chunks(const CorpusState& corpus, PayloadSink& sink);
/// The version-2 payload of plain chunks, in the order given.
Result<std::vector<std::uint8_t>> encode_chunks(std::span<const StoredChunk> chunks);

/// One decoded chunk. Texts are views into the payload; the metadata map belongs to
/// the decoder and is valid during the `ChunkSink::add` call only.
struct DecodedChunk {
    std::uint64_t chunk_id;
    std::uint64_t generation;
    bool deleted;
    std::string_view document_id;
    std::string_view text;
    const MetadataMap& metadata;
    /// Chunks whose metadata sections are byte for byte the same get the same
    /// number (counting up from 0 as new sections appear): their maps are the same
    /// value and the sink may reuse what it made of the first. `unnumbered` for a
    /// section the decoder keeps no number for.
    std::size_t metadata_section;
    static constexpr std::size_t unnumbered = static_cast<std::size_t>(-1);
};

/// @brief Receives the chunks of a payload in order.
class ChunkSink {
public:
    virtual ~ChunkSink() = default;
    /// Called once before the first chunk with an upper bound on the chunk count that
    /// the payload's size backs (not the raw count from its header).
    virtual void reserve(std::size_t chunk_bound) = 0;
    virtual void add(const DecodedChunk& chunk) = 0;
};

/// Decodes a version-1 or version-2 payload into `sink`. On failure the sink may
/// have received a prefix of the chunks; the caller drops it.
Status decode_chunks(std::span<const std::uint8_t> payload, ChunkSink& sink);
/// Decodes a version-2 payload as a save writes it straight from its zstd frame
/// (`expected_size`: the recorded uncompressed size), a window at a time, so the
/// payload is never whole in memory. False, with the sink holding a prefix of the
/// chunks, when the payload is anything else or anything is off (a cut stream, a
/// size other than recorded, any decoding fault): the caller then drops the sink's
/// chunks and decompresses first, for the exact outcome. True only when every
/// chunk was decoded exactly as `decode_chunks` would from the same bytes.
bool decode_chunks_zstd(std::span<const std::uint8_t> compressed, std::uint64_t expected_size, ChunkSink& sink);
/// Decodes a payload into plain chunks.
Result<std::vector<StoredChunk>> decode_chunks(std::span<const std::uint8_t> payload);

/// One byte per chunk in offset order: 1 for a deleted chunk, 0 otherwise.
std::vector<std::uint8_t> tombstone_payload(const CorpusState& corpus);

}  // namespace tessarin
