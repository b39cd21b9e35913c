// The index as a store of documents: looking documents up by id, listing and
// counting the live chunks a filter matches, deleting many documents at once and
// replacing a document's metadata in place. Filters are narrowed by the metadata
// index before any chunk is looked at, so a selective filter never walks the corpus;
// deletions leave the offset sets in bulk.
#include <algorithm>  // std::find_if
#include <utility>    // std::pair

#include "core/index/exact_index.h"

namespace tessarin {

namespace {

// The live chunks among a filter's candidates that match it, in offset order, until
// `visit` returns false. The metadata index holds the live chunks only, so an exact
// set needs no further look at them; a loose one (or none) is matched chunk by chunk.
template <typename Visit>
Status visit_matching(const CorpusState& corpus, const Filter& filter,
                      const MetadataFilterIndex::Candidates& candidates, Visit&& visit) {
    // An exact candidate set already holds just the live chunks that match, so each is visited
    // without reading its metadata; `for_each_while` stops as soon as `visit` returns false.
    if (candidates.offsets && candidates.exact) {
        candidates.offsets->for_each_while(visit);
        return {};
    }
    std::optional<TessarinError> failure;
    // Returns false to stop the walk: on a match error (kept in `failure`) or when `visit` asks to
    // stop; a chunk that does not match returns true so the walk goes on.
    auto matching = [&](std::size_t offset) {
        auto matched = matches(filter, corpus.metadata(offset));
        if (!matched) {
            failure = std::move(matched).error();
            return false;
        }
        return !matched.value() || visit(offset);
    };
    // A loose candidate set is only a superset of the matches, so each candidate is still matched;
    // with no set at all, every live offset is.
    if (candidates.offsets) {
        candidates.offsets->for_each_while(matching);
    } else {
        corpus.active_offsets().for_each_while(matching);
    }
    // A match error wins over a walk that ended normally, so callers never see a partial result
    // without the error.
    if (failure) return std::move(*failure);
    return {};
}

}  // namespace

template <typename Visit>
Status ExactVectorIndex::visit_live(const std::optional<Filter>& filter, Visit&& visit) const {
    // With no filter every live chunk is visited in offset order, and the metadata index is never
    // asked.
    if (!filter) {
        corpus_.active_offsets().for_each_while(visit);
        return {};
    }
    // A filter the metadata index rejects fails here, before any chunk is visited.
    auto narrowed = retrieval_.metadata_index.candidates(*filter);
    if (!narrowed) return std::move(narrowed).error();
    return visit_matching(corpus_, *filter, narrowed.value(), visit);
}

// Looks each id up and keeps only records with a body, so unknown ids and slots holding only a
// generation (Body::None) are skipped; the result follows the order of `ids`, may be shorter, and
// repeats a document whose id is repeated. Its views point into the corpus and stay valid only
// until the next change.
std::vector<DocumentView> ExactVectorIndex::documents(std::span<const std::string_view> ids) const {
    std::vector<DocumentView> found;
    found.reserve(ids.size());
    for (std::string_view id : ids) {
        const auto slot = corpus_.find_record(id);
        if (!slot) continue;
        DocumentView document;
        switch (corpus_.record_body(*slot)) {
            case CorpusState::Body::None: continue;
            case CorpusState::Body::Document: document.metadata = &corpus_.document_fields(*slot); break;
            case CorpusState::Body::General: document.record = &corpus_.general_record(*slot); break;
        }
        document.id = corpus_.record_name(*slot);
        // Chunks come in ascending offset, from the record's run or its scattered list.
        corpus_.for_each_live(*slot, [&](std::size_t offset) { document.chunks.push_back(corpus_.view(offset)); });
        found.push_back(std::move(document));
    }
    return found;
}

Result<std::vector<ChunkView>> ExactVectorIndex::live_chunks(const std::optional<Filter>& filter, std::size_t skip,
                                                             std::size_t limit) const {
    std::vector<ChunkView> chunks;
    // A zero limit returns at once, without visiting chunks or checking the filter. For example,
    // skip 2 and limit 3 over matches at offsets 5, 7, 9, 11, 13 pass over 5 and 7, then take 9,
    // 11 and 13, and return false after 13 so the walk stops.
    if (limit == 0) return chunks;
    Status visited = visit_live(filter, [&](std::size_t offset) {
        if (skip > 0) {
            --skip;
            return true;
        }
        chunks.push_back(corpus_.view(offset));
        return chunks.size() < limit;
    });
    if (!visited) return std::move(visited).error();
    return chunks;
}

Result<std::size_t> ExactVectorIndex::count_live_chunks(const std::optional<Filter>& filter) const {
    // With no filter the count is the size of the live offset set, with no chunk visited.
    if (!filter) return corpus_.active_offsets().size();
    auto narrowed = retrieval_.metadata_index.candidates(*filter);
    if (!narrowed) return std::move(narrowed).error();
    // An exact candidate set is counted by its size; only a loose or absent set is matched chunk
    // by chunk.
    if (narrowed.value().offsets && narrowed.value().exact) return narrowed.value().offsets->size();
    std::size_t count = 0;
    Status visited = visit_matching(corpus_, *filter, narrowed.value(), [&](std::size_t) {
        ++count;
        return true;
    });
    if (!visited) return std::move(visited).error();
    return count;
}

bool ExactVectorIndex::stored_embedding(std::uint64_t chunk_id, std::span<float> out) const noexcept {
    // An unknown id, or an offset beyond the chunk columns, gives false. Deletion is not checked
    // here, so a tombstoned chunk still held at its offset is decoded too.
    const auto offset = corpus_.chunk_offsets().get(chunk_id);
    if (!offset || *offset >= corpus_.size()) return false;
    return retrieval_.store.decode_row(*offset, retrieval_.dimension, out);
}

std::size_t ExactVectorIndex::tombstone_records(std::span<const CorpusState::Slot> slots) {
    // The corpus tombstones first and returns the offsets in ascending order. Their metadata maps
    // are still readable afterwards, because tombstoning marks chunks deleted without dropping
    // their maps. The metadata index and the BM25 index then lose all of them in one call each.
    const std::vector<std::size_t> offsets = corpus_.tombstone_records(slots);
    std::vector<const MetadataMap*> metadata(offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) metadata[i] = &corpus_.metadata(offsets[i]);
    retrieval_.metadata_index.remove_all(offsets, metadata);
    if (retrieval_.bm25) {
        std::vector<std::uint64_t> chunk_ids(offsets.size());
        std::vector<std::string_view> texts(offsets.size());
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            chunk_ids[i] = corpus_.chunk_id(offsets[i]);
            texts[i] = corpus_.text(offsets[i]);
        }
        retrieval_.bm25->deactivate_chunks(chunk_ids, texts);
    }
    return offsets.size();
}

std::size_t ExactVectorIndex::delete_slots(std::span<const CorpusState::Slot> slots) {
    // The return value counts tombstoned chunks, not documents.
    const std::size_t count = tombstone_records(slots);
    bool removed = false;
    for (CorpusState::Slot slot : slots) {
        // A text that is no valid record id names no record of its own (see `delete_document`).
        if (RecordId::create(std::string(corpus_.record_name(slot)))) removed = corpus_.erase_record(slot) || removed;
    }
    // The generation moves only when a chunk was tombstoned or a body erased, so deleting unknown
    // or already deleted ids changes nothing.
    if (count > 0 || removed) corpus_.bump_generation();
    return count;
}

std::size_t ExactVectorIndex::delete_documents(std::span<const std::string_view> ids) {
    std::vector<CorpusState::Slot> slots;
    slots.reserve(ids.size());
    for (std::string_view id : ids) {
        // Ids with no slot are dropped silently.
        if (const auto slot = corpus_.find_record(id)) slots.push_back(*slot);
    }
    return delete_slots(slots);
}

Result<std::vector<std::string_view>> ExactVectorIndex::document_ids_where(const Filter& filter) const {
    auto slots = document_slots_where(filter);
    if (!slots) return std::move(slots).error();
    std::vector<std::string_view> ids;
    ids.reserve(slots.value().size());
    for (const CorpusState::Slot slot : slots.value()) ids.push_back(corpus_.record_name(slot));
    return ids;
}

Result<std::size_t> ExactVectorIndex::delete_documents_where(const Filter& filter) {
    auto slots = document_slots_where(filter);
    if (!slots) return std::move(slots).error();
    return delete_slots(slots.value());
}

Result<std::vector<CorpusState::Slot>> ExactVectorIndex::document_slots_where(const Filter& filter) const {
    // Each document once, in the order its first matching chunk was added.
    std::vector<CorpusState::Slot> slots;
    std::vector<bool> seen;
    // `seen` grows up to the highest slot met. For example, slot 4 first makes it 5 long, and a
    // later slot 1 is already in range.
    Status visited = visit_live(filter, [&](std::size_t offset) {
        const CorpusState::Slot slot = corpus_.record_slot(offset);
        if (slot >= seen.size()) seen.resize(slot + std::size_t{1}, false);
        if (!seen[slot]) {
            seen[slot] = true;
            slots.push_back(slot);
        }
        return true;
    });
    if (!visited) return std::move(visited).error();
    return slots;
}

Result<bool> ExactVectorIndex::check_metadata_update(std::string_view id, const MetadataMap& metadata) const {
    // Gives false for an unknown id or a slot without a body, and an error for a general record or
    // for a field name or value an upsert would refuse. Nothing is changed.
    const auto slot = corpus_.find_record(id);
    if (!slot || corpus_.record_body(*slot) == CorpusState::Body::None) return false;
    if (corpus_.record_body(*slot) == CorpusState::Body::General) {
        return errors::InvalidQueryParameter{
            "document_id", "'" + std::string(id) + "' is a record of type '" +
                               corpus_.general_record(*slot).record_type.str() +
                               "', not a document; only documents' metadata can be replaced"};
    }
    // The checks an upsert runs on a document's metadata, in its order.
    for (const auto& [name, value] : metadata) {
        if (auto field = FieldName::create(name); !field) return std::move(field).error();
        if (Status valid = RecordValue::validate(record_value_of(value), name); !valid) return std::move(valid).error();
    }
    return true;
}

Result<bool> ExactVectorIndex::update_document_metadata(std::string_view id, const MetadataMap& metadata) {
    auto checked = check_metadata_update(id, metadata);
    // An error or a false result is passed on untouched.
    if (!checked || !checked.value()) return checked;
    const auto slot = corpus_.find_record(id);

    MetadataPool& pool = corpus_.metadata_pool();
    // Copies: acquiring a map may move the pool's maps.
    const MetadataPool::Id old_document = corpus_.document_metadata_id(*slot);
    const MetadataMap before = pool.get(old_document);
    // `new_document` carries one reference of its own here, dropped once the record has been given
    // the id.
    const MetadataPool::Id new_document = pool.acquire_copy(metadata);
    // The chunks of a document mostly share a few maps: each is rebuilt once.
    std::vector<std::pair<MetadataPool::Id, MetadataPool::Id>> rebuilt;
    corpus_.for_each_live(*slot, [&](std::size_t offset) {
        const MetadataPool::Id old_chunk = corpus_.metadata_id(offset);
        auto known = std::find_if(rebuilt.begin(), rebuilt.end(), [&](const auto& pair) { return pair.first == old_chunk; });
        if (known == rebuilt.end()) {
            MetadataPool::Id next = new_document;
            // A chunk keeps only the fields that differ from the old document map, laid over the
            // new metadata. For example, old {a:1, b:2} and chunk {a:1, b:5, c:3} leave own {b:5,
            // c:3}. A chunk sharing the document's own map simply takes the new document map.
            if (old_chunk != old_document) {
                MetadataMap own;
                for (const auto& [name, value] : pool.get(old_chunk)) {
                    auto inherited = before.find(name);
                    if (inherited == before.end() || !(inherited->second == value)) own.emplace(name, value);
                }
                // Each entry in `rebuilt` holds one reference on its map, taken by `acquire` or
                // `retain` and released after the loop.
                next = pool.acquire(overlay_metadata(metadata, own));
            } else {
                pool.retain(next);
            }
            known = rebuilt.insert(rebuilt.end(), {old_chunk, next});
        }
        // When the rebuilt map is the very id the chunk already has, the index and the chunk are
        // left alone.
        if (known->second == old_chunk) return;
        // The index is updated first, while the old map is still referenced; `set_chunk_metadata`
        // drops that reference and may free the map.
        retrieval_.metadata_index.replace(offset, pool.get(old_chunk), pool.get(known->second));
        corpus_.set_chunk_metadata(offset, known->second);
    });
    for (const auto& [old_chunk, next] : rebuilt) pool.release(next);
    corpus_.set_document_record(*slot, new_document, corpus_.content(*slot));
    pool.release(new_document);
    // A successful update always moves the generation, even when no chunk map changed.
    corpus_.bump_generation();
    return true;
}

}  // namespace tessarin
