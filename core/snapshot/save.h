// Saving an index into a directory so that a reader always finds either the
// previous complete snapshot or the new one, never a mixture: every data file goes
// into a fresh snapshot directory, is flushed to stable storage and read back
// against its digest, and only then does the rename of the manifest publish it.
// An advisory lock file keeps two saves out of one directory; old snapshots,
// legacy top-level files and stray temporary manifests are removed after
// publishing, and a save that fails before publishing removes what it wrote. The
// index is only read.
#pragma once

#include <functional>  // std::function
#include <string>  // std::string

#include "core/base/error.h"
#include "core/format/layout.h"

namespace tessarin {

class ExactVectorIndex;

struct SaveOptions {
    /// Writes the keyword file when the index holds keyword state.
    bool include_bm25 = true;
};

/// Saves and returns the sizes of the published files.
Result<IndexFileSizeReport> save_to_dir_with_options(const ExactVectorIndex& index, const std::string& directory,
                                                     const SaveOptions& options);

class SaveLock;

/// What a save published.
struct SavedSnapshot {
    IndexFileSizeReport report;
    std::string snapshot_id;
};

/// Called with the new snapshot's id once its files are durable, before the
/// manifest names it; its failure fails the save unpublished.
using BeforePublish = std::function<Status(const std::string& snapshot_id)>;

/// The same save; with `held_lock` (the directory's save lock, which the caller
/// holds: a live directory keeps it while open) it does not take the lock itself,
/// and `before_publish`, when set, runs just before the manifest is written.
Result<SavedSnapshot> save_snapshot(const ExactVectorIndex& index, const std::string& directory,
                                    const SaveOptions& options, const SaveLock* held_lock,
                                    const BeforePublish& before_publish);

// Cleanup after publishing; each ignores every error.
void cleanup_unreferenced_snapshots(const std::string& snapshots_directory, const std::string& keep);
void cleanup_legacy_files(const std::string& directory);
void cleanup_temporary_manifests(const std::string& directory);

}  // namespace tessarin
