/*
 * Implements the metadata value helpers: kind names, two equalities, the numeric view, a byte
 * estimate and the readers of the tagged JSON form. Every switch lists the five kinds in enum
 * order and has a fallback after it for values outside the enum. `read_metadata_map` calls
 * `read_metadata_value` once per member, so a map's JSON is an object in which each member holds a
 * one-member tagged object.
 */
#include "core/model/metadata.h"
#include "core/base/numeric.h"

#include "core/base/json.h"

#include <cstring>  // std::memcmp
#include <limits>   // std::numeric_limits

namespace tessarin {

std::string_view metadata_kind_name(MetadataKind kind) noexcept {
    switch (kind) {
        case MetadataKind::String: return "String";
        case MetadataKind::Integer: return "Integer";
        case MetadataKind::Float: return "Float";
        case MetadataKind::Boolean: return "Boolean";
        case MetadataKind::TimestampMillis: return "TimestampMillis";
    }
    // Reached only for a value outside the five enumerators, since every case returns.
    return "Unknown";
}

bool MetadataValue::equals(const MetadataValue& other) const noexcept {
    // Kinds never mix: Integer 5 and TimestampMillis 5 are unequal even though their numeric views
    // match.
    if (kind() != other.kind()) return false;
    switch (kind()) {
        case MetadataKind::String: return as_string() == other.as_string();
        case MetadataKind::Integer: return as_integer() == other.as_integer();
        // IEEE comparison, so NaN is unequal even to itself and 0.0 equals -0.0.
        case MetadataKind::Float: return as_float() == other.as_float();
        case MetadataKind::Boolean: return as_boolean() == other.as_boolean();
        case MetadataKind::TimestampMillis: return as_timestamp_millis() == other.as_timestamp_millis();
    }
    return false;
}

std::optional<double> MetadataValue::numeric_view() const noexcept {
    switch (kind()) {
        // Conversion to double rounds past 2^53: the integer 2^53 + 1 becomes 2^53, so two
        // distinct integers can share a view.
        case MetadataKind::Integer: return static_cast<double>(as_integer());
        case MetadataKind::Float: return as_float();
        case MetadataKind::TimestampMillis: return static_cast<double>(as_timestamp_millis());
        case MetadataKind::String:
        case MetadataKind::Boolean: return std::nullopt;
    }
    return std::nullopt;
}

bool operator==(const MetadataValue& a, const MetadataValue& b) noexcept {
    if (a.kind() != b.kind()) return false;
    if (a.kind() == MetadataKind::Float) {
        const double x = a.as_float(), y = b.as_float();
        // Bitwise comparison: -0.0 and 0.0 differ here while `equals` treats them as equal, and a
        // NaN equals a NaN with the same bits.
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return a.equals(b);
}

namespace {
}  // namespace

std::uint64_t estimated_metadata_payload_bytes(const MetadataMap& metadata) noexcept {
    std::uint64_t total = 0;
    for (const auto& [key, value] : metadata) {
        // Example: {"age": Integer 42} adds 3 for the key and 8 for the value, 11 in total.
        total = saturating_add(total, key.size());
        switch (value.kind()) {
            case MetadataKind::String: total = saturating_add(total, value.as_string().size()); break;
            case MetadataKind::Integer:
            case MetadataKind::Float:
            case MetadataKind::TimestampMillis: total = saturating_add(total, 8); break;
            case MetadataKind::Boolean: total = saturating_add(total, 1); break;
        }
    }
    return total;
}

MetadataValue read_metadata_value(json::Reader& reader) {
    const json::Mark start = reader.mark();
    const json::Container object = reader.begin_object();
    std::string_view kind;
    if (!reader.next_member(object, kind)) {
        reader.fail_at(start, "invalid length 0, expected an object with exactly one member");
        // The failure is reported through the reader and a boolean false is returned so the
        // function still yields a value.
        return MetadataValue::boolean(false);
    }
    MetadataValue value = MetadataValue::boolean(false);
    if (kind == "String") {
        value = MetadataValue::string(reader.read_string());
    } else if (kind == "Integer") {
        value = MetadataValue::integer(reader.read_i64());
    } else if (kind == "Float") {
        value = MetadataValue::floating(reader.read_f64());
    } else if (kind == "Boolean") {
        value = MetadataValue::boolean(reader.read_bool());
    } else if (kind == "TimestampMillis") {
        value = MetadataValue::timestamp_millis(reader.read_i64());
    } else {
        // An unrecognised member name such as "Text" is reported with the five accepted names, and
        // no payload is read.
        reader.unknown_variant(kind, {"String", "Integer", "Float", "Boolean", "TimestampMillis"});
        return value;
    }
    std::string_view extra;
    // Any second member, as in {"Integer": 1, "Float": 2.0}, fails at that member's name, while
    // the first value is still returned.
    if (reader.next_member(object, extra)) {
        reader.fail_at(reader.last_name_mark(), "invalid length, expected an object with exactly one member");
    }
    return value;
}

MetadataMap read_metadata_map(json::Reader& reader) {
    MetadataMap metadata;
    const json::Container object = reader.begin_object();
    std::string_view key;
    while (reader.next_member(object, key)) {
        // The key is inserted before its value is read, so a repeated name is caught at once. On a
        // repeat the loop stops and the earlier entry keeps its value.
        auto [entry, inserted] = metadata.try_emplace(std::string(key), MetadataValue::boolean(false));
        if (!inserted) {
            reader.duplicate_field(key);
            break;
        }
        entry->second = read_metadata_value(reader);
    }
    return metadata;
}

}  // namespace tessarin
