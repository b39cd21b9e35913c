// The names of everything in an index directory, and the paths built from them:
// the manifest that publishes a snapshot, the snapshots directory, the save lock,
// the temporary manifests a save writes before publishing, and the five data
// files, which lie in a snapshot directory (or, in the legacy layout of format
// version 1, at the top of the index directory). The one place these spellings
// live: the manifest, the save, the load and the file helpers all take them from
// here. Pure string work; nothing is touched on disk.
#pragma once

#include <cstdint>      // std::uint64_t
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace tessarin {

/// Joins two path parts with one '/'.
std::string join_path(std::string_view directory, std::string_view name);

namespace layout {

// At the top of an index directory.
inline constexpr std::string_view manifest_file = "manifest.json";
inline constexpr std::string_view snapshots_directory = ".snapshots";
inline constexpr std::string_view save_lock_file = ".save.lock";
/// A live directory's change log (core/format/change_log.h): the changes since
/// the published snapshot. A save's cleanup never touches it.
inline constexpr std::string_view change_log_file = "changes.log";
/// Where a checkpoint writes the fresh log before renaming it over the old one.
inline constexpr std::string_view temporary_change_log_file = "changes.log.tmp";

// In a snapshot directory.
inline constexpr std::string_view vectors_file = "vectors.vec";
inline constexpr std::string_view chunks_file = "chunks.bin";
inline constexpr std::string_view records_file = "records.bin";
inline constexpr std::string_view bm25_file = "bm25.bin";
inline constexpr std::string_view tombstones_file = "tombstones.bin";

/// One of the five data file names: in a snapshot directory the files of the
/// snapshot, at the top of an index directory the legacy layout's files.
bool is_data_file(std::string_view name) noexcept;

/// "manifest.{snapshot_id}.tmp": where a save writes the manifest before the rename publishes it.
std::string temporary_manifest_file(std::string_view snapshot_id);
/// Whether a save's cleanup takes the name for a temporary manifest: it starts
/// with "manifest." and ends with ".tmp" (compared as bytes).
bool is_temporary_manifest_file(std::string_view name) noexcept;

/// `{directory}/manifest.json`.
std::string manifest_path(std::string_view directory);
/// `{directory}/.snapshots`.
std::string snapshots_path(std::string_view directory);
/// `{directory}/.snapshots/{snapshot_id}`; the caller has checked the id is safe.
std::string snapshot_path(std::string_view directory, std::string_view snapshot_id);
/// `{directory}/.save.lock`.
std::string save_lock_path(std::string_view directory);
/// `{directory}/manifest.{snapshot_id}.tmp`.
std::string temporary_manifest_path(std::string_view directory, std::string_view snapshot_id);
/// `{directory}/changes.log`.
std::string change_log_path(std::string_view directory);
/// `{directory}/changes.log.tmp`.
std::string temporary_change_log_path(std::string_view directory);

}  // namespace layout

/// The six file sizes of a saved index (0 for a records or keyword file that does not exist).
struct IndexFileSizeReport {
    std::uint64_t manifest_bytes = 0;
    std::uint64_t vectors_bytes = 0;
    std::uint64_t chunks_bytes = 0;
    std::uint64_t records_bytes = 0;
    std::uint64_t bm25_bytes = 0;
    std::uint64_t tombstones_bytes = 0;
};

}  // namespace tessarin
