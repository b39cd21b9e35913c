// The records file `records.bin`: the canonical records of a corpus and the
// identities that name its chunks, as compact JSON. Written straight from the
// live corpus state; read back by the general reader (any member order, the exact
// error on failure) or, for the text a save writes, by the direct reader below.
//
// The direct reader takes the record state exactly as a save writes it, without
// the general JSON reader: compact text, records strictly ascending by id, each a
// document (type "Document", content present, its id repeated as the map key)
// whose fields are strictly ascending and hold strings, integers, finite floats or
// booleans, and identities strictly ascending by record id then chunk key. Any
// other text, valid or not, is not recognised: the reader returns nothing and
// leaves it to `parse_persisted_record_state`, which gives the same state or the
// exact error. What it recognises carries the values that parser would give, so a
// state built from either is the same. Strings without escapes are views into the
// text, which must outlive the result.
#pragma once

#include <cstdint>      // std::uint64_t
#include <deque>        // std::deque
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::pair
#include <vector>       // std::vector

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/index/corpus_state.h"
#include "core/model/metadata.h"
#include "core/model/record_store.h"

namespace tessarin {

/// @brief What `records.bin` holds: the store and the identity-to-chunk pairs.
struct PersistedRecordState {
    RecordStore record_store;
    std::vector<std::pair<ChunkIdentity, std::uint64_t>> chunk_identities;
    bool operator==(const PersistedRecordState&) const = default;
};

/// The compact JSON of the record state a snapshot stores: the text of
/// `to_json(PersistedRecordState{corpus.record_store(), corpus.chunk_identities()})`,
/// written without building either.
Result<std::string, json::WriteError> records_file_json(const CorpusState& corpus);

void write_json(json::Writer& writer, const PersistedRecordState& state);
/// The general reader of the same form, for use inside `json::parse`.
PersistedRecordState read_persisted_record_state(json::Reader& reader);
/// The persisted state from its JSON text, or the reader's error.
Result<PersistedRecordState, json::Error> parse_persisted_record_state(std::string_view text);

/// @brief The record state as the direct reader finds it in the text a save writes.
struct SavedRecordState {
    struct Field {
        std::string_view name;
        MetadataValue value = MetadataValue::boolean(false);
    };
    struct Document {
        std::string_view id;
        std::string_view content;
        std::size_t fields_begin = 0;  // into `fields`
        std::size_t fields_end = 0;
    };
    struct Identity {
        std::string_view record_id;
        std::string_view chunk_key;
        std::uint64_t chunk_id = 0;
    };
    std::string_view corpus_id;
    std::vector<Document> documents;
    std::vector<Field> fields;
    std::vector<Identity> identities;
    std::deque<std::string> unescaped;  // the strings that had escapes; views point here
};

std::optional<SavedRecordState> read_saved_record_state(std::string_view text);

}  // namespace tessarin
