#include "core/snapshot/load.h"

#include <algorithm>  // std::sort, std::min
#include <array>      // std::array
#include <atomic>     // std::atomic
#include <map>        // std::map
#include <optional>   // std::optional
#include <string>     // std::string, std::to_string
#include <tuple>      // std::tuple, std::get
#include <utility>    // std::move
#include <vector>     // std::vector

#include "core/format/chunk_file.h"
#include "core/index/exact_index.h"
#include "core/format/keyword_file.h"
#include "core/model/record_store.h"
#include "core/base/row_vector.h"
#include "core/format/records_file.h"
#include "core/format/vector_file.h"
#include "core/snapshot/data_files.h"
#include "core/snapshot/files.h"

namespace tessarin {
namespace {

TessarinError format_error(std::string message) { return errors::InvalidFormat{std::move(message)}; }

// Builds the live corpus columns straight from the decoder: no chunk objects.
//
// A chunk's record is named a few chunks late: its name is hashed and the name
// table entry it will probe is prefetched when the chunk arrives, and interned
// once that entry has had time to come in. The table is far larger than the cache,
// so otherwise nearly every new name waits for memory. Records are still interned
// in chunk order, so slots are numbered as if each were interned on arrival.
class CorpusSink final : public ChunkSink {
public:
    /// `text_bound`: no more text than this arrives (the payload's size), so the
    /// text column is sized once instead of growing by copies.
    CorpusSink(CorpusState& corpus, std::size_t text_bound) : corpus_(corpus), text_bound_(text_bound) {}
    ~CorpusSink() override {
        for (const auto& id : section_metadata_) {
            if (id) corpus_.metadata_pool().release(*id);
        }
    }
    void reserve(std::size_t chunk_bound) override {
        corpus_.reserve(chunk_bound, text_bound_);
        // A record per chunk at most; usually about that many.
        corpus_.reserve_loaded_records(chunk_bound);
    }
    void add(const DecodedChunk& chunk) override {
        const std::size_t offset = corpus_.size();
        // The previous chunk's record is always the last one pending (one stays
        // pending until `finish`): a chunk of the same record joins its run.
        Pending* last = pending_ > 0 ? &ring_[(head_ + pending_ - 1) % lookahead] : nullptr;
        if (last != nullptr && chunk.document_id == last->name) {
            ++last->end;
        } else {
            if (pending_ == lookahead) intern_oldest();
            Pending& next = ring_[(head_ + pending_) % lookahead];
            next.name.assign(chunk.document_id);
            next.hash = CorpusState::record_hash(chunk.document_id);
            next.first = offset;
            next.end = offset + 1;
            ++pending_;
            corpus_.prefetch_record(next.hash);
        }
        // The pool entry of each numbered section is looked up once, and held.
        MetadataPool& pool = corpus_.metadata_pool();
        const std::size_t section = chunk.metadata_section;
        std::optional<MetadataPool::Id> unheld;
        if (section == DecodedChunk::unnumbered) {
            unheld = pool.acquire_copy(chunk.metadata);
        } else {
            if (section >= section_metadata_.size()) section_metadata_.resize(section + 1);
            if (!section_metadata_[section]) section_metadata_[section] = pool.acquire_copy(chunk.metadata);
        }
        const MetadataPool::Id metadata = unheld ? *unheld : *section_metadata_[section];
        // Slot 0 is a placeholder until the record is interned.
        corpus_.append_loaded_chunk(0, chunk.chunk_id, chunk.generation, chunk.deleted, chunk.text, metadata);
        if (unheld) pool.release(*unheld);
    }
    /// Interns the records still pending; the columns are complete only after it.
    void finish() {
        while (pending_ > 0) intern_oldest();
    }

private:
    static constexpr std::size_t lookahead = 8;
    /// A run of chunks of one record, its name not yet interned.
    struct Pending {
        std::string name;
        std::uint64_t hash = 0;
        std::size_t first = 0, end = 0;  // chunk offsets
    };
    void intern_oldest() {
        Pending& oldest = ring_[head_];
        const CorpusState::Slot slot = corpus_.intern_record(oldest.name, oldest.hash);
        for (std::size_t offset = oldest.first; offset < oldest.end; ++offset) corpus_.set_loaded_slot(offset, slot);
        head_ = (head_ + 1) % lookahead;
        --pending_;
    }

    CorpusState& corpus_;
    std::size_t text_bound_;
    std::array<Pending, lookahead> ring_;
    std::size_t head_ = 0, pending_ = 0;
    std::vector<std::optional<MetadataPool::Id>> section_metadata_;  // by section number
};

/// Every chunk the keyword file names must be stored, its active chunks live, and
/// every live chunk active in it (else keyword search would never find it).
Status validate_bm25_state_matches_chunks(const DecodedKeywordFile& bm25, const CorpusState& corpus,
                                          const std::string& path) {
    auto offset_of = [&](std::uint64_t chunk_id) -> std::optional<std::size_t> {
        const auto offset = corpus.chunk_offsets().get(chunk_id);
        if (!offset || *offset >= corpus.size()) return std::nullopt;
        return offset;
    };
    for (std::uint64_t chunk_id : bm25.active_chunks) {
        const auto offset = offset_of(chunk_id);
        if (!offset) return format_error("bm25 active chunk " + std::to_string(chunk_id) + " is missing from chunk records");
        if (corpus.deleted(*offset)) return format_error("bm25 active chunk " + std::to_string(chunk_id) + " is tombstoned");
    }
    for (std::uint64_t chunk_id : bm25.length_chunks) {
        if (!offset_of(chunk_id)) {
            return format_error("bm25 length chunk " + std::to_string(chunk_id) + " is missing from chunk records");
        }
    }
    // The active chunks are distinct and all live, so equal counts mean every live
    // chunk is among them: the search for the one missing is only for the message.
    if (bm25.active_chunks.size() == corpus.active_offsets().size()) return {};
    std::optional<std::uint64_t> missing;
    corpus.active_offsets().for_each([&](std::size_t offset) {
        const std::uint64_t chunk_id = corpus.chunk_id(offset);
        if ((!missing || chunk_id < *missing) &&
            !std::binary_search(bm25.active_chunks.begin(), bm25.active_chunks.end(), chunk_id)) {
            missing = chunk_id;
        }
    });
    return errors::CorruptIndex{path, "live chunk " + std::to_string(missing.value_or(0)) +
                                          " is missing from bm25 active chunks"};
}

/// The identity checks of the corpus index over the loaded identities (sorted,
/// without repeats), against the loaded chunks and records (sorted by id).
/// `identity(i)` gives the i-th as (record id, chunk key, chunk id); `record(j)`
/// the j-th record's id. With `record_slots` (one per record), a record that some
/// identity resolves gets the slot of its chunks there: no name lookup needed.
using IdentityView = std::tuple<std::string_view, std::string_view, std::uint64_t>;

template <typename IdentityAt, typename RecordAt>
Status validate_loaded_identities(std::size_t identity_count, IdentityAt&& identity_at, std::size_t record_count,
                                  RecordAt&& record_at, const CorpusState& corpus,
                                  std::vector<std::optional<CorpusState::Slot>>* record_slots = nullptr) {
    // Whether any chunk id repeats: a bitmap for the ids a counter hands out, a
    // sort for the rest (only a hand-made file names ids far beyond the count).
    bool repeated = false;
    {
        const std::uint64_t bits =
            std::min<std::uint64_t>(corpus.next_chunk_id(), 16 * static_cast<std::uint64_t>(identity_count) + (1 << 20));
        std::vector<std::uint64_t> seen_bits(static_cast<std::size_t>((bits + 63) / 64), 0);
        std::vector<std::uint64_t> far;
        for (std::size_t i = 0; i < identity_count && !repeated; ++i) {
            const std::uint64_t chunk_id = std::get<2>(identity_at(i));
            if (chunk_id >= bits) {
                far.push_back(chunk_id);
                continue;
            }
            std::uint64_t& word = seen_bits[chunk_id >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (chunk_id & 63);
            repeated = (word & bit) != 0;
            word |= bit;
        }
        std::sort(far.begin(), far.end());
        repeated = repeated || std::adjacent_find(far.begin(), far.end()) != far.end();
    }
    std::map<std::uint64_t, bool> seen;  // only filled when some chunk id repeats
    // Identities and records are both in record id order: one walk finds each
    // identity's record without a search.
    std::size_t record = 0;
    for (std::size_t i = 0; i < identity_count; ++i) {
        const auto [record_id, chunk_key, chunk_id] = identity_at(i);
        auto name = [&, record_id = record_id, chunk_key = chunk_key] {
            return std::string(record_id) + "/" + std::string(chunk_key);
        };
        if (repeated && !seen.emplace(chunk_id, true).second) {
            return format_error("multiple external chunk identities resolve to internal chunk ID " +
                                std::to_string(chunk_id));
        }
        while (record < record_count && record_at(record) < record_id) ++record;
        if (record == record_count || record_at(record) != record_id) {
            return format_error("chunk identity " + name() + " references a missing canonical record");
        }
        const auto offset = corpus.chunk_offsets().get(chunk_id);
        if (!offset || *offset >= corpus.size()) {
            return format_error("chunk identity " + name() + " references unavailable internal chunk ID " +
                                std::to_string(chunk_id));
        }
        if (corpus.deleted(*offset) || corpus.document_id(*offset) != record_id) {
            return format_error("chunk identity " + name() + " does not resolve to its active canonical record");
        }
        if (record_slots != nullptr) (*record_slots)[record] = corpus.record_slot(*offset);
    }
    return {};
}

/// Everything the load decodes, file by file; each file is one task.
struct Decoded {
    const PersistedManifest& manifest;
    std::map<std::string_view, DataFile> files;
    std::map<std::string_view, FileOutcome> outcomes;
    std::optional<EncodedVectorStore> store;
    std::optional<CorpusState> corpus;
    std::vector<std::uint8_t> tombstones;
    std::optional<DecodedKeywordFile> bm25;
    std::optional<PersistedRecordState> records;
    // Or, for the form a save writes, the records read straight from their text
    // (`records_text`, which their strings view).
    std::optional<SavedRecordState> saved_records;
    std::optional<MetadataFilterIndex> metadata_index;
    std::vector<MetadataPool::Id> document_fields;  // by saved document
    std::optional<EncodedVectorStore> rows;  // until the vectors file is read into them
    std::atomic<bool> rows_done{false};      // set by the vectors task when it is over
    // The rows' memory, which stays put when they move into `store`.
    std::array<std::span<std::uint8_t>, 2> rows_parts{};
    Payload records_text;

    explicit Decoded(const PersistedManifest& m) : manifest(m) {}

    void vectors() {
        const DataFile& file = files.at(layout::vectors_file);
        FileOutcome& outcome = outcomes.at(layout::vectors_file);
        const PersistedManifest& m = manifest;
        auto decode = [&](std::span<const std::uint8_t> bytes) {
            if (bytes.size() != m.vector_bytes) {
                outcome.decode_failure = format_error("manifest vector bytes " + std::to_string(m.vector_bytes) +
                                                      " do not match vectors file bytes " + std::to_string(bytes.size()));
                return;
            }
            auto decoded = decode_vectors(m.vector_encoding, static_cast<std::size_t>(m.vector_count),
                                          static_cast<std::size_t>(m.dimension), bytes);
            if (!decoded) {
                outcome.decode_failure = std::move(decoded).error();
                return;
            }
            store = std::move(decoded).value();
        };
        if (m.vector_count > static_cast<std::uint64_t>(static_cast<std::size_t>(-1)) ||
            m.dimension > static_cast<std::uint64_t>(static_cast<std::size_t>(-1))) {
            if (read_checked(file, outcome)) outcome.decode_failure = format_error("vector count and dimension overflow");
            return;
        }
        if (Status fits = check_dimension_fits(m.vector_encoding, m.dimension); !fits) {
            if (read_checked(file, outcome)) outcome.decode_failure = std::move(fits).error();
            return;
        }
        // When the manifest's size is the one its counts imply, `allocate_rows` made
        // the rows and the file is read straight into them; otherwise through a
        // buffer, for the exact error.
        if (!rows) {
            if (auto bytes = read_checked(file, outcome)) decode(*bytes);
            return;
        }
        const auto parts = mutable_vector_payload_parts(*rows);
        auto read = read_file_into(file.path, parts, read_steps(file));
        if (!read) {
            outcome.read_failure = std::move(read).error();
            return;
        }
        if (file.digest != nullptr && to_string(read.value().digest) != *file.digest) {
            outcome.read_failure = digest_mismatch(file.path, *file.digest, read.value().digest);
            return;
        }
        if (read.value().length != m.vector_bytes) {
            outcome.decode_failure = format_error("manifest vector bytes " + std::to_string(m.vector_bytes) +
                                                  " do not match vectors file bytes " +
                                                  std::to_string(read.value().length));
            return;
        }
        store = std::move(rows);
        rows.reset();
    }

    /// The rows the vectors file is read into, allocated before any file is read
    /// when the manifest's size is the one its counts imply (the file's size was
    /// checked against it, so no hostile count reserves memory that no data backs).
    /// Nothing is touched yet: the pages fault in as the file is read.
    void allocate_rows() {
        const PersistedManifest& m = manifest;
        constexpr auto size_max = static_cast<std::uint64_t>(static_cast<std::size_t>(-1));
        if (m.vector_count > size_max || m.dimension > size_max) return;
        const auto count = static_cast<std::size_t>(m.vector_count), dimension = static_cast<std::size_t>(m.dimension);
        auto size = vector_payload_size(m.vector_encoding, count, dimension);
        if (!size || size.value() != m.vector_bytes) return;
        rows = vectors_with_payload_room(m.vector_encoding, count, dimension).value();
        rows_parts = mutable_vector_payload_parts(*rows);
    }

    /// Faults the rows' pages in from the back while the vectors task reads into
    /// them from the front, until it is done: clearing fresh pages is much of the
    /// cost of reading the rows, and this way the other core shares it. (Pages
    /// already in are left as they are, so the two may overlap harmlessly.)
    void prefault_rows() {
        constexpr std::size_t step = std::size_t{2} << 20;
        for (const std::span<std::uint8_t> part : {rows_parts[1], rows_parts[0]}) {
            for (std::size_t end = part.size(); end > 0;) {
                if (rows_done.load(std::memory_order_relaxed)) return;
                const std::size_t begin = end > step ? end - step : 0;
                populate_pages(part.data() + begin, end - begin);
                end = begin;
            }
        }
    }

    void chunks() {
        const DataFile& file = files.at(layout::chunks_file);
        FileOutcome& outcome = outcomes.at(layout::chunks_file);
        auto bytes = read_checked(file, outcome);
        if (!bytes) return;
        if (manifest.chunk_compression == FileCompression::Zstd) {
            // As a save writes it: decoded as it is decompressed, never whole in memory.
            CorpusState state(CorpusId::from_trusted(manifest.corpus_id));
            bool decoded = false;
            {
                CorpusSink sink(state, static_cast<std::size_t>(manifest.chunk_uncompressed_bytes));
                decoded = decode_chunks_zstd(*bytes, manifest.chunk_uncompressed_bytes, sink);
                if (decoded) sink.finish();
            }
            if (decoded) {
                std::vector<std::uint8_t>().swap(*bytes);
                state.finish_loading();
                corpus = std::move(state);
                return;
            }
        }
        auto payload = payload_of(file.path, std::move(*bytes), manifest.chunk_compression,
                                  manifest.chunk_uncompressed_bytes);
        if (!payload) {
            outcome.decode_failure = std::move(payload).error();
            return;
        }
        CorpusState state(CorpusId::from_trusted(manifest.corpus_id));
        {
            CorpusSink sink(state, payload.value().size());
            if (Status decoded = decode_chunks(payload.value(), sink); !decoded) {
                outcome.decode_failure = std::move(decoded).error();
                return;
            }
            sink.finish();
        }
        Payload().swap(payload.value());
        // Derived from the chunks alone; the checks after decoding look chunks up through it.
        state.finish_loading();
        corpus = std::move(state);
    }

    void tombstone_flags() {
        auto bytes = read_checked(files.at(layout::tombstones_file), outcomes.at(layout::tombstones_file));
        if (bytes) tombstones = std::move(*bytes);
    }

    /// The saved documents' fields, each stored in the corpus' metadata pool (one
    /// reference each, handed to the documents once the checks pass): the costly
    /// part of storing the documents, done while the other core still reads files.
    void document_metadata() {
        if (!corpus || !saved_records) return;
        MetadataPool& pool = corpus->metadata_pool();
        document_fields.reserve(saved_records->documents.size());
        for (const SavedRecordState::Document& document : saved_records->documents) {
            MetadataMap fields;
            for (std::size_t f = document.fields_begin; f < document.fields_end; ++f) {
                SavedRecordState::Field& field = saved_records->fields[f];
                fields.emplace_hint(fields.end(), std::string(field.name), std::move(field.value));
            }
            document_fields.push_back(pool.acquire(std::move(fields)));
        }
    }

    /// The metadata index over the live chunks: derived from the chunks alone, so
    /// built as soon as they are (wasted only when a check fails).
    void metadata_filter() {
        if (!corpus) return;
        metadata_index.emplace();
        corpus->active_offsets().for_each(
            [&](std::size_t offset) { metadata_index->insert(offset, corpus->metadata(offset)); });
    }

    void keyword_file() {
        if (!files.contains(layout::bm25_file)) return;
        const DataFile& file = files.at(layout::bm25_file);
        FileOutcome& outcome = outcomes.at(layout::bm25_file);
        auto bytes = read_checked(file, outcome);
        if (!bytes) return;
        if (manifest.bm25_compression == FileCompression::Zstd) {
            // The largest payload: decoded as it is decompressed, never whole in memory.
            if (auto streamed = decode_keyword_file_zstd(Bm25Config{}, *bytes, manifest.bm25_uncompressed_bytes)) {
                if (!*streamed) {
                    outcome.decode_failure = std::move(*streamed).error();
                } else {
                    bm25 = std::move(*streamed).value();
                }
                return;
            }
        }
        auto payload = payload_of(file.path, std::move(*bytes), manifest.bm25_compression,
                                  manifest.bm25_uncompressed_bytes);
        if (!payload) {
            outcome.decode_failure = std::move(payload).error();
            return;
        }
        auto decoded = decode_keyword_file(Bm25Config{}, payload.value());
        if (!decoded) {
            outcome.decode_failure = std::move(decoded).error();
            return;
        }
        bm25 = std::move(decoded).value();
    }

    void record_state() {
        if (!files.contains(layout::records_file)) return;
        const DataFile& file = files.at(layout::records_file);
        FileOutcome& outcome = outcomes.at(layout::records_file);
        auto bytes = read_checked(file, outcome);
        if (!bytes) return;
        auto payload = payload_of(file.path, std::move(*bytes), manifest.records_compression,
                                  manifest.records_uncompressed_bytes);
        if (!payload) {
            outcome.decode_failure = std::move(payload).error();
            return;
        }
        const Payload& text = payload.value();
        const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
        if (auto saved = read_saved_record_state(view)) {
            saved_records = std::move(saved);
            records_text = std::move(payload).value();
            return;
        }
        auto state = parse_persisted_record_state(view);
        if (!state) {
            outcome.decode_failure = format_error("could not decode canonical records: " + state.error().describe());
            return;
        }
        records = std::move(state).value();
    }
};

/// The manifest and where its files lie: steps 1-4 of a load (the manifest read
/// and held to its rules, its data directory located, every size checked before
/// any content is read).
struct CheckedManifest {
    PersistedManifest manifest;
    std::string data_directory;
};

Result<CheckedManifest> read_checked_manifest(const std::string& directory) {
    // 1-3: the manifest, its rules, where its files are.
    auto parsed = read_json_file(layout::manifest_path(directory));
    if (!parsed) return std::move(parsed).error();
    CheckedManifest checked{std::move(parsed).value(), {}};
    const PersistedManifest& manifest = checked.manifest;
    if (Status valid = manifest.validate(); !valid) return std::move(valid).error();
    auto located = manifest.data_directory(directory);
    if (!located) return std::move(located).error();
    checked.data_directory = located.value().string();

    // 4: every size before any content.
    if (Status sizes = validate_snapshot_file_sizes(manifest, checked.data_directory); !sizes) {
        return std::move(sizes).error();
    }
    return checked;
}

/// Steps 5-10: each file read once, its digest checked on the very bytes then
/// decoded. The files are independent until the checks after this, so two cores
/// share them; failures are kept per file, for `check_decoded_files`.
void decode_files(Decoded& decoded, const std::string& data) {
    for (DataFile& file : data_files(decoded.manifest, data)) decoded.files.emplace(file.name, file);
    for (const auto& entry : decoded.files) decoded.outcomes[entry.first];
    decoded.allocate_rows();
    // The records first, while little of the index is built: their text and what
    // is read from it stay until the end, and beside the finished index they would
    // raise the load's peak. With the records read straight from the text a save
    // writes, the chunk file is the largest job; the keyword file, then the rows
    // (read straight into place) take the other core. Both decoders stream, so
    // neither payload is ever whole in memory beside the other. What derives from
    // the chunks alone follows them, and then that core helps fault in the rows
    // until the other has read them: whichever core is done first takes the slack.
    run_in_parallel(
        [&] {
            decoded.record_state();
            decoded.chunks();
            decoded.tombstone_flags();
            decoded.document_metadata();
            decoded.metadata_filter();
            decoded.prefault_rows();
        },
        [&] {
            decoded.keyword_file();
            decoded.vectors();
            decoded.rows_done.store(true, std::memory_order_relaxed);
        });
}

/// The first failure of the decoded files in the order a sequential load meets
/// them: with digests, any read or digest failure in file order (5: every file is
/// read for its digest before any is decoded); then each part's reading (without
/// digests, a file is first read at its own step), decoding and checks against
/// the parts before it (6: vectors; 7: chunks, their count; 8: tombstones agree
/// with the chunks' flags; 9: the keyword file against the chunks; 10: records).
Status check_decoded_files(Decoded& decoded) {
    const PersistedManifest& manifest = decoded.manifest;
    auto read_failure = [&](std::string_view name) -> std::optional<TessarinError> {
        auto found = decoded.outcomes.find(name);
        if (found == decoded.outcomes.end() || !found->second.read_failure) return std::nullopt;
        return std::move(*found->second.read_failure);
    };
    const bool digests = manifest.checksums.has_value();
    if (digests) {
        for (const std::string_view name : {layout::vectors_file, layout::chunks_file, layout::records_file,
                                            layout::tombstones_file, layout::bm25_file}) {
            if (auto failure = read_failure(name)) return std::move(*failure);
        }
    }
    auto step_failure = [&](std::string_view name) -> std::optional<TessarinError> {
        if (!digests) {
            if (auto failure = read_failure(name)) return failure;
        }
        auto found = decoded.outcomes.find(name);
        if (found == decoded.outcomes.end() || !found->second.decode_failure) return std::nullopt;
        return std::move(*found->second.decode_failure);
    };

    // 6: vectors.
    if (auto failure = step_failure(layout::vectors_file)) return std::move(*failure);

    // 7: chunks.
    if (auto failure = step_failure(layout::chunks_file)) return std::move(*failure);
    CorpusState& corpus = *decoded.corpus;
    if (corpus.size() != manifest.vector_count) {
        return format_error("manifest vector count " + std::to_string(manifest.vector_count) +
                            " does not match chunk count " + std::to_string(corpus.size()));
    }

    // 8: tombstones agree with the chunks' flags.
    if (auto failure = step_failure(layout::tombstones_file)) return std::move(*failure);
    {
        const std::string& path = decoded.files.at(layout::tombstones_file).path;
        const std::vector<std::uint8_t>& flags = decoded.tombstones;
        if (flags.size() != corpus.size()) {
            return format_error("tombstone count " + std::to_string(flags.size()) + " does not match chunk count " +
                                std::to_string(corpus.size()));
        }
        for (std::size_t i = 0; i < flags.size(); ++i) {
            if (flags[i] > 1) {
                return errors::CorruptIndex{path, "invalid tombstone byte " + std::to_string(flags[i]) +
                                                      " at offset " + std::to_string(i) + "; expected 0 or 1"};
            }
            if ((flags[i] == 1) != corpus.deleted(i)) {
                return errors::CorruptIndex{path, "chunk " + std::to_string(i) + " tombstone does not match chunk record"};
            }
        }
    }

    // 9: the keyword file, checked against the chunks.
    if (manifest.has_bm25) {
        if (auto failure = step_failure(layout::bm25_file)) return std::move(*failure);
        if (Status matches = validate_bm25_state_matches_chunks(*decoded.bm25, corpus,
                                                                decoded.files.at(layout::bm25_file).path);
            !matches) {
            return std::move(matches).error();
        }
    }

    // 10: records.
    if (auto failure = step_failure(layout::records_file)) return std::move(*failure);
    return {};
}

/// The records and identities of a records file read by the general reader
/// (nothing for the form a save writes, which is read straight from its text).
struct GeneralRecords {
    std::vector<std::pair<ChunkIdentity, std::uint64_t>> identities;
    RecordStore record_store;
};

/// Step 13: identities, each named once, sorted by identity.
Result<GeneralRecords> take_general_records(Decoded& decoded) {
    const PersistedManifest& manifest = decoded.manifest;
    std::optional<PersistedRecordState>& records = decoded.records;
    GeneralRecords taken{{}, RecordStore{CorpusId::from_trusted(manifest.corpus_id), {}}};
    std::vector<std::pair<ChunkIdentity, std::uint64_t>>& identities = taken.identities;
    if (records) {
        identities = std::move(records->chunk_identities);
        taken.record_store = std::move(records->record_store);
        // A save writes them strictly ascending; only another list needs sorting.
        bool ascending = true;
        for (std::size_t i = 1; i < identities.size() && ascending; ++i) {
            ascending = identities[i - 1].first < identities[i].first;
        }
        // Sorted with the list position as a tie-break, so the first repeat in list order is found.
        std::vector<std::size_t> order(ascending ? 0 : identities.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (identities[a].first != identities[b].first) return identities[a].first < identities[b].first;
            return a < b;
        });
        std::optional<std::size_t> first_repeat;
        for (std::size_t i = 1; i < order.size(); ++i) {
            if (identities[order[i]].first == identities[order[i - 1]].first &&
                (!first_repeat || order[i] < *first_repeat)) {
                first_repeat = order[i];
            }
        }
        if (first_repeat) {
            const ChunkIdentity& repeated = identities[*first_repeat].first;
            return format_error("canonical record payload repeats chunk identity " + repeated.record_id.str() + "/" +
                                repeated.chunk_key.str());
        }
        if (!ascending) {
            std::vector<std::pair<ChunkIdentity, std::uint64_t>> sorted;
            sorted.reserve(identities.size());
            for (std::size_t i : order) sorted.push_back(std::move(identities[i]));
            identities = std::move(sorted);
        }
    }
    return taken;
}

/// Steps 16-17: two tasks that touch disjoint parts of the corpus share the cores;
/// the record check's verdict is reported after them (a failed check discards the
/// corpus, and with it anything stored meanwhile).
Status rebuild_and_check(Decoded& decoded, RetrievalIndex& retrieval, const GeneralRecords& general) {
    const PersistedManifest& manifest = decoded.manifest;
    CorpusState& corpus = *decoded.corpus;
    std::optional<SavedRecordState>& saved = decoded.saved_records;
    const std::vector<std::pair<ChunkIdentity, std::uint64_t>>& identities = general.identities;
    const RecordStore& record_store = general.record_store;
    Status record_check;
    run_in_parallel(
        [&] {
            // 16: keyword state from the texts when the file was not saved; deleted
            // chunks are indexed as inactive.
            if (!manifest.has_bm25 && retrieval.bm25) {
                Bm25Index rebuilt(Bm25Config{});
                for (std::size_t offset = 0; offset < corpus.size(); ++offset) {
                    rebuilt.add_chunk(corpus.chunk_id(offset), corpus.text(offset), !corpus.deleted(offset));
                }
                retrieval.bm25 = std::move(rebuilt);
            }
            // The saved chunk keys, for the identities that name a stored chunk (the
            // check says whether they all do).
            if (saved) {
                for (const SavedRecordState::Identity& identity : saved->identities) {
                    const auto offset = corpus.chunk_offsets().get(identity.chunk_id);
                    if (!offset || *offset >= corpus.size()) continue;
                    corpus.set_loaded_key(*offset, ChunkKey::from_trusted(std::string(identity.chunk_key)));
                }
            }
        },
        [&] {
            // 17: the record state check. The form a save writes holds only valid
            // records in order, its identities sorted without repeats.
            if (saved) {
                if (saved->corpus_id != corpus.corpus_id().str()) {
                    record_check = format_error("canonical record corpus does not match the index corpus");
                    return;
                }
                const auto& documents = saved->documents;
                // Each document's slot, mostly found through the identities the check resolves anyway.
                std::vector<std::optional<CorpusState::Slot>> slots(documents.size());
                record_check = validate_loaded_identities(
                    saved->identities.size(),
                    [&](std::size_t i) {
                        const SavedRecordState::Identity& identity = saved->identities[i];
                        return IdentityView{identity.record_id, identity.chunk_key, identity.chunk_id};
                    },
                    documents.size(), [&](std::size_t j) { return documents[j].id; }, corpus, &slots);
                if (!record_check) return;
                // What the text held is already in the form the corpus keeps: no record
                // objects, and the fields already in the metadata pool.
                MetadataPool& pool = corpus.metadata_pool();
                for (std::size_t d = 0; d < documents.size(); ++d) {
                    const SavedRecordState::Document& document = documents[d];
                    const CorpusState::Slot slot = slots[d] ? *slots[d] : corpus.intern_record(document.id);
                    corpus.set_document_record(slot, decoded.document_fields[d], document.content);
                    pool.release(decoded.document_fields[d]);
                }
                return;
            }
            if (record_store.corpus_id != corpus.corpus_id()) {
                record_check = format_error("canonical record corpus does not match the index corpus");
            } else if (Status valid = RecordStore::validate(record_store); !valid) {
                record_check = std::move(valid);
            } else {
                std::vector<std::string_view> ids;
                ids.reserve(record_store.records.size());
                for (const auto& entry : record_store.records) ids.push_back(entry.first.str());
                record_check = validate_loaded_identities(
                    identities.size(),
                    [&](std::size_t i) {
                        const auto& [identity, chunk_id] = identities[i];
                        return IdentityView{identity.record_id.str(), identity.chunk_key.str(), chunk_id};
                    },
                    ids.size(), [&](std::size_t j) { return ids[j]; }, corpus);
            }
        });
    return record_check;
}

/// Stores what the checks passed: the general records and every identity's key.
void store_records(Decoded& decoded, GeneralRecords& general) {
    CorpusState& corpus = *decoded.corpus;
    std::optional<SavedRecordState>& saved = decoded.saved_records;
    if (saved) {
        saved.reset();
        Payload().swap(decoded.records_text);
    }
    for (auto& [id, record] : general.record_store.records) {
        corpus.set_loaded_record(corpus.intern_record(id.str()), std::move(record));
    }
    for (const auto& [identity, chunk_id] : general.identities) {
        corpus.set_loaded_key(*corpus.chunk_offsets().get(chunk_id), identity.chunk_key);
    }
}

}  // namespace

Result<ExactVectorIndex> load_index(const std::string& directory) {
    auto checked = read_checked_manifest(directory);
    if (!checked) return std::move(checked).error();
    const PersistedManifest& manifest = checked.value().manifest;

    Decoded decoded(manifest);
    decode_files(decoded, checked.value().data_directory);
    if (Status parts = check_decoded_files(decoded); !parts) return std::move(parts).error();
    EncodedVectorStore& store = *decoded.store;
    CorpusState& corpus = *decoded.corpus;

    // 11-12: the index around the decoded parts.
    RetrievalConfiguration configuration{Bm25Config{}, static_cast<std::size_t>(manifest.dimension), manifest.metric,
                                         manifest.vector_encoding};
    auto retrieval = RetrievalIndex::create(configuration);
    if (!retrieval) return std::move(retrieval).error();
    corpus.set_corpus_generation(manifest.generation);
    retrieval.value().store = std::move(store);

    auto general = take_general_records(decoded);
    if (!general) return std::move(general).error();

    // 14: keyword state from the file.
    if (manifest.has_bm25) retrieval.value().bm25 = std::move(decoded.bm25->index);

    // 15: the metadata index over the live chunks, built beside the decoding.
    retrieval.value().metadata_index = std::move(*decoded.metadata_index);

    if (Status records = rebuild_and_check(decoded, retrieval.value(), general.value()); !records) {
        return std::move(records).error();
    }
    store_records(decoded, general.value());

    // 18: the manifest's live count.
    if (corpus.active_offsets().size() != manifest.active_chunk_count) {
        return format_error("manifest active chunk count " + std::to_string(manifest.active_chunk_count) +
                            " does not match loaded active chunk count " +
                            std::to_string(corpus.active_offsets().size()));
    }
    return ExactVectorIndex::from_loaded_parts(std::move(corpus), std::move(retrieval).value());
}

}  // namespace tessarin
