/*
 * Builds a retrieval database whose vector dimension is not known until the first chunk with an
 * embedding arrives. Records without chunks that come before then wait in `pending_`. The first
 * record with chunks fixes the dimension, creates the exact vector index, replays the waiting
 * records into it, and only then installs the index in `database_`. After that, each upsert goes
 * straight to the index once the builder's own checks pass: a valid record, a non-empty first
 * embedding, and the database's dimension. `build` moves the index out and leaves the builder
 * empty.
 */
#include "core/database/database_builder.h"

#include <utility>  // std::move

#include "core/index/retrieval_index.h"

namespace tessarin {
namespace {

// Shared by the single and the batch upsert, so both report an empty first embedding with the same
// error.
TessarinError empty_embedding() {
    return errors::MissingEmbedding{
        "embedding must contain at least one value; pass the vector produced by your embedding model"};
}

}  // namespace

Result<RetrievalDatabaseBuilder> RetrievalDatabaseBuilder::create(std::string corpus_id, VectorMetric metric,
                                                                  VectorEncoding encoding) {
    // Only the length rule: a corpus id is a name shown back to people, not a key.
    auto checked = CorpusId::create(std::move(corpus_id));
    if (!checked) return std::move(checked).error();
    return RetrievalDatabaseBuilder(std::move(checked).value().str(), metric, encoding);
}

Result<std::vector<std::uint64_t>> RetrievalDatabaseBuilder::upsert_record(
    Record record, MetadataMap projected_metadata, const std::vector<RecordChunkInput>& chunks) {
    if (Status valid = Record::validate(record); !valid) return std::move(valid).error();
    if (chunks.empty()) {
        // Before a database exists, a chunkless record cannot be indexed, because the index needs
        // a dimension; it waits here to be replayed.
        if (!database_) {
            // Nothing more is checked: the index checks the record when it is replayed.
            pending_.push_back(PendingRecord{std::move(record), std::move(projected_metadata), {}});
            return std::vector<std::uint64_t>{};
        }
        return database_->index_.upsert_record(std::move(record), projected_metadata, chunks);
    }
    // The first chunk decides; the index checks the others against it.
    const std::size_t dimension = chunks.front().embedding.size();
    if (dimension == 0) {
        return empty_embedding();
    }
    if (!database_) return create_database(dimension, std::move(record), projected_metadata, chunks);
    // Example: if the first record with chunks had 384 values, a later first chunk of 768 values
    // gets DimensionMismatch{384, 768}.
    if (dimension != database_->dimension()) return errors::DimensionMismatch{database_->dimension(), dimension};
    return database_->index_.upsert_record(std::move(record), projected_metadata, chunks);
}

Result<std::vector<std::vector<std::uint64_t>>> RetrievalDatabaseBuilder::upsert_records(
    std::span<RecordUpsert> records) {
    std::vector<std::vector<std::uint64_t>> added;
    added.reserve(records.size());
    std::size_t next = 0;
    // Until the first record with chunks creates the database, one at a time.
    for (; next < records.size() && !database_; ++next) {
        RecordUpsert& one = records[next];
        auto ids = upsert_record(std::move(one.record), std::move(one.projected_metadata), one.chunks);
        if (!ids) return std::move(ids).error();
        added.push_back(std::move(ids).value());
    }
    if (next == records.size()) return added;
    // Then the run of records that pass this builder's own checks goes to the index
    // as one batch; the first that does not ends the call with its error, unless the
    // index stopped earlier.
    std::size_t end = next;
    std::optional<TessarinError> refused;
    // Scans forward without touching the index, and chunkless records need no dimension check.
    // Example: if the third of five remaining records has 768 values against 384, `end` stops on
    // it, the first two go to the index, and the mismatch error is returned afterwards.
    for (; end < records.size(); ++end) {
        const RecordUpsert& one = records[end];
        if (Status valid = Record::validate(one.record); !valid) {
            refused = std::move(valid).error();
            break;
        }
        if (one.chunks.empty()) continue;
        const std::size_t dimension = one.chunks.front().embedding.size();
        if (dimension == 0) {
            refused = empty_embedding();
            break;
        }
        if (dimension != database_->dimension()) {
            refused = errors::DimensionMismatch{database_->dimension(), dimension};
            break;
        }
    }
    // The batch is sent even when `refused` is set, so the records before the refused one stay in
    // the index even though the call returns an error.
    auto ids = database_->index_.upsert_records(records.subspan(next, end - next));
    if (!ids) return std::move(ids).error();
    for (auto& one : ids.value()) added.push_back(std::move(one));
    if (refused) return std::move(*refused);
    return added;
}

Result<std::vector<std::uint64_t>> RetrievalDatabaseBuilder::create_database(
    std::size_t dimension, Record record, const MetadataMap& projected_metadata,
    const std::vector<RecordChunkInput>& chunks) {
    const RetrievalConfiguration configuration{Bm25Config{}, dimension, metric_, encoding_};
    auto created = ExactVectorIndex::try_with_retrieval_configuration_in_corpus(configuration, corpus_id_);
    if (!created) return std::move(created).error();
    ExactVectorIndex& index = created.value();
    // Copies: on failure the pending records must stay as they were.
    for (const PendingRecord& pending : pending_) {
        auto replayed = index.upsert_record(pending.record, pending.projected_metadata, pending.chunks);
        if (!replayed) return std::move(replayed).error();
    }
    auto ids = index.upsert_record(std::move(record), projected_metadata, chunks);
    if (!ids) return std::move(ids).error();
    // Pending records are dropped only after every replay and the new record have succeeded. An
    // earlier failure leaves the builder without a database and with its pending records, and the
    // partly filled index is discarded along with `created`.
    pending_.clear();
    pending_.shrink_to_fit();
    database_.emplace(std::move(created).value());
    return ids;
}

Result<std::vector<std::uint64_t>> RetrievalDatabaseBuilder::upsert_document(std::string document_id,
                                                                             std::string text,
                                                                             MetadataMap metadata,
                                                                             std::vector<float> embedding) {
    // The same document id serves as record id and chunk key. It is copied for the first so that
    // it can be moved into the second.
    auto id = RecordId::create(document_id);
    if (!id) return std::move(id).error();
    auto key = ChunkKey::create(std::move(document_id));
    if (!key) return std::move(key).error();
    auto type = RecordType::create("Document");
    if (!type) return std::move(type).error();

    Record record;
    record.id = std::move(id).value();
    record.record_type = std::move(type).value();
    // The text is copied into the record's content and moved into its single chunk.
    record.content = text;
    std::vector<RecordChunkInput> chunks;
    chunks.push_back(RecordChunkInput{std::move(key).value(), std::move(text), std::move(embedding), {}});
    return upsert_record(std::move(record), std::move(metadata), chunks);
}

Result<RetrievalDatabase> RetrievalDatabaseBuilder::build() && {
    // Whatever happens, the caller's builder is left empty: it has been consumed.
    RetrievalDatabaseBuilder consumed = std::move(*this);
    // Moving out need not leave these members empty, so they are cleared to make the consumed
    // builder hold nothing.
    pending_.clear();
    database_.reset();
    if (!consumed.database_) {
        return errors::MissingEmbedding{"at least one searchable document is required before building a retrieval "
                                        "database"};
    }
    return std::move(*consumed.database_);
}

std::optional<std::size_t> RetrievalDatabaseBuilder::dimension() const noexcept {
    // Empty until the first record with chunks has created the database.
    if (!database_) return std::nullopt;
    return database_->dimension();
}

}  // namespace tessarin
