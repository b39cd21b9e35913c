#include "core/database/live_directory.h"

#include <algorithm>  // std::none_of
#include <cmath>    // std::isfinite
#include <utility>  // std::move
#include <variant>  // std::visit

#include "core/base/overloaded.h"
#include "core/base/worker_pool.h"
#include "core/format/change_log.h"
#include "core/format/layout.h"
#include "core/format/manifest.h"
#include "core/snapshot/load.h"

namespace tessarin {
namespace {

std::uint64_t total_bytes(const IndexFileSizeReport& report) noexcept {
    return report.manifest_bytes + report.vectors_bytes + report.chunks_bytes + report.records_bytes +
           report.bm25_bytes + report.tombstones_bytes;
}

TessarinError closed_error(const std::string& directory) {
    return errors::Persistence{"log change", layout::change_log_path(directory),
                               "the live index is closed or a failed change left its log unusable; reopen it"};
}

}  // namespace

Result<bool> has_pending_changes(const std::string& directory) {
    const std::string path = layout::change_log_path(directory);
    auto exists = file_exists(path);
    if (!exists) return std::move(exists).error();
    if (!exists.value()) return false;
    auto manifest = read_json_file(layout::manifest_path(directory));
    if (!manifest) return std::move(manifest).error();
    // The header alone says it: a log may be large, and a load should not read it.
    auto head = read_file_head(path, 4096);
    if (!head) return std::move(head).error();
    auto header = read_change_log_header(head.value().bytes, path);
    // A damaged log holds something a load would not show either.
    if (!header) return true;
    return manifest.value().snapshot_id == header.value().first.snapshot_id &&
           head.value().size > header.value().second;
}

LiveDirectory::LiveDirectory(std::string directory, SaveLock lock, LiveOptions options)
    : directory_(std::move(directory)), options_(options) {
    lock_.emplace(std::move(lock));
}

LiveDirectory::LiveDirectory(LiveDirectory&& other) noexcept
    : directory_(std::move(other.directory_)),
      options_(other.options_),
      writer_(std::move(other.writer_)),
      snapshot_id_(std::move(other.snapshot_id_)),
      next_sequence_(other.next_sequence_),
      record_start_(other.record_start_),
      snapshot_bytes_(other.snapshot_bytes_),
      log_pending_for_(std::move(other.log_pending_for_)),
      manifest_unknown_(other.manifest_unknown_),
      prepared_for_(std::move(other.prepared_for_)),
      unlogged_changes_(other.unlogged_changes_),
      broken_(other.broken_) {
    if (other.lock_) lock_.emplace(std::move(*other.lock_));
    if (other.log_) log_.emplace(std::move(*other.log_));
    other.lock_.reset();
    other.log_.reset();
}

LiveDirectory::~LiveDirectory() = default;

std::uint64_t LiveDirectory::log_bytes() const noexcept { return log_ ? log_->length() : 0; }

Result<LiveDirectory::Opened> LiveDirectory::open(const std::string& directory,
                                                  const std::optional<IndexConfig>& config,
                                                  const LiveOptions& options) {
    auto missing_settings = [&] {
        return errors::InvalidQueryParameter{"dimension", "is required to create a new index in '" + directory +
                                                              "', which holds none"};
    };
    // Refused before anything is created.
    auto held = file_exists(layout::manifest_path(directory));
    if (!held) return std::move(held).error();
    if (!held.value() && !config) return missing_settings();
    if (Status made = create_directories(directory, "create directory"); !made) return std::move(made).error();
    auto lock = SaveLock::acquire(directory);
    if (!lock) return std::move(lock).error();
    LiveDirectory live(directory, std::move(lock).value(), options);

    auto exists = file_exists(layout::manifest_path(directory));
    if (!exists) return std::move(exists).error();
    if (!exists.value()) {
        if (!config) return missing_settings();
        auto made = ExactVectorIndex::try_with_config(*config);
        if (!made) return std::move(made).error();
        Opened opened{std::move(made).value(), std::move(live)};
        auto saved = opened.live.checkpoint(opened.index);
        if (!saved) return std::move(saved).error();
        return opened;
    }

    auto loaded = load_index(directory);
    if (!loaded) return std::move(loaded).error();
    Opened opened{std::move(loaded).value(), std::move(live)};
    auto manifest = read_json_file(layout::manifest_path(directory));
    if (!manifest) return std::move(manifest).error();
    auto sizes = persisted_file_sizes(directory);
    if (!sizes) return std::move(sizes).error();
    opened.live.snapshot_bytes_ = total_bytes(sizes.value());
    if (!manifest.value().snapshot_id) {
        // A legacy directory: no snapshot id for a log to name until it has one.
        auto saved = opened.live.checkpoint(opened.index);
        if (!saved) return std::move(saved).error();
        return opened;
    }
    if (Status replayed = opened.live.replay(opened.index, *manifest.value().snapshot_id); !replayed) {
        return std::move(replayed).error();
    }
    return opened;
}

Status LiveDirectory::replay(ExactVectorIndex& index, const std::string& snapshot_id) {
    snapshot_id_ = snapshot_id;
    const std::string path = layout::change_log_path(directory_);
    // A checkpoint writes the log of its snapshot before publishing the snapshot:
    // when it died before renaming that log into place, the log still holds the
    // chunk id counter, which the snapshot cannot.
    auto adopt_prepared_log = [&] {
        const std::string prepared = layout::temporary_change_log_path(directory_);
        auto bytes = read_file(prepared);
        if (!bytes) return;
        auto contents = read_change_log(bytes.value(), prepared);
        if (contents && contents.value().header.snapshot_id == snapshot_id &&
            bytes.value().size() == contents.value().valid_bytes) {
            index.reserve_chunk_ids_below(contents.value().header.next_chunk_id);
            if (contents.value().header.next_chunk_id == index.next_chunk_id()) prepared_for_ = snapshot_id;
        }
    };
    auto exists = file_exists(path);
    if (!exists) return std::move(exists).error();
    if (!exists.value()) {
        adopt_prepared_log();
        return start_log(snapshot_id, index.next_chunk_id());
    }
    // Mapped, not read: a long log would otherwise be copied into fresh memory
    // before a byte of it is used.
    auto opened = MappedFile::open(path);
    if (!opened) return std::move(opened).error();
    std::optional<MappedFile> mapped(std::move(opened).value());
    auto contents = read_change_log(mapped->bytes(), path);
    if (!contents) return std::move(contents).error();
    if (contents.value().header.snapshot_id != snapshot_id) {
        // The log of an earlier snapshot: a checkpoint published this one, which
        // holds everything logged before it, and stopped before its log started.
        // (A save from elsewhere, while no live index held the directory, also
        // replaces what an old log would have added to.)
        adopt_prepared_log();
        return start_log(snapshot_id, index.next_chunk_id());
    }
    // A prepared log of a checkpoint that never published is of no use.
    remove_entries_quietly(directory_, false, Removal::FilesOnly, [](std::string_view name) {
        return name == layout::temporary_change_log_file;
    });
    index.reserve_chunk_ids_below(contents.value().header.next_chunk_id);
    const RetrievalIndex& retrieval = index.retrieval();
    for (std::size_t i = 0; i < contents.value().payloads.size(); ++i) {
        const std::uint64_t offset = contents.value().offsets[i];
        auto change = decode_change(contents.value().payloads[i], retrieval.encoding, retrieval.dimension, path, offset);
        if (!change) return std::move(change).error();
        auto refused = [&](const TessarinError& error) -> TessarinError {
            return errors::CorruptIndex{path, "change record at offset " + std::to_string(offset) +
                                                  " does not apply to the snapshot: " + error.display()};
        };
        Status applied = std::visit(
            Overloaded{
                [&](UpsertChange& upsert) -> Status {
                    std::vector<std::vector<ChunkSource>> chunks(upsert.documents.size());
                    std::vector<DocumentSource> documents;
                    documents.reserve(upsert.documents.size());
                    for (std::size_t d = 0; d < upsert.documents.size(); ++d) {
                        const LoggedDocument& document = upsert.documents[d];
                        for (const LoggedChunk& chunk : document.chunks) {
                            chunks[d].push_back({chunk.text, {}, &chunk.metadata});
                        }
                        documents.push_back({document.id, document.content, &document.metadata, chunks[d]});
                    }
                    auto added = index.upsert_encoded_documents(documents, upsert.rows);
                    if (!added) return refused(added.error());
                    return {};
                },
                [&](DeleteChange& deletion) -> Status {
                    std::vector<std::string_view> ids(deletion.document_ids.begin(), deletion.document_ids.end());
                    index.delete_documents(ids);
                    return {};
                },
                [&](UpdateMetadataChange& update) -> Status {
                    auto updated = index.update_document_metadata(update.document_id, update.metadata);
                    if (!updated) return refused(updated.error());
                    if (!updated.value()) {
                        return refused(errors::InvalidFormat{"no document '" + update.document_id + "'"});
                    }
                    return {};
                },
                [&](CompactChange&) -> Status {
                    auto compacted = index.compact();
                    if (!compacted) return refused(compacted.error());
                    return {};
                },
            },
            change.value());
        if (!applied) return applied;
    }
    next_sequence_ = contents.value().payloads.size() + 1;
    const std::uint64_t valid_bytes = contents.value().valid_bytes;
    mapped.reset();  // before a torn tail is cut off the file
    // A torn last append is cut off here, before anything follows it.
    auto file = AppendFile::open(path, valid_bytes);
    if (!file) return std::move(file).error();
    log_.emplace(std::move(file).value());
    record_start_ = log_->length();
    return {};
}

Status LiveDirectory::start_log(const std::string& snapshot_id, std::uint64_t next_chunk_id) {
    // Written aside and renamed over the old log, so that a crash leaves one of
    // the two whole.
    // A log a checkpoint prepared is renamed as it is: written again, a failed
    // write would lose the id counter it holds while its snapshot is published.
    const std::vector<std::uint8_t> header = encode_change_log_header({snapshot_id, next_chunk_id});
    const std::string temporary = layout::temporary_change_log_path(directory_);
    const std::string path = layout::change_log_path(directory_);
    if (prepared_for_ != snapshot_id) {
        if (Status written = write_file(temporary, header); !written) return written;
    }
    if (Status renamed = rename_file(temporary, path, "start change log"); !renamed) return renamed;
    prepared_for_.reset();
    if (Status synced = sync_directory(directory_); !synced) return synced;
    auto file = AppendFile::open(path, header.size());
    if (!file) return std::move(file).error();
    log_.reset();
    log_.emplace(std::move(file).value());
    snapshot_id_ = snapshot_id;
    next_sequence_ = 1;
    record_start_ = log_->length();
    return {};
}

Status LiveDirectory::follow_manifest() {
    auto manifest = read_json_file(layout::manifest_path(directory_));
    if (!manifest) {
        manifest_unknown_ = true;
        return std::move(manifest).error();
    }
    manifest_unknown_ = false;
    const std::optional<std::string>& published = manifest.value().snapshot_id;
    if (published && *published != snapshot_id_) log_pending_for_ = *published;
    return {};
}

Status LiveDirectory::ready(const ExactVectorIndex& index) {
    if (!lock_ || broken_) return closed_error(directory_);
    if (manifest_unknown_) {
        if (Status known = follow_manifest(); !known) return known;
    }
    if (log_pending_for_) {
        if (Status started = start_log(*log_pending_for_, index.next_chunk_id()); !started) return started;
        log_pending_for_.reset();
    }
    return {};
}

Status LiveDirectory::log(std::span<const std::uint8_t> record) {
    if (options_.durability == Durability::Off) {
        unlogged_changes_ = true;
        return {};
    }
    record_start_ = log_->length();
    if (Status appended = log_->append(record); !appended) return appended;
    if (options_.durability == Durability::Sync) {
        if (Status synced = log_->sync_data(); !synced) {
            // Not acknowledged, so it must not come back on reopen either.
            unlog();
            return synced;
        }
    }
    ++next_sequence_;
    return {};
}

void LiveDirectory::unlog() {
    if (options_.durability == Durability::Off) return;
    const std::string path = log_->path();
    log_.reset();
    auto file = AppendFile::open(path, record_start_);
    if (!file) {
        broken_ = true;
        return;
    }
    log_.emplace(std::move(file).value());
}

void LiveDirectory::after_change(const ExactVectorIndex& index) {
    if (options_.durability == Durability::Off || !log_) return;
    const double limit = options_.checkpoint_fraction * static_cast<double>(snapshot_bytes_);
    const std::uint64_t bytes = log_->length();
    if (bytes < options_.checkpoint_min_bytes || static_cast<double>(bytes) <= limit) return;
    // The change is durable in the log already; a failed checkpoint is tried
    // again after the next change, and the log stays in force meanwhile.
    (void)checkpoint(index);
}

Result<std::vector<std::vector<std::uint64_t>>> LiveDirectory::upsert_documents(
    ExactVectorIndex& index, std::span<const DocumentSource> documents) {
    if (Status ok = ready(index); !ok) return std::move(ok).error();
    if (options_.durability == Durability::Off) {
        // Whatever it changed is saved by the next checkpoint.
        if (!documents.empty()) unlogged_changes_ = true;
        return index.upsert_documents(documents);
    }
    // Rows encoded once: the log records the rows the index then stores.
    bool logged = false;
    try {
        // The texts compress in parts on the pool while the rows are encoded.
        ExactVectorIndex::BeforeUpsert before;
        before.begin = [&](std::span<const DocumentSource> passed) {
            return writer_.begin_upsert(passed, worker_thread_count());
        };
        before.prepare = [&](std::size_t part) { writer_.compress_part(part); };
        before.finish = [&](std::span<const DocumentSource>, const EncodedVectorStore& rows) -> Status {
            if (Status written = log(writer_.finish_upsert(rows, next_sequence_, snapshot_id_)); !written) {
                return written;
            }
            logged = true;
            return {};
        };
        auto added = index.upsert_documents(documents, before);
        if (logged) after_change(index);
        return added;
    } catch (...) {
        // Out of memory half-way: the index is as before, so the record goes too.
        if (logged) unlog();
        throw;
    }
}

Result<std::size_t> LiveDirectory::delete_documents(ExactVectorIndex& index, std::span<const std::string_view> ids) {
    if (Status ok = ready(index); !ok) return std::move(ok).error();
    // Nothing to log when no id names a stored document.
    const CorpusState& corpus = index.corpus();
    if (std::none_of(ids.begin(), ids.end(), [&](std::string_view id) { return corpus.find_record(id).has_value(); })) {
        return std::size_t{0};
    }
    if (Status logged = log(writer_.delete_documents(ids, next_sequence_, snapshot_id_)); !logged) return std::move(logged).error();
    const std::size_t removed = index.delete_documents(ids);
    after_change(index);
    return removed;
}

Result<std::size_t> LiveDirectory::delete_documents_where(ExactVectorIndex& index, const Filter& filter) {
    if (Status ok = ready(index); !ok) return std::move(ok).error();
    // Logged as the ids it names now, so that a replay deletes exactly these.
    auto ids = index.document_ids_where(filter);
    if (!ids) return std::move(ids).error();
    if (ids.value().empty()) return std::size_t{0};
    if (Status logged = log(writer_.delete_documents(ids.value(), next_sequence_, snapshot_id_)); !logged) return std::move(logged).error();
    const std::size_t removed = index.delete_documents(ids.value());
    after_change(index);
    return removed;
}

Result<bool> LiveDirectory::update_document_metadata(ExactVectorIndex& index, std::string_view id,
                                                     const MetadataMap& metadata) {
    if (Status ok = ready(index); !ok) return std::move(ok).error();
    auto checked = index.check_metadata_update(id, metadata);
    if (!checked || !checked.value()) return checked;
    if (Status logged = log(writer_.update_metadata(id, metadata, next_sequence_, snapshot_id_)); !logged) return std::move(logged).error();
    auto updated = index.update_document_metadata(id, metadata);
    if (!updated) {
        unlog();
        return updated;
    }
    after_change(index);
    return updated;
}

Result<CompactionReport> LiveDirectory::compact(ExactVectorIndex& index) {
    if (Status ok = ready(index); !ok) return std::move(ok).error();
    // Without tombstones compaction changes nothing: nothing to log.
    if (index.tombstoned_chunk_count() == 0) return index.compact();
    if (Status logged = log(writer_.compact(next_sequence_, snapshot_id_)); !logged) return std::move(logged).error();
    auto compacted = index.compact();
    if (!compacted) {
        unlog();
        return compacted;
    }
    after_change(index);
    return compacted;
}

Result<SavedSnapshot> LiveDirectory::save(const ExactVectorIndex& index) {
    // The next log is on disk before the snapshot it extends is published.
    const BeforePublish prepare_log = [&](const std::string& snapshot_id) -> Status {
        prepared_for_.reset();
        if (Status written = write_file(layout::temporary_change_log_path(directory_),
                                        encode_change_log_header({snapshot_id, index.next_chunk_id()}));
            !written) {
            return written;
        }
        prepared_for_ = snapshot_id;
        return {};
    };
    return save_snapshot(index, directory_, SaveOptions{}, &*lock_, prepare_log);
}

Result<SavedSnapshot> LiveDirectory::checkpoint(const ExactVectorIndex& index) {
    if (!lock_ || broken_) return closed_error(directory_);
    auto saved = save(index);
    if (!saved) {
        // A save can fail after publishing (syncing the directory, reading the
        // report back): the old log then no longer applies, and whatever is
        // logged next must go to a log of the published snapshot.
        if (follow_manifest() && log_pending_for_) {
            if (start_log(*log_pending_for_, index.next_chunk_id())) log_pending_for_.reset();
        }
        return saved;
    }
    snapshot_bytes_ = total_bytes(saved.value().report);
    unlogged_changes_ = false;
    // From here the new snapshot is published and the old log no longer applies
    // to it: until the new log starts, nothing may be logged.
    if (Status started = start_log(saved.value().snapshot_id, index.next_chunk_id()); !started) {
        log_pending_for_ = saved.value().snapshot_id;
        return std::move(started).error();
    }
    return saved;
}

Status LiveDirectory::close(const ExactVectorIndex& index) {
    if (!lock_) return {};
    Status result;
    if (!broken_) {
        if (unlogged_changes_ || log_pending_for_) {
            if (auto saved = checkpoint(index); !saved) result = std::move(saved).error();
        } else if (log_ && options_.durability == Durability::Flush) {
            result = log_->sync_data();
        }
    }
    log_.reset();
    lock_.reset();
    return result;
}

}  // namespace tessarin
