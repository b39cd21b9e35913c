#include "core/snapshot/save.h"

#include <algorithm>  // std::min
#include <memory>   // std::unique_ptr
#include <optional>  // std::optional
#include <string>   // std::string
#include <vector>   // std::vector

#include <zstd.h>  // ZSTD_compressStream2

#include "core/format/chunk_file.h"
#include "core/index/exact_index.h"
#include "core/format/keyword_file.h"
#include "core/format/manifest.h"
#include "core/format/records_file.h"
#include "core/format/vector_file.h"
#include "core/snapshot/files.h"
#include "core/snapshot/load.h"

namespace tessarin {
namespace {

using Bytes = std::vector<std::uint8_t>;

/// A data file of the snapshot as it is written: the first failure, the writer
/// (made durable once every file is written), the digest of the bytes handed to
/// it and the size of its payload before compression.
struct Written {
    std::optional<TessarinError> failure;
    std::optional<DurableWriter> file;
    std::string digest;
    std::uint64_t uncompressed = 0;

    /// Records the first failure; true when `status` is one.
    bool failed(Status status) {
        if (status) return false;
        if (!failure) failure = std::move(status).error();
        return true;
    }
};

/// Bytes hashed and written at a time: hashed while still in cache.
constexpr std::size_t write_slice = std::size_t{1} << 20;

/// Creates the file and writes `pieces` as they are, hashing each slice right before it goes.
void write_plain(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces, Written& out) {
    auto file = DurableWriter::create(path);
    if (out.failed(file ? Status{} : Status(std::move(file).error()))) return;
    out.file.emplace(std::move(file).value());
    Sha256Stream hash;
    for (std::span<const std::uint8_t> piece : pieces) {
        for (std::size_t at = 0; at < piece.size(); at += write_slice) {
            const auto slice = piece.subspan(at, std::min(write_slice, piece.size() - at));
            hash.update(slice);
            if (out.failed(out.file->append(slice))) return;
        }
    }
    out.digest = to_string(hash.finish());
}

/// A payload written as one zstd frame at level 3 that declares its size: each
/// piece is compressed as it comes from the encoder, and the compressed bytes are
/// hashed and written as they come out. No payload or compressed copy is held
/// whole, and the disk starts while the rest is still being encoded.
class CompressedFile final : public PayloadSink {
public:
    CompressedFile(const std::string& path, Written& out)
        : path_(path), out_(out), context_(nullptr, ZSTD_freeCCtx), buffer_(write_slice) {}

    Status begin(std::uint64_t size) override {
        out_.uncompressed = size;
        auto file = DurableWriter::create(path_);
        if (!file) return std::move(file).error();
        out_.file.emplace(std::move(file).value());
        context_.reset(ZSTD_createCCtx());
        if (!context_) throw std::bad_alloc();
        std::size_t status = ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, 3);
        if (!ZSTD_isError(status)) status = ZSTD_CCtx_setPledgedSrcSize(context_.get(), size);
        if (ZSTD_isError(status)) return failure(status);
        return {};
    }
    Status piece(std::span<const std::uint8_t> bytes) override { return compress(bytes, ZSTD_e_continue); }

    /// Ends the frame; the digest is then known.
    Status finish() {
        if (Status ended = compress({}, ZSTD_e_end); !ended) return ended;
        out_.digest = to_string(hash_.finish());
        return {};
    }

private:
    TessarinError failure(std::size_t code) const {
        return errors::InvalidFormat{"could not zstd-compress '" + path_ + "': " + ZSTD_getErrorName(code)};
    }

    Status compress(std::span<const std::uint8_t> bytes, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
        for (;;) {
            ZSTD_outBuffer output{buffer_.data() + used_, buffer_.size() - used_, 0};
            const std::size_t left = ZSTD_compressStream2(context_.get(), &output, &in, mode);
            if (ZSTD_isError(left)) return failure(left);
            used_ += output.pos;
            const bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
            if (used_ == buffer_.size() || (done && mode == ZSTD_e_end && used_ > 0)) {
                const std::span<const std::uint8_t> piece(buffer_.data(), used_);
                used_ = 0;
                hash_.update(piece);
                if (Status written = out_.file->append(piece); !written) return written;
            }
            if (done) return {};
        }
    }

    const std::string& path_;
    Written& out_;
    std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> context_;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    Sha256Stream hash_;
};

/// Encodes a payload into a compressed file; the first failure goes to `out`.
template <typename Encode>
void write_compressed(const std::string& path, Written& out, Encode&& encode) {
    CompressedFile file(path, out);
    Status encoded = encode(file);
    if (encoded) encoded = file.finish();
    out.failed(std::move(encoded));
}

/// What a save writes before it publishes: its snapshot directory and its
/// temporary manifest. A save that fails before publishing removes them (quietly,
/// best effort), so retries on a full disk do not pile up partial snapshots that
/// only a successful save would clear. Removal runs under the save lock.
class Unpublished {
public:
    Unpublished(const std::string& directory, const std::string& snapshot_id)
        : directory_(directory), snapshot_id_(snapshot_id) {}
    Unpublished(const Unpublished&) = delete;
    Unpublished& operator=(const Unpublished&) = delete;
    ~Unpublished() {
        if (kept_) return;
        const std::string temporary = layout::temporary_manifest_file(snapshot_id_);
        remove_entries_quietly(directory_, true, Removal::FilesOnly,
                               [&](std::string_view name) { return name == temporary; });
        remove_entries_quietly(layout::snapshots_path(directory_), false, Removal::Trees,
                               [&](std::string_view name) { return name == snapshot_id_; });
    }
    /// The snapshot is (or may be) published: nothing is removed.
    void keep() noexcept { kept_ = true; }

private:
    const std::string& directory_;
    const std::string& snapshot_id_;
    bool kept_ = false;
};

}  // namespace

// Cleanup never follows a link: a link in `.snapshots` or in place of a legacy
// file or a temporary manifest is removed as a link, and whatever it points at
// stays. `.snapshots` itself is only entered when it is a real directory. Only
// unreferenced snapshots go with what they hold: a directory under the name of a
// legacy file or a temporary manifest is none of the save's, and stays.
void cleanup_unreferenced_snapshots(const std::string& snapshots_directory, const std::string& keep) {
    remove_entries_quietly(snapshots_directory, false, Removal::Trees,
                           [&](std::string_view name) { return name != keep; });
}

void cleanup_legacy_files(const std::string& directory) {
    remove_entries_quietly(directory, true, Removal::FilesOnly,
                           [](std::string_view name) { return layout::is_data_file(name); });
}

void cleanup_temporary_manifests(const std::string& directory) {
    // Names are compared as bytes; the prefix and suffix are ASCII, so an
    // ill-formed name compares as its lossy conversion would.
    remove_entries_quietly(directory, true, Removal::FilesOnly,
                           [](std::string_view name) { return layout::is_temporary_manifest_file(name); });
}

Result<IndexFileSizeReport> save_to_dir_with_options(const ExactVectorIndex& index, const std::string& directory,
                                                     const SaveOptions& options) {
    auto saved = save_snapshot(index, directory, options, nullptr, {});
    if (!saved) return std::move(saved).error();
    return std::move(saved.value().report);
}

Result<SavedSnapshot> save_snapshot(const ExactVectorIndex& index, const std::string& directory,
                                    const SaveOptions& options, const SaveLock* held_lock,
                                    const BeforePublish& before_publish) {
    // 1: nothing touches the disk unless the record state is consistent, and
    // unless a load would take the dimension back.
    if (Status valid = index.validate_record_state(); !valid) return std::move(valid).error();
    const CorpusState& corpus = index.corpus();
    const RetrievalIndex& retrieval = index.retrieval();
    if (Status fits = check_dimension_fits(retrieval.encoding, index.dimension()); !fits) {
        return std::move(fits).error();
    }

    // 2-5: the directory, the lock, a fresh snapshot directory.
    if (Status made = create_directories(directory, "create directory"); !made) return std::move(made).error();
    std::optional<SaveLock> own_lock;
    if (held_lock == nullptr) {
        auto lock = SaveLock::acquire(directory);
        if (!lock) return std::move(lock).error();
        own_lock.emplace(std::move(lock).value());
    }
    const std::string snapshots = layout::snapshots_path(directory);
    // A link here would put the snapshots, and their cleanup, outside the directory.
    if (Status made = create_directory_in_place(snapshots, "create snapshots directory"); !made) {
        return std::move(made).error();
    }
    auto snapshot_id = next_snapshot_id();
    if (!snapshot_id) return std::move(snapshot_id).error();
    const std::string snapshot = layout::snapshot_path(directory, snapshot_id.value());
    if (Status made = create_directory(snapshot, "create snapshot"); !made) return std::move(made).error();
    Unpublished unpublished(directory, snapshot_id.value());

    const std::string vectors_path = join_path(snapshot, layout::vectors_file);
    const std::string chunks_path = join_path(snapshot, layout::chunks_file);
    const std::string records_path = join_path(snapshot, layout::records_file);
    const std::string bm25_path = join_path(snapshot, layout::bm25_file);
    const std::string tombstones_path = join_path(snapshot, layout::tombstones_file);

    // 6-10: the payloads, each encoded, compressed, hashed and written piece by
    // piece; every file is made durable once all are written, so the disk writes
    // one file while the next is being encoded and compressed. Each digest is
    // taken of the bytes handed to the file; the re-check below reads every file
    // back from disk against it. The files are independent: the two cores take
    // them in turn, first the keyword file (compressing it is the largest task, so
    // one core does little else) and the rows (they keep the disk busy from the
    // start), then the chunks and the records; the first failure is reported in
    // the order of the steps.
    Written vectors, chunks, records, bm25, tombstones;
    const bool write_bm25 = options.include_bm25 && retrieval.bm25.has_value();
    run_tasks(4, [&](std::size_t task) {
        switch (task) {
            case 0:
                if (write_bm25) {
                    write_compressed(bm25_path, bm25, [&](PayloadSink& sink) { return bm25_payload(*retrieval.bm25, sink); });
                }
                break;
            case 1: {
                // The rows are written where they lie: no copy of the largest file.
                const auto parts = vector_payload_parts(retrieval.store);
                write_plain(vectors_path, parts, vectors);
                const std::vector<std::uint8_t> flags = tombstone_payload(corpus);
                const std::span<const std::uint8_t> flag_parts[] = {flags};
                write_plain(tombstones_path, flag_parts, tombstones);
                break;
            }
            case 2:
                write_compressed(chunks_path, chunks, [&](PayloadSink& sink) { return encode_chunks(corpus, sink); });
                break;
            default: {
                auto json = records_file_json(corpus);
                if (!json) {
                    records.failure =
                        errors::InvalidFormat{"could not encode canonical records: " + json.error().message};
                    break;
                }
                const std::string& text = json.value();
                write_compressed(records_path, records, [&](PayloadSink& sink) -> Status {
                    if (Status begun = sink.begin(text.size()); !begun) return begun;
                    return sink.piece(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
                });
                break;
            }
        }
    });
    for (Written* step : {&vectors, &chunks, &records, &bm25, &tombstones}) {
        if (step->failure) return std::move(*step->failure);
    }
    for (Written* step : {&vectors, &chunks, &records, &bm25, &tombstones}) {
        if (!step->file) continue;
        if (Status durable = step->file->finish(); !durable) return std::move(durable).error();
    }
    PersistedChecksums checksums;
    checksums.algorithm = ChecksumAlgorithm::Sha256;
    checksums.vectors = vectors.digest;
    checksums.chunks = chunks.digest;
    checksums.records = records.digest;
    if (write_bm25) checksums.bm25 = bm25.digest;
    checksums.tombstones = tombstones.digest;
    const std::uint64_t chunk_uncompressed = chunks.uncompressed;
    const std::uint64_t records_uncompressed = records.uncompressed;
    const std::uint64_t bm25_uncompressed = bm25.uncompressed;

    // 11: sizes as the file system reports them.
    auto chunk_bytes = file_size(chunks_path);
    if (!chunk_bytes) return std::move(chunk_bytes).error();
    auto records_bytes = file_size(records_path);
    if (!records_bytes) return std::move(records_bytes).error();
    std::uint64_t bm25_bytes = 0;
    if (write_bm25) {
        auto size = file_size(bm25_path);
        if (!size) return std::move(size).error();
        bm25_bytes = size.value();
    }
    auto tombstone_bytes = file_size(tombstones_path);
    if (!tombstone_bytes) return std::move(tombstone_bytes).error();

    // 13-14: the manifest, held to the rules every reader applies.
    PersistedManifest manifest;
    manifest.format_version = 4;
    manifest.snapshot_id = snapshot_id.value();
    manifest.created_with = "tessarin";
    manifest.corpus_id = corpus.corpus_id().str();
    manifest.generation = corpus.corpus_generation();
    manifest.dimension = index.dimension();
    manifest.metric = retrieval.metric;
    manifest.vector_count = corpus.size();
    manifest.active_chunk_count = corpus.active_offsets().size();
    manifest.retrieval_mode = retrieval.mode;
    manifest.has_bm25 = write_bm25;
    manifest.has_records = true;
    manifest.vector_encoding = retrieval.encoding;
    manifest.vector_bytes = retrieval.store.estimated_payload_bytes();
    manifest.chunk_bytes = chunk_bytes.value();
    manifest.chunk_uncompressed_bytes = chunk_uncompressed;
    manifest.chunk_compression = FileCompression::Zstd;
    manifest.records_bytes = records_bytes.value();
    manifest.records_uncompressed_bytes = records_uncompressed;
    manifest.records_compression = FileCompression::Zstd;
    manifest.bm25_bytes = bm25_bytes;
    manifest.bm25_uncompressed_bytes = bm25_uncompressed;
    manifest.bm25_compression = write_bm25 ? FileCompression::Zstd : FileCompression::None;
    manifest.tombstone_bytes = tombstone_bytes.value();
    manifest.checksums = std::move(checksums);
    manifest.normalization = retrieval.metric == VectorMetric::Cosine ? "unit_l2" : "none";
    if (Status valid = manifest.validate(); !valid) return std::move(valid).error();

    // 15: what is on disk is what the manifest says, read back as a load would.
    if (Status sizes = validate_snapshot_file_sizes(manifest, snapshot); !sizes) return std::move(sizes).error();
    if (Status sums = validate_snapshot_checksums(manifest, snapshot); !sums) return std::move(sums).error();

    // 16-19: the snapshot is durable before the manifest names it, and the
    // rename is durable before old snapshots go.
    if (Status synced = sync_directory(snapshot); !synced) return std::move(synced).error();
    if (Status synced = sync_directory(snapshots); !synced) return std::move(synced).error();
    if (before_publish) {
        if (Status ready = before_publish(snapshot_id.value()); !ready) return std::move(ready).error();
    }
    const std::string temporary = layout::temporary_manifest_path(directory, snapshot_id.value());
    const std::string published = layout::manifest_path(directory);
    const std::string text = manifest_json(manifest);
    if (Status written = write_file(temporary, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        !written) {
        return std::move(written).error();
    }
    if (Status renamed = rename_file(temporary, published, "publish manifest"); !renamed) {
        // Unless the temporary manifest is still there, the rename may have
        // happened after all (a network file system can say so): then it stays.
        if (auto left = file_exists(temporary); !left || !left.value()) unpublished.keep();
        return std::move(renamed).error();
    }
    unpublished.keep();
    if (Status synced = sync_directory(directory); !synced) return std::move(synced).error();

    // 20: what the new manifest no longer names.
    cleanup_unreferenced_snapshots(snapshots, snapshot_id.value());
    cleanup_legacy_files(directory);
    cleanup_temporary_manifests(directory);

    // 21-22: the report; the lock goes with `own_lock`.
    auto report = persisted_file_sizes(directory);
    if (!report) return std::move(report).error();
    return SavedSnapshot{report.value(), std::move(snapshot_id).value()};
}

}  // namespace tessarin
