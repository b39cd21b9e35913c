// The change log of a live index directory: the changes made since the snapshot
// it names, appended one record per call so that reopening the directory replays
// them onto that snapshot. Little-endian throughout (docs/change-log.md):
//
//   header:  "TSNLOG01"  u32 snapshot id length, the id  u64 next chunk id
//            u32 CRC-32C of everything before it
//   record:  u32 payload length  u64 sequence number (1, 2, ...)
//            u32 CRC-32C of the payload  u32 CRC-32C of the 16 bytes before it,
//                both seeded with the CRC-32C of the snapshot id, so that a record
//                of another snapshot's log fails them
//            payload: u8 kind, then the change
//
// An upsert records its documents' ids, contents, metadata and chunk texts (zstd
// compressed together) and the rows the index stored for them, so that a replay
// stores the same rows bit for bit without the original embeddings.
//
// Reading tells a torn tail (an append a crash cut short: bytes too short for a
// frame, a frame running past the end, a last frame whose checksum fails, or only
// zero bytes) from damage anywhere else, which is `CorruptIndex` naming the offset.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t, std::uint32_t, std::uint64_t
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::pair
#include <variant>      // std::variant
#include <vector>       // std::vector

#include "core/base/error.h"
#include "core/index/exact_index.h"
#include "core/model/metadata.h"
#include "core/vector/encoded_vector_store.h"

namespace tessarin {

inline constexpr std::string_view change_log_magic = "TSNLOG01";
/// The bytes before a record's payload: length, sequence number, two checksums.
inline constexpr std::size_t change_record_frame_bytes = 20;

struct ChangeLogHeader {
    std::string snapshot_id;
    /// The chunk id counter when the snapshot was taken (the load's own is lower
    /// after a compaction dropped the newest chunks).
    std::uint64_t next_chunk_id = 0;
};

std::vector<std::uint8_t> encode_change_log_header(const ChangeLogHeader& header);

/// One document of a logged upsert, owning what it holds.
struct LoggedChunk {
    std::string text;
    MetadataMap metadata;
};
struct LoggedDocument {
    std::string id;
    std::string content;
    MetadataMap metadata;
    std::vector<LoggedChunk> chunks;
};

/// The changes a record can hold.
struct UpsertChange {
    std::vector<LoggedDocument> documents;
    EncodedVectorStore rows{EncodedVectorStore::Variant{}};  ///< one row per chunk, in order
};
struct DeleteChange {
    std::vector<std::string> document_ids;
};
struct UpdateMetadataChange {
    std::string document_id;
    MetadataMap metadata;
};
struct CompactChange {};
using Change = std::variant<UpsertChange, DeleteChange, UpdateMetadataChange, CompactChange>;

// Record payloads, as `ChangeRecordWriter` puts them after the frame.
std::vector<std::uint8_t> encode_upsert_change(std::span<const DocumentSource> documents,
                                               const EncodedVectorStore& rows);
std::vector<std::uint8_t> encode_delete_change(std::span<const std::string_view> document_ids);
std::vector<std::uint8_t> encode_update_metadata_change(std::string_view document_id, const MetadataMap& metadata);
std::vector<std::uint8_t> encode_compact_change();

/// @brief Builds framed records in one buffer kept from call to call, so that
/// logging a change touches no fresh memory (which costs more than the encoding
/// on some hosts) and compresses with one zstd context.
class ChangeRecordWriter {
public:
    ChangeRecordWriter();
    ~ChangeRecordWriter();
    ChangeRecordWriter(ChangeRecordWriter&& other) noexcept;
    ChangeRecordWriter& operator=(ChangeRecordWriter&&) = delete;
    ChangeRecordWriter(const ChangeRecordWriter&) = delete;

    // Each gives record `sequence` of the log of `snapshot_id`, framed; the view
    // holds until the next call.
    std::span<const std::uint8_t> upsert(std::span<const DocumentSource> documents, const EncodedVectorStore& rows,
                                         std::uint64_t sequence, std::string_view snapshot_id);
    // The same upsert in three steps, so that its texts compress in parts on
    // several threads: `begin_upsert` lays the texts out and says into how many
    // parts (at most `max_parts`) they are cut, `compress_part` compresses one
    // (parts may run at the same time, each once), `finish_upsert` builds the record.
    std::size_t begin_upsert(std::span<const DocumentSource> documents, std::size_t max_parts);
    void compress_part(std::size_t part);
    std::span<const std::uint8_t> finish_upsert(const EncodedVectorStore& rows, std::uint64_t sequence,
                                                std::string_view snapshot_id);
    std::span<const std::uint8_t> delete_documents(std::span<const std::string_view> document_ids,
                                                   std::uint64_t sequence, std::string_view snapshot_id);
    std::span<const std::uint8_t> update_metadata(std::string_view document_id, const MetadataMap& metadata,
                                                  std::uint64_t sequence, std::string_view snapshot_id);
    std::span<const std::uint8_t> compact(std::uint64_t sequence, std::string_view snapshot_id);

private:
    std::span<const std::uint8_t> framed(std::uint64_t sequence, std::string_view snapshot_id);
    struct Part {
        std::vector<std::uint8_t> compressed;
        std::size_t begin = 0, end = 0;  // in `texts_`
        void* context = nullptr;         // ZSTD_CCtx, made when first needed
    };
    std::vector<std::uint8_t> record_;
    std::vector<std::uint8_t> texts_;
    std::size_t chunk_count_ = 0;
    std::vector<Part> parts_;
    std::size_t part_count_ = 0;
};

/// The payload framed as record `sequence` of the log of `snapshot_id`.
std::vector<std::uint8_t> frame_change_record(std::span<const std::uint8_t> payload, std::uint64_t sequence,
                                              std::string_view snapshot_id);

/// A log as read: its header, the payloads of its whole records in order (views
/// into the bytes read), and where its whole records end.
struct ChangeLogContents {
    ChangeLogHeader header;
    std::vector<std::span<const std::uint8_t>> payloads;
    std::vector<std::uint64_t> offsets;  ///< where each record's frame starts
    /// The length of the header and the whole records: a torn tail starts here.
    std::uint64_t valid_bytes = 0;
    /// Whether bytes of a torn append follow `valid_bytes`.
    bool torn_tail = false;
};

/// The header at the start of `bytes` and its length in bytes; the errors of
/// `read_change_log` for a header.
Result<std::pair<ChangeLogHeader, std::size_t>> read_change_log_header(std::span<const std::uint8_t> bytes,
                                                                       std::string_view path);
/// Reads a whole log file's bytes. A header shorter than its frame or without the
/// magic is `CorruptIndex` (the file is not a change log); see the top of this file.
Result<ChangeLogContents> read_change_log(std::span<const std::uint8_t> bytes, std::string_view path);

/// Decodes one record payload for an index of this encoding and dimension;
/// `offset` names the record in errors.
Result<Change> decode_change(std::span<const std::uint8_t> payload, VectorEncoding encoding, std::size_t dimension,
                             std::string_view path, std::uint64_t offset);

}  // namespace tessarin
