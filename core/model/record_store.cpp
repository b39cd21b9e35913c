/*
 * Implements canonical record checks, size estimates, store upserts, and the JSON writers and
 * readers for record values, records, stores and chunk identities. Validation walks values
 * recursively and stops at the first non-finite float. It names that float by a path built from
 * field names, list indexes and map keys. Writers and readers mirror each other: every value
 * except a bare Null is an object with one member named after its kind, and maps are read back
 * through `read_map`, which expects keys in sorted order. Readers build identifiers with
 * `from_trusted`, so `RecordStore::validate` is what catches a record stored under a key other
 * than its own id.
 */
#include "core/model/record_store.h"
#include "core/base/numeric.h"

#include <bit>       // std::bit_cast
#include <iterator>  // std::prev
#include <tuple>     // std::tie
#include <cmath>   // std::isfinite
#include <limits>  // std::numeric_limits

namespace tessarin {

Status RecordValue::validate(const RecordValue& value, const std::string& path) {
    switch (value.kind()) {
        case RecordValueKind::F64:
            if (!std::isfinite(value.as_f64())) {
                // Example: a NaN at index 1 of field "scores" fails with the path "scores[1]".
                // Only F64 values can fail; every other leaf kind passes.
                return errors::InvalidRecordValue{path, "non-finite floating-point values are not canonical"};
            }
            return {};
        case RecordValueKind::List: {
            const List& items = value.as_list();
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (Status status = validate(items[i], path + "[" + std::to_string(i) + "]"); !status) return status;
            }
            return {};
        }
        case RecordValueKind::Map:
            for (const auto& [key, item] : value.as_map()) {
                // Map entries extend the path with a dot and the key, so key "inner" under field
                // "meta" yields "meta.inner".
                if (Status status = validate(item, path + "." + key.str()); !status) return status;
            }
            return {};
        default:
            return {};
    }
}

std::uint64_t RecordValue::estimated_payload_bytes(const RecordValue& value) noexcept {
    switch (value.kind()) {
        // Counts payload bytes only: nothing for Null, 1 for a boolean, 8 for either number, text
        // length for strings, and for a map each key's length plus its value.
        case RecordValueKind::Null: return 0;
        case RecordValueKind::Bool: return 1;
        case RecordValueKind::I64:
        case RecordValueKind::F64: return 8;
        case RecordValueKind::String: return value.as_string().size();
        case RecordValueKind::List: {
            std::uint64_t total = 0;
            for (const RecordValue& item : value.as_list()) total = saturating_add(total, estimated_payload_bytes(item));
            return total;
        }
        case RecordValueKind::Map: {
            std::uint64_t total = 0;
            for (const auto& [key, item] : value.as_map()) {
                // Example: the map {"a": I64, "bc": Bool} estimates 1 + 8 + 2 + 1 = 12. Saturation
                // holds very large totals at the maximum instead of wrapping.
                total = saturating_add(total, saturating_add(key.str().size(), estimated_payload_bytes(item)));
            }
            return total;
        }
    }
    return 0;
}

bool operator==(const RecordValue& a, const RecordValue& b) noexcept {
    if (a.kind() != b.kind()) return false;
    if (a.kind() == RecordValueKind::F64) {
        // Bitwise, so 0.0 and -0.0 differ. Lists and maps fall through to the variant comparison
        // below, whose element comparisons call back into this operator, so nested floats also
        // compare bitwise.
        return std::bit_cast<std::uint64_t>(a.as_f64()) == std::bit_cast<std::uint64_t>(b.as_f64());
    }
    return a.payload_ == b.payload_;
}

Status Record::validate(const Record& record) {
    for (const auto& [name, value] : record.fields) {
        if (Status status = RecordValue::validate(value, name.str()); !status) return status;
    }
    return {};
}

Result<std::optional<Record>> RecordStore::upsert(RecordStore& store, Record record) {
    // Validation comes before any lookup, so an invalid record leaves the store untouched.
    if (Status status = Record::validate(record); !status) return std::move(status).error();
    std::optional<Record> replaced;
    auto found = store.records.find(record.id);
    if (found != store.records.end()) {
        replaced = std::move(found->second);
        // The existing map key is kept; the lookup found it, so it equals the new record's id.
        found->second = std::move(record);
    } else {
        // The id is copied first because `record` is moved in the same call, and the unspecified
        // argument order could otherwise read a moved-from id.
        RecordId key = record.id;
        store.records.emplace(std::move(key), std::move(record));
    }
    return replaced;
}

Status RecordStore::validate(const RecordStore& store) {
    for (const auto& [key, record] : store.records) {
        // Stops at the first record whose map key differs from its embedded id and reports that
        // key as the path. Otherwise each record's fields are checked in key order.
        if (key != record.id) {
            return errors::InvalidRecordValue{key.str(), "record map key does not match the embedded RecordId"};
        }
        if (Status status = Record::validate(record); !status) return status;
    }
    return {};
}

std::uint64_t RecordStore::estimated_payload_bytes(const RecordStore& store) noexcept {
    // Counts the corpus id, then per record its id, type, content and each field name with its
    // value. Map keys are not counted separately; they match the ids in a valid store.
    std::uint64_t total = store.corpus_id.str().size();
    for (const auto& [key, record] : store.records) {
        total = saturating_add(total, record.id.str().size());
        total = saturating_add(total, record.record_type.str().size());
        total = saturating_add(total, record.content ? record.content->size() : 0);
        for (const auto& [name, value] : record.fields) {
            total = saturating_add(total, saturating_add(name.str().size(), RecordValue::estimated_payload_bytes(value)));
        }
    }
    return total;
}

// ---------------------------------------------------------------------------------
// JSON

void write_json(json::Writer& writer, const RecordValue& value) {
    // Opens the one-member wrapper named after the kind. After calling it, each case writes its
    // payload, and the `end_object` after the switch closes the wrapper.
    auto tagged = [&](std::string_view kind) {
        writer.begin_object();
        writer.key(kind);
    };
    switch (value.kind()) {
        // Null is the only kind written as a bare string, so it returns early and skips the
        // closing `end_object`.
        case RecordValueKind::Null: writer.string("Null"); return;
        case RecordValueKind::Bool: tagged("Bool"); writer.boolean(value.as_bool()); break;
        case RecordValueKind::I64: tagged("I64"); writer.integer(value.as_i64()); break;
        case RecordValueKind::F64: tagged("F64"); writer.number(value.as_f64()); break;
        case RecordValueKind::String: tagged("String"); writer.string(value.as_string()); break;
        case RecordValueKind::List:
            tagged("List");
            writer.begin_array();
            // Example: a list holding I64 1 and Null is written as {"List":[{"I64":1},"Null"]}.
            for (const RecordValue& item : value.as_list()) write_json(writer, item);
            writer.end_array();
            break;
        case RecordValueKind::Map:
            tagged("Map");
            writer.begin_object();
            for (const auto& [key, item] : value.as_map()) {
                writer.key(key.str());
                write_json(writer, item);
            }
            writer.end_object();
            break;
    }
    writer.end_object();
}

void write_json(json::Writer& writer, const Record& record) {
    writer.begin_object();
    writer.key("id");
    writer.string(record.id.str());
    writer.key("record_type");
    writer.string(record.record_type.str());
    writer.key("fields");
    writer.begin_object();
    for (const auto& [name, value] : record.fields) {
        writer.key(name.str());
        write_json(writer, value);
    }
    writer.end_object();
    writer.key("content");
    // Absent content is written as null rather than omitted, so the member is always present.
    if (record.content) {
        writer.string(*record.content);
    } else {
        writer.null();
    }
    writer.end_object();
}

void write_json(json::Writer& writer, const RecordStore& store) {
    writer.begin_object();
    writer.key("corpus_id");
    writer.string(store.corpus_id.str());
    writer.key("records");
    writer.begin_object();
    for (const auto& [key, record] : store.records) {
        writer.key(key.str());
        write_json(writer, record);
    }
    writer.end_object();
    writer.end_object();
}

void write_json(json::Writer& writer, const ChunkIdentity& identity) {
    writer.begin_object();
    writer.key("record_id");
    writer.string(identity.record_id.str());
    writer.key("chunk_key");
    writer.string(identity.chunk_key.str());
    writer.end_object();
}

namespace {

// The seven kind names in enum order. They are used both to recognise a bare name and to list the
// accepted names in an unknown-variant error.
const std::initializer_list<std::string_view> record_value_kinds = {"Null", "Bool", "I64", "F64",
                                                                    "String", "List", "Map"};

// Reads an object of entries into `out`, refusing repeated keys. Stored maps come
// in key order, so entries are appended at the end while they keep it.
template <typename Key, typename Value, typename ReadValue>
void read_map(json::Reader& reader, std::map<Key, Value>& out, ReadValue&& read_value) {
    const json::Container object = reader.begin_object();
    std::string_view key;
    while (reader.next_member(object, key)) {
        typename std::map<Key, Value>::iterator entry;
        // Fast path: a key greater than the last stored one is appended with an end hint. Any
        // other key, including one equal to the last, goes through `try_emplace`, which detects
        // repeats.
        if (out.empty() || std::prev(out.end())->first.str() < key) {
            // `Value{}` requires a default-constructible mapped type; the value that is read
            // replaces it at the end of the loop body.
            entry = out.emplace_hint(out.end(), Key::from_trusted(std::string(key)), Value{});
        } else {
            bool inserted = false;
            std::tie(entry, inserted) = out.try_emplace(Key::from_trusted(std::string(key)));
            if (!inserted) {
                // On a repeated key reading stops, and the entries read so far stay in `out`.
                reader.duplicate_field(key);
                return;
            }
        }
        entry->second = read_value(reader);
    }
}

}  // namespace

RecordValue read_record_value(json::Reader& reader) {
    if (reader.peek() == json::Reader::Type::String) {
        const std::string_view name = reader.read_string_view();
        // A bare "Null" is accepted because the writer emits Null that way; the tagged {"Null":
        // null} form is handled further down.
        if (name == "Null") return RecordValue();
        // A known kind written bare lacks its payload; anything else is unknown.
        for (std::string_view kind : record_value_kinds) {
            if (kind == name) {
                // A known kind written bare, such as "I64", lacks its payload and fails with this
                // message rather than as an unknown variant. "Null" never gets here because it
                // returned above.
                reader.fail_at(reader.last_name_mark(), "invalid type: unit variant, expected newtype variant");
                return RecordValue();
            }
        }
        reader.unknown_variant(name, record_value_kinds);
        return RecordValue();
    }
    const json::Mark start = reader.mark();
    const json::Container object = reader.begin_object();
    std::string_view kind;
    if (!reader.next_member(object, kind)) {
        reader.fail_at(start, "invalid length 0, expected an object with exactly one member");
        return RecordValue();
    }
    RecordValue value;
    if (kind == "Null") {
        reader.read_null();
    } else if (kind == "Bool") {
        value = RecordValue::boolean(reader.read_bool());
    } else if (kind == "I64") {
        value = RecordValue::i64(reader.read_i64());
    } else if (kind == "F64") {
        value = RecordValue::f64(reader.read_f64());
    } else if (kind == "String") {
        value = RecordValue::string(reader.read_string());
    } else if (kind == "List") {
        RecordValue::List items;
        const json::Container array = reader.begin_array();
        while (reader.next_element(array)) items.push_back(read_record_value(reader));
        value = RecordValue::list(std::move(items));
    } else if (kind == "Map") {
        RecordValue::Map entries;
        read_map(reader, entries, [](json::Reader& r) { return read_record_value(r); });
        value = RecordValue::map(std::move(entries));
    } else {
        reader.unknown_variant(kind, record_value_kinds);
        return RecordValue();
    }
    std::string_view extra;
    // A second member, as in {"I64":1,"F64":2.0}, fails at its name; the first value is still
    // returned.
    if (reader.next_member(object, extra)) {
        reader.fail_at(reader.last_name_mark(), "invalid length, expected an object with exactly one member");
    }
    return value;
}

Record read_record(json::Reader& reader) {
    Record record;
    json::MemberSet seen;
    const json::Container object = reader.begin_object();
    std::string_view key;
    while (reader.next_member(object, key)) {
        if (key == "id") {
            // Each member is read only when `see` accepts it under its index. Indexes 0 to 2 are
            // the ones checked by `has` after the loop.
            if (seen.see(reader, 0, key)) record.id = RecordId::from_trusted(reader.read_string());
        } else if (key == "record_type") {
            if (seen.see(reader, 1, key)) record.record_type = RecordType::from_trusted(reader.read_string());
        } else if (key == "fields") {
            if (seen.see(reader, 2, key)) {
                read_map(reader, record.fields, [](json::Reader& r) { return read_record_value(r); });
            }
        } else if (key == "content") {
            if (seen.see(reader, 3, key)) {
                // Content is optional: a null or absent member leaves it empty, and it is not
                // among the required members checked below.
                if (reader.peek() == json::Reader::Type::Null) {
                    reader.read_null();
                } else {
                    record.content = reader.read_string();
                }
            }
        }
    }
    // Required members are checked only after the whole object is read, and each missing one is
    // reported in this order.
    if (!seen.has(0)) reader.missing_field(object, "id");
    if (!seen.has(1)) reader.missing_field(object, "record_type");
    if (!seen.has(2)) reader.missing_field(object, "fields");
    return record;
}

RecordStore read_record_store(json::Reader& reader) {
    RecordStore store;
    json::MemberSet seen;
    const json::Container object = reader.begin_object();
    std::string_view key;
    while (reader.next_member(object, key)) {
        if (key == "corpus_id") {
            if (seen.see(reader, 0, key)) store.corpus_id = CorpusId::from_trusted(reader.read_string());
        } else if (key == "records") {
            if (seen.see(reader, 1, key)) {
                // Records are stored under their map keys without comparing them to each record's
                // id; `RecordStore::validate` makes that check.
                read_map(reader, store.records, [](json::Reader& r) { return read_record(r); });
            }
        }
    }
    if (!seen.has(0)) reader.missing_field(object, "corpus_id");
    if (!seen.has(1)) reader.missing_field(object, "records");
    return store;
}

ChunkIdentity read_chunk_identity(json::Reader& reader) {
    ChunkIdentity identity;
    json::MemberSet seen;
    const json::Container object = reader.begin_object();
    std::string_view key;
    while (reader.next_member(object, key)) {
        if (key == "record_id") {
            if (seen.see(reader, 0, key)) identity.record_id = RecordId::from_trusted(reader.read_string());
        } else if (key == "chunk_key") {
            if (seen.see(reader, 1, key)) identity.chunk_key = ChunkKey::from_trusted(reader.read_string());
        }
    }
    if (!seen.has(0)) reader.missing_field(object, "record_id");
    if (!seen.has(1)) reader.missing_field(object, "chunk_key");
    return identity;
}

}  // namespace tessarin
