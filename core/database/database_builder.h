// Building a retrieval database from canonical records and documents. The index
// dimension is only known from the first embedding, so records without chunks
// that arrive before it are kept pending, in arrival order, and replayed into the
// index that the first record with chunks creates. Every call either completes or
// leaves the builder as it was: a failed creation drops the half-built index and
// keeps the pending records. `build` consumes the builder whatever its outcome.
#pragma once

#include <cstddef>   // std::size_t
#include <cstdint>   // std::uint64_t
#include <optional>  // std::optional
#include <span>      // std::span
#include <string>    // std::string
#include <vector>    // std::vector

#include "core/base/error.h"
#include "core/model/metadata.h"
#include "core/model/record_store.h"
#include "core/database/retrieval_database.h"
#include "core/model/types.h"

namespace tessarin {

/// A record received before the database exists (its chunks are always empty).
struct PendingRecord {
    Record record;
    MetadataMap projected_metadata;
    std::vector<RecordChunkInput> chunks;
};

/// @brief Collects records until the first embedding fixes the dimension, then
/// upserts into the database it created.
class RetrievalDatabaseBuilder {
public:
    /// An empty builder; the corpus id must hold 1 to 128 bytes (`InvalidIdentity`
    /// of kind "CorpusId" otherwise). Nothing else is checked here: an encoding no
    /// index supports fails when the first record with chunks arrives.
    static Result<RetrievalDatabaseBuilder> create(std::string corpus_id, VectorMetric metric,
                                                   VectorEncoding encoding);

    /// Adds or replaces a record with its chunks; returns the new chunk ids in chunk
    /// order, empty when the record was kept pending. Only the record's values are
    /// checked, not its identifiers; chunk keys are checked by the index.
    Result<std::vector<std::uint64_t>> upsert_record(Record record, MetadataMap projected_metadata,
                                                     const std::vector<RecordChunkInput>& chunks);
    /// `upsert_record` of each record in order (consuming them), with the same
    /// results and errors; once the database exists, the index takes them as a batch
    /// (`ExactVectorIndex::upsert_records`). The first failure stops the call; the
    /// records before it stay.
    Result<std::vector<std::vector<std::uint64_t>>> upsert_records(std::span<RecordUpsert> records);
    /// A record of type "Document" whose content is `text`, with one chunk keyed by
    /// the document id; the identifiers are checked by their rules first.
    Result<std::vector<std::uint64_t>> upsert_document(std::string document_id, std::string text,
                                                       MetadataMap metadata, std::vector<float> embedding);

    /// The database, or `MissingEmbedding` when no record with chunks was accepted.
    Result<RetrievalDatabase> build() &&;

    /// The database's dimension; none while collecting.
    std::optional<std::size_t> dimension() const noexcept;
    std::span<const PendingRecord> pending() const noexcept { return pending_; }
    const std::optional<RetrievalDatabase>& database() const noexcept { return database_; }
    const std::string& corpus_id() const noexcept { return corpus_id_; }

private:
    RetrievalDatabaseBuilder(std::string corpus_id, VectorMetric metric, VectorEncoding encoding)
        : corpus_id_(std::move(corpus_id)), metric_(metric), encoding_(encoding) {}

    /// The index for dimension `dimension` holding every pending record and then this one.
    Result<std::vector<std::uint64_t>> create_database(std::size_t dimension, Record record,
                                                       const MetadataMap& projected_metadata,
                                                       const std::vector<RecordChunkInput>& chunks);

    std::string corpus_id_;
    std::vector<PendingRecord> pending_;
    std::optional<RetrievalDatabase> database_;
    VectorMetric metric_;
    VectorEncoding encoding_;
};

}  // namespace tessarin
