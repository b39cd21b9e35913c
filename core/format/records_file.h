// The record state exactly as a save writes it, read without the general JSON
// reader: compact text, records strictly ascending by id, each a document (type
// "Document", content present, its id repeated as the map key) whose fields are
// strictly ascending and hold strings, integers, finite floats or booleans, and
// identities strictly ascending by record id then chunk key. Any other text, valid
// or not, is not recognised: the reader returns nothing and leaves it to
// `parse_persisted_record_state`, which gives the same state or the exact error.
// What it recognises carries the values that parser would give, so a state built
// from either is the same. Strings without escapes are views into the text, which
// must outlive the result.
#pragma once

#include <cstdint>      // std::uint64_t
#include <deque>        // std::deque
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "core/model/metadata.h"

namespace tessarin {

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
