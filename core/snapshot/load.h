// Loading and verifying a saved index directory. A load believes only what it can
// check: the manifest passes its validation, every data file has the size and
// SHA-256 digest the manifest records, every payload decodes, and the decoded
// parts agree with each other and with the manifest before an index is handed
// out. Each file is read once: its digest is checked on the very bytes that are
// then decoded, so a file changing underneath cannot slip past the check. Loads
// take no lock and never write.
#pragma once

#include <cstdint>  // std::uint64_t
#include <string>   // std::string

#include "core/base/error.h"
#include "core/format/layout.h"
#include "core/format/manifest.h"
#include "core/index/exact_index.h"

namespace tessarin {

/// A saved index directory, loaded and checked completely; the only way a saved
/// index comes back.
Result<ExactVectorIndex> load_index(const std::string& directory);

/// No manifest is this long: a larger one is refused before it is read into memory.
inline constexpr std::uint64_t max_manifest_bytes = std::uint64_t{16} << 20;

/// Reads and parses a manifest ("read"; "could not parse '{path}': {reason}"). A
/// file beyond `max_manifest_bytes` fails to read with the system's "File too large".
Result<PersistedManifest> read_json_file(const std::string& path);

/// Each data file's size on disk against the manifest.
Status validate_snapshot_file_sizes(const PersistedManifest& manifest, const std::string& data_directory);
/// Each data file's SHA-256 against the manifest (when it has digests), read from disk.
Status validate_snapshot_checksums(const PersistedManifest& manifest, const std::string& data_directory);

/// The sizes of the published snapshot's files (manifest read, validated and located as a load does).
Result<IndexFileSizeReport> persisted_file_sizes(const std::string& directory);

}  // namespace tessarin
