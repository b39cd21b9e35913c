// The manifest of a saved index directory: which snapshot is current, how each
// data file is encoded, its exact size and its SHA-256 digest. This unit is pure
// text in, text out: it writes the pretty-printed `manifest.json` text, reads it
// back (any member order, unknown members ignored, repeats refused), checks a
// manifest's consistency before any data file is opened, and computes where its
// data files lie. Reading and writing the file itself belongs to the save and
// load code.
#pragma once

#include <cstdint>      // std::uint8_t, std::uint32_t, std::uint64_t
#include <filesystem>   // std::filesystem::path
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/model/types.h"

namespace tessarin {

/// How a data file holds its payload; the names are the persisted spellings.
enum class FileCompression : std::uint8_t {
    None = 0,  ///< "none": the payload unchanged
    Zstd = 1,  ///< "zstd": one zstd frame of the payload
};

std::string_view file_compression_name(FileCompression compression) noexcept;

/// The digest algorithm of `PersistedChecksums`; "sha256" is the only one.
enum class ChecksumAlgorithm : std::uint8_t { Sha256 = 0 };

std::string_view checksum_algorithm_name(ChecksumAlgorithm algorithm) noexcept;

/// The corpus id of plain indexes: "default".
std::string_view default_corpus_id() noexcept;

/// True for a non-empty id made only of ASCII letters, ASCII digits and '-': the
/// only names a snapshot directory may have, so that joining one to a path can
/// never leave `.snapshots`.
bool is_safe_snapshot_id(std::string_view id) noexcept;

/// @brief Digests of a snapshot's data files, each 64 lowercase hex characters.
struct PersistedChecksums {
    ChecksumAlgorithm algorithm = ChecksumAlgorithm::Sha256;
    std::string vectors;
    std::string chunks;  ///< of the file as stored (compressed bytes)
    std::optional<std::string> records;  ///< absent when there is no records file
    std::optional<std::string> bm25;     ///< absent when there is no keyword file
    std::string tombstones;

    /// Required digests present, every present digest well-formed, and no digest
    /// for a file the manifest says is absent; `InvalidFormat` on the first failure.
    Status validate(bool has_bm25, bool has_records) const;

    bool operator==(const PersistedChecksums&) const = default;
};

/// @brief The content of `manifest.json`. Defaults are those a reader applies to
/// members the text does not hold.
struct PersistedManifest {
    std::uint32_t format_version = 4;
    std::optional<std::string> snapshot_id;  ///< absent: legacy layout (version 1)
    std::string created_with = "tessarin";
    std::string corpus_id = std::string(default_corpus_id());
    std::uint64_t generation = 0;
    std::uint64_t dimension = 0;
    VectorMetric metric = VectorMetric::Cosine;
    std::uint64_t vector_count = 0;        ///< stored chunks, deleted ones included
    std::uint64_t active_chunk_count = 0;  ///< chunks not deleted
    RetrievalMode retrieval_mode = RetrievalMode::Hybrid;
    bool has_bm25 = false;
    bool has_records = false;
    VectorEncoding vector_encoding = VectorEncoding::F32;
    std::uint64_t vector_bytes = 0;
    std::uint64_t chunk_bytes = 0;
    std::uint64_t chunk_uncompressed_bytes = 0;  ///< 0: not recorded
    FileCompression chunk_compression = FileCompression::None;
    std::uint64_t records_bytes = 0;
    std::uint64_t records_uncompressed_bytes = 0;  ///< 0: not recorded
    FileCompression records_compression = FileCompression::None;
    std::uint64_t bm25_bytes = 0;
    std::uint64_t bm25_uncompressed_bytes = 0;  ///< 0: not recorded
    FileCompression bm25_compression = FileCompression::None;
    std::uint64_t tombstone_bytes = 0;
    std::optional<PersistedChecksums> checksums;
    std::string normalization = "none";  ///< "unit_l2" for cosine; read, never interpreted

    /// Version, snapshot id, creator, keyword and record file claims, then the
    /// checksums, in that order; `InvalidFormat` on the first failure.
    Status validate() const;

    /// Where the data files lie: `index_dir` itself for a legacy manifest (no
    /// snapshot id), else `index_dir/.snapshots/{snapshot_id}` when the id is safe
    /// (see `is_safe_snapshot_id`); otherwise `InvalidFormat` "snapshot_id contains
    /// unsafe path characters". A pure path computation: nothing is touched on disk.
    Result<std::filesystem::path> data_directory(const std::filesystem::path& index_dir) const;

    bool operator==(const PersistedManifest&) const = default;
};

/// The pretty-printed manifest text: members in their fixed order, one per line,
/// two spaces of indentation (four inside `checksums`), no newline at the end.
/// Optional members that are absent are left out. Cannot fail: a manifest holds no
/// value that JSON cannot express.
std::string manifest_json(const PersistedManifest& manifest);

/// Reads a manifest written by `manifest_json` or by an older save: members in any
/// order, unknown ones ignored, a repeated known member refused; the JSON reader's
/// error with its line and column on failure. The result is not validated.
Result<PersistedManifest, json::Error> parse_manifest(std::string_view text);

/// The error a load reports for a manifest text that does not parse:
/// `InvalidFormat` "could not parse '{path}': {reason}".
TessarinError manifest_parse_error(std::string_view path, const json::Error& error);

/// `parse_manifest`, with a failure turned into `manifest_parse_error(path, ...)`.
Result<PersistedManifest> parse_manifest(std::string_view text, std::string_view path);

}  // namespace tessarin
