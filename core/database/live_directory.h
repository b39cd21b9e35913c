// A live index directory: a saved index that stays open for changes, each written
// to the change log beside the snapshot (core/format/change_log.h) before it is
// applied, so that reopening the directory after a crash brings back every change
// that was acknowledged. A checkpoint saves a snapshot by the ordinary save and
// starts an empty log that names it; the directory stays loadable by every reader
// of saved indexes, which see the last checkpoint.
//
// The directory's save lock is held from `open` to `close`: a save from anywhere
// else (another process, or a plain save in this one) is refused meanwhile.
//
// Failure: a change its checks refuse is neither logged nor applied; a change
// whose log write fails is not applied; a checkpoint that fails leaves the
// previous snapshot and its log in force.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <span>         // std::span
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "core/base/error.h"
#include "core/format/change_log.h"
#include "core/index/exact_index.h"
#include "core/model/filter.h"
#include "core/snapshot/files.h"
#include "core/snapshot/save.h"

namespace tessarin {

/// How far an acknowledged change has gone when its call returns.
enum class Durability : std::uint8_t {
    Sync,   ///< its log record is on stable storage (one data flush per call)
    Flush,  ///< its log record is written: it survives the process, not the machine
    Off,    ///< not logged: durable at the next checkpoint (`close` makes one)
};

struct LiveOptions {
    Durability durability = Durability::Sync;
    /// After a change, a checkpoint runs by itself once the log is larger than
    /// this fraction of the snapshot's files and at least `checkpoint_min_bytes`.
    double checkpoint_fraction = 0.5;
    std::uint64_t checkpoint_min_bytes = std::uint64_t{64} << 20;
};

/// Whether `directory` holds a change log with at least one record for its
/// published snapshot: changes a plain load would not see.
Result<bool> has_pending_changes(const std::string& directory);

/// @brief The log and lock of one open live directory. The index it logs for is
/// the caller's, passed to every call; the caller gives changes exclusive access.
class LiveDirectory {
public:
    struct Opened;
    /// Opens `directory`: an index saved there is loaded and its log replayed
    /// (then `config` is not used: the caller compares settings); a directory
    /// without a manifest (missing or empty) gets a new index made from `config`,
    /// which is required then, saved at once.
    static Result<Opened> open(const std::string& directory, const std::optional<IndexConfig>& config,
                               const LiveOptions& options);

    LiveDirectory(LiveDirectory&&) noexcept;
    LiveDirectory& operator=(LiveDirectory&&) = delete;
    ~LiveDirectory();

    /// `upsert_documents`: the documents before the first one its checks refuse
    /// are logged and upserted, then that document's error is returned.
    Result<std::vector<std::vector<std::uint64_t>>> upsert_documents(ExactVectorIndex& index,
                                                                     std::span<const DocumentSource> documents);
    Result<std::size_t> delete_documents(ExactVectorIndex& index, std::span<const std::string_view> ids);
    Result<std::size_t> delete_documents_where(ExactVectorIndex& index, const Filter& filter);
    Result<bool> update_document_metadata(ExactVectorIndex& index, std::string_view id, const MetadataMap& metadata);
    Result<CompactionReport> compact(ExactVectorIndex& index);

    /// Saves a snapshot and starts an empty log for it.
    Result<SavedSnapshot> checkpoint(const ExactVectorIndex& index);
    /// Makes what is logged durable (and, with `Durability::Off`, checkpoints
    /// unlogged changes), then lets the directory go: the lock is released.
    Status close(const ExactVectorIndex& index);

    const std::string& directory() const noexcept { return directory_; }
    std::uint64_t log_bytes() const noexcept;
    std::uint64_t snapshot_bytes() const noexcept { return snapshot_bytes_; }
    const LiveOptions& options() const noexcept { return options_; }

private:
    LiveDirectory(std::string directory, SaveLock lock, LiveOptions options);
    Status start_log(const std::string& snapshot_id, std::uint64_t next_chunk_id);
    Status replay(ExactVectorIndex& index, const std::string& snapshot_id);
    /// Logs one framed record (of `writer_`, numbered `next_sequence_`): appends
    /// it and flushes as the durability says.
    Status log(std::span<const std::uint8_t> record);
    /// After a logged change failed to apply: the record comes off the log again.
    void unlog();
    /// Reads which snapshot is published; a log for another one must start
    /// before anything more is logged.
    Status follow_manifest();
    Status ready(const ExactVectorIndex& index);
    void after_change(const ExactVectorIndex& index);
    Result<SavedSnapshot> save(const ExactVectorIndex& index);

    std::string directory_;
    std::optional<SaveLock> lock_;
    LiveOptions options_;
    std::optional<AppendFile> log_;
    ChangeRecordWriter writer_;
    std::string snapshot_id_;
    std::uint64_t next_sequence_ = 1;
    std::uint64_t record_start_ = 0;  ///< where the last record began
    std::uint64_t snapshot_bytes_ = 0;
    /// A checkpoint published its snapshot but could not start its log: nothing
    /// may be logged before one is.
    std::optional<std::string> log_pending_for_;
    /// A failed checkpoint left it unknown which snapshot is published.
    bool manifest_unknown_ = false;
    /// The snapshot whose log a checkpoint wrote aside, ready to be renamed.
    std::optional<std::string> prepared_for_;
    bool unlogged_changes_ = false;  ///< with Durability::Off
    bool broken_ = false;            ///< a logged change failed and could not be unlogged
};

struct LiveDirectory::Opened {
    ExactVectorIndex index;
    LiveDirectory live;
};

}  // namespace tessarin
