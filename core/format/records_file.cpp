/*
 * Reads and writes the records file JSON in two ways that agree on the result. A hand-written
 * Scanner walks only the exact compact text a save produces: read_state calls read_document (which
 * uses read_field_value) and read_identity to fill a SavedRecordState whose string views point
 * into the input, or into its `unescaped` deque for strings that had escapes, and any other byte
 * makes it return nullopt. The general path writes and reads PersistedRecordState through
 * json::Writer and json::Reader. records_file_json writes the same text straight from a
 * CorpusState, sorting record slots by name and bucketing named chunks by record rank so records
 * and identities come out ascending.
 */
#include "core/format/records_file.h"

#include <algorithm>  // std::sort, std::min
#include <charconv>   // std::from_chars
#include <cmath>      // std::isfinite
#include <cstring>    // std::memcpy

#include <simdjson.h>  // simdjson::validate_utf8

#include "core/base/utf8.h"

namespace tessarin {
namespace {

// Compares against the ASCII range directly, so no locale affects what counts as a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// A cursor that gives up (returns false) at the first byte a save would not write.
class Scanner {
public:
    // `unescaped` belongs to the result being built; escaped strings are stored there so the views
    // handed out stay valid after the scan.
    Scanner(std::string_view text, std::deque<std::string>& unescaped) : text_(text), unescaped_(unescaped) {}

    bool at_end() const { return pos_ == text_.size(); }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

    // When `word` runs past the end, substr yields a shorter view that compares unequal, so the
    // call fails and pos_ does not move.
    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // Fast path: a string with no backslash becomes a view straight into the text, with no copy.
    // Raw control bytes below 0x20 and a missing closing quote both fail.
    bool string(std::string_view& out) {
        if (!peek('"')) return false;
        const std::size_t start = ++pos_;
        for (; pos_ < text_.size(); ++pos_) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                out = text_.substr(start, pos_ - start);
                ++pos_;
                return true;
            }
            // pos_ is at the backslash here; escaped copies the part already scanned, from
            // `start`, and continues from this point.
            if (c == '\\') return escaped(start, out);
            if (c < 0x20) return false;
        }
        return false;
    }

    /// A key string followed by its colon.
    bool key(std::string_view& out) { return string(out) && literal(":"); }

    /// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; `integral` when neither part follows.
    std::string_view number(bool& integral) {
        // Scanning uses the local `p`, and pos_ is committed only on success, so a malformed
        // number leaves the cursor where it was and returns an empty view.
        const std::size_t start = pos_;
        std::size_t p = pos_;
        if (p < text_.size() && text_[p] == '-') ++p;
        if (p >= text_.size() || !is_digit(text_[p])) return {};
        // Only a single leading zero is consumed: for "007" the token is "0", and the digits left
        // over make the caller's next literal fail.
        if (text_[p] == '0') {
            ++p;
        } else {
            while (p < text_.size() && is_digit(text_[p])) ++p;
        }
        // Set only once a token is certain; the fraction and exponent branches clear it, so "1.0"
        // and "1e3" are both non-integral.
        integral = true;
        if (p < text_.size() && text_[p] == '.') {
            integral = false;
            ++p;
            if (p >= text_.size() || !is_digit(text_[p])) return {};
            while (p < text_.size() && is_digit(text_[p])) ++p;
        }
        if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
            integral = false;
            ++p;
            if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
            if (p >= text_.size() || !is_digit(text_[p])) return {};
            while (p < text_.size() && is_digit(text_[p])) ++p;
        }
        pos_ = p;
        return text_.substr(start, p - start);
    }

    bool unsigned_integer(std::uint64_t& out) {
        bool integral = false;
        const std::string_view token = number(integral);
        // Fractions, exponents and any minus sign, including "-0", are refused. A value past the
        // uint64 range, such as 18446744073709551616, makes from_chars report result_out_of_range,
        // so it fails too.
        if (token.empty() || !integral || token.front() == '-') return false;
        const auto [end, status] = std::from_chars(token.data(), token.data() + token.size(), out);
        return status == std::errc() && end == token.data() + token.size();
    }

    bool integer(std::int64_t& out) {
        bool integral = false;
        const std::string_view token = number(integral);
        // "-0" is refused even though from_chars would read it as 0; such text is left to the
        // general reader. Values outside the int64 range fail through from_chars.
        if (token.empty() || !integral || token == "-0") return false;
        const auto [end, status] = std::from_chars(token.data(), token.data() + token.size(), out);
        return status == std::errc() && end == token.data() + token.size();
    }

    // Integral tokens are accepted too, so "3" reads as 3.0. An out-of-range token fails through
    // from_chars' status, and the isfinite check is a further guard on the result.
    bool floating(double& out) {
        bool integral = false;
        const std::string_view token = number(integral);
        if (token.empty()) return false;
        const auto [end, status] = std::from_chars(token.data(), token.data() + token.size(), out);
        return status == std::errc() && end == token.data() + token.size() && std::isfinite(out);
    }

private:
    // The rest of a string from its first escape; the escapes a save writes and any
    // \u outside the surrogates.
    bool escaped(std::size_t start, std::string_view& out) {
        // Starts the owned copy with the bytes before the first backslash, so the result is the
        // whole decoded string.
        std::string value(text_.substr(start, pos_ - start));
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                // A deque keeps references to its existing elements valid when it grows at the
                // end, so views to strings decoded earlier stay good.
                out = unescaped_.emplace_back(std::move(value));
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                value += static_cast<char>(c);
                ++pos_;
                continue;
            }
            // An escape needs one more byte; a backslash as the last byte of the text fails.
            if (pos_ + 1 >= text_.size()) return false;
            const char escape = text_[pos_ + 1];
            pos_ += 2;
            switch (escape) {
                case '"': value += '"'; break;
                case '\\': value += '\\'; break;
                case '/': value += '/'; break;
                case 'b': value += '\b'; break;
                case 'f': value += '\f'; break;
                case 'n': value += '\n'; break;
                case 'r': value += '\r'; break;
                case 't': value += '\t'; break;
                case 'u': {
                    if (pos_ + 4 > text_.size()) return false;
                    std::uint32_t code = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int digit = hex_digit_value(text_[pos_ + i]);
                        if (digit < 0) return false;
                        code = code << 4 | static_cast<std::uint32_t>(digit);
                    }
                    pos_ += 4;
                    // Every surrogate half is refused, even when it is part of a well-formed pair,
                    // so text containing one goes to the general reader.
                    if (code >= 0xD800 && code <= 0xDFFF) return false;
                    append_utf8(value, code);
                    break;
                }
                // Any other escape letter fails.
                default: return false;
            }
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::deque<std::string>& unescaped_;
};

/// {"Kind":value} for the four kinds a document's field can hold.
bool read_field_value(Scanner& in, MetadataValue& out) {
    std::string_view kind;
    if (!in.literal("{") || !in.key(kind)) return false;
    if (kind == "String") {
        std::string_view value;
        if (!in.string(value)) return false;
        out = MetadataValue::string(std::string(value));
    } else if (kind == "I64") {
        std::int64_t value = 0;
        if (!in.integer(value)) return false;
        out = MetadataValue::integer(value);
    } else if (kind == "F64") {
        double value = 0;
        if (!in.floating(value)) return false;
        out = MetadataValue::floating(value);
    } else if (kind == "Bool") {
        if (in.literal("true")) {
            out = MetadataValue::boolean(true);
        } else if (in.literal("false")) {
            out = MetadataValue::boolean(false);
        } else {
            return false;
        }
    } else {
        return false;
    }
    return in.literal("}");
}

bool read_document(Scanner& in, std::string_view key, SavedRecordState& state) {
    SavedRecordState::Document document;
    std::string_view type;
    // The literal fixes both the member order and the absence of whitespace; the id has to equal
    // the map key it was stored under.
    if (!in.literal("{\"id\":") || !in.string(document.id) || document.id != key) return false;
    if (!in.literal(",\"record_type\":") || !in.string(type) || type != "Document") return false;
    if (!in.literal(",\"fields\":{")) return false;
    // The fields of all documents share one vector; each document keeps its half-open range
    // [fields_begin, fields_end) within it.
    document.fields_begin = state.fields.size();
    if (!in.literal("}")) {
        for (;;) {
            SavedRecordState::Field field;
            if (!in.key(field.name)) return false;
            // The check runs only once this document has pushed a field, so the order restarts for
            // each document. Because `<` is strict, a repeated name is refused as well.
            if (state.fields.size() > document.fields_begin && !(state.fields.back().name < field.name)) return false;
            if (!read_field_value(in, field.value)) return false;
            state.fields.push_back(std::move(field));
            // After each field, "}" ends the map; otherwise a "," must follow.
            if (in.literal("}")) break;
            if (!in.literal(",")) return false;
        }
    }
    document.fields_end = state.fields.size();
    // Content comes last; the record object must close right after it.
    if (!in.literal(",\"content\":") || !in.string(document.content) || !in.literal("}")) return false;
    // Pushed only after everything parsed, so documents.back() is always a complete record when
    // read_state checks the order of the next key.
    state.documents.push_back(document);
    return true;
}

bool read_identity(Scanner& in, SavedRecordState& state) {
    SavedRecordState::Identity identity;
    // Each identity is the two-element array [{"record_id":…,"chunk_key":…},chunk_id].
    if (!in.literal("[{\"record_id\":") || !in.string(identity.record_id)) return false;
    if (!in.literal(",\"chunk_key\":") || !in.string(identity.chunk_key) || !in.literal("},")) return false;
    if (!in.unsigned_integer(identity.chunk_id) || !in.literal("]")) return false;
    if (!state.identities.empty()) {
        const SavedRecordState::Identity& previous = state.identities.back();
        // Ordering is by record id, then by chunk key, in byte order. ("a","10") followed by
        // ("a","2") passes because "10" < "2"; an equal pair is refused.
        const int order = previous.record_id.compare(identity.record_id);
        if (order > 0 || (order == 0 && !(previous.chunk_key < identity.chunk_key))) return false;
    }
    state.identities.push_back(identity);
    return true;
}

bool read_state(Scanner& in, SavedRecordState& state) {
    if (!in.literal("{\"record_store\":{\"corpus_id\":") || !in.string(state.corpus_id)) return false;
    if (!in.literal(",\"records\":{")) return false;
    if (!in.literal("}")) {
        for (;;) {
            std::string_view key;
            if (!in.key(key)) return false;
            // The previous document's id equals its key, so this keeps keys strictly ascending and
            // refuses duplicates.
            if (!state.documents.empty() && !(state.documents.back().id < key)) return false;
            if (!read_document(in, key, state)) return false;
            if (in.literal("}")) break;
            if (!in.literal(",")) return false;
        }
    }
    // The close of "records", the close of "record_store" and the next key are matched as one
    // literal, so no whitespace can appear between them.
    if (!in.literal("},\"chunk_identities\":[")) return false;
    if (!in.literal("]")) {
        for (;;) {
            if (!read_identity(in, state)) return false;
            if (in.literal("]")) break;
            if (!in.literal(",")) return false;
        }
    }
    // Anything after the final brace, even whitespace, makes the whole read fail.
    return in.literal("}") && in.at_end();
}

}  // namespace

std::optional<SavedRecordState> read_saved_record_state(std::string_view text) {
    // Invalid UTF-8 anywhere is the parser's to report.
    if (!simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
    SavedRecordState state;
    Scanner in(text, state.unescaped);
    if (!read_state(in, state)) return std::nullopt;
    return state;
}

// ---------------------------------------------------------------------------------
// The general form

void write_json(json::Writer& writer, const PersistedRecordState& state) {
    // Writes the pairs in the vector's own order, each as [identity, chunk_id], the shape
    // read_chunk_identities expects.
    writer.begin_object();
    writer.key("record_store");
    write_json(writer, state.record_store);
    writer.key("chunk_identities");
    writer.begin_array();
    for (const auto& [identity, chunk_id] : state.chunk_identities) {
        writer.begin_array();
        write_json(writer, identity);
        writer.unsigned_integer(chunk_id);
        writer.end_array();
    }
    writer.end_array();
    writer.end_object();
}

namespace {

// Each element must be an array of exactly two items. Errors for too few items are reported at the
// tuple's start mark; an extra item is reported at the reader's current position. The first
// failure stops the loop, leaving `out` with the pairs read so far.
void read_chunk_identities(json::Reader& reader, std::vector<std::pair<ChunkIdentity, std::uint64_t>>& out) {
    const json::Container pairs = reader.begin_array();
    while (reader.next_element(pairs)) {
        const json::Mark start = reader.mark();
        const json::Container pair = reader.begin_array();
        if (!reader.next_element(pair)) {
            reader.fail_at(start, "invalid length 0, expected a tuple of size 2");
            return;
        }
        ChunkIdentity identity = read_chunk_identity(reader);
        if (!reader.next_element(pair)) {
            reader.fail_at(start, "invalid length 1, expected a tuple of size 2");
            return;
        }
        const std::uint64_t chunk_id = reader.read_u64();
        if (reader.next_element(pair)) {
            reader.fail("invalid length, expected a tuple of size 2");
            return;
        }
        out.emplace_back(std::move(identity), chunk_id);
    }
}

}  // namespace

// Members may come in any order. A value is read only when seen.see returns true for that member's
// slot, and both required members are checked once the object has been walked.
PersistedRecordState read_persisted_record_state(json::Reader& reader) {
    PersistedRecordState state;
    json::MemberSet seen;
    const json::Container object = reader.begin_object();
    std::string_view key;
    while (reader.next_member(object, key)) {
        if (key == "record_store") {
            if (seen.see(reader, 0, key)) state.record_store = read_record_store(reader);
        } else if (key == "chunk_identities") {
            if (seen.see(reader, 1, key)) read_chunk_identities(reader, state.chunk_identities);
        }
    }
    if (!seen.has(0)) reader.missing_field(object, "record_store");
    if (!seen.has(1)) reader.missing_field(object, "chunk_identities");
    return state;
}

Result<PersistedRecordState, json::Error> parse_persisted_record_state(std::string_view text) {
    // Runs the general reader over the text; json::parse supplies the result or its error.
    return json::parse(text, [](json::Reader& reader) { return read_persisted_record_state(reader); });
}

// ---------------------------------------------------------------------------------
// Encoding from the corpus state

namespace {

// Five metadata kinds map to four written names: a TimestampMillis is written as "I64", so it
// reads back as a plain integer.
void write_metadata_as_record_value(json::Writer& writer, const MetadataValue& value) {
    writer.begin_object();
    switch (value.kind()) {
        case MetadataKind::String: writer.key("String"); writer.string(value.as_string()); break;
        case MetadataKind::Integer: writer.key("I64"); writer.integer(value.as_integer()); break;
        case MetadataKind::Float: writer.key("F64"); writer.number(value.as_float()); break;
        case MetadataKind::Boolean: writer.key("Bool"); writer.boolean(value.as_boolean()); break;
        case MetadataKind::TimestampMillis: writer.key("I64"); writer.integer(value.as_timestamp_millis()); break;
    }
    writer.end_object();
}

}  // namespace

Result<std::string, json::WriteError> records_file_json(const CorpusState& corpus) {
    // Records by id: every slot with a body, ranked by name.
    std::vector<CorpusState::Slot> order;
    {
        // Sorted on the names' first eight bytes as one big-endian number (zero
        // padded: a name's order against another with the same start is settled by
        // the full comparison), so most comparisons touch no name at all.
        std::vector<std::pair<std::uint64_t, CorpusState::Slot>> keyed;
        // Reserves for the record count; slots with no body are skipped below, so `keyed` holds
        // only the records.
        keyed.reserve(corpus.record_count());
        for (CorpusState::Slot slot = 0; slot < corpus.slot_count(); ++slot) {
            if (corpus.record_body(slot) == CorpusState::Body::None) continue;
            const std::string_view name = corpus.record_name(slot);
            unsigned char prefix[8] = {};
            // Copies at most eight bytes into the zeroed prefix. For "ab" the key is
            // 0x6162000000000000, which ties with any name starting "ab" followed by a zero byte;
            // such ties are settled by the full names.
            std::memcpy(prefix, name.data(), std::min<std::size_t>(name.size(), 8));
            std::uint64_t key = 0;
            for (unsigned char byte : prefix) key = key << 8 | byte;
            keyed.emplace_back(key, slot);
        }
        std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
            if (a.first != b.first) return a.first < b.first;
            // On an equal prefix key, the full names decide the order.
            return corpus.record_name(a.second) < corpus.record_name(b.second);
        });
        order.reserve(keyed.size());
        for (const auto& entry : keyed) order.push_back(entry.second);
    }

    json::Writer writer;
    {
        // About what the text will take: the names twice, the texts of the keys and
        // of the field values, and the fixed parts of each record and identity.
        std::uint64_t estimate = 64 + corpus.record_name_bytes() * 2 + corpus.general_key_count() * 16;
        estimate += static_cast<std::uint64_t>(order.size()) * 96 + static_cast<std::uint64_t>(corpus.size()) * 72;
        estimate += corpus.content_bytes();
        // The reservation is capped at 2^34 bytes whatever the estimate.
        writer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(estimate, std::uint64_t{1} << 34)));
    }
    writer.begin_object();
    writer.key("record_store");
    writer.begin_object();
    writer.key("corpus_id");
    writer.string(corpus.corpus_id().str());
    writer.key("records");
    writer.begin_object();
    for (CorpusState::Slot slot : order) {
        const std::string_view name = corpus.record_name(slot);
        writer.key(name);
        // A slot with a General body goes through the record's own write_json. Every other slot
        // left after the None filter is written inline below as a Document with its fields and
        // content.
        if (corpus.record_body(slot) == CorpusState::Body::General) {
            write_json(writer, corpus.general_record(slot));
            continue;
        }
        writer.begin_object();
        writer.key("id");
        writer.string(name);
        writer.key("record_type");
        writer.string(CorpusState::document_type);
        writer.key("fields");
        writer.begin_object();
        // Fields are written in the order document_fields yields them.
        for (const auto& [field, value] : corpus.document_fields(slot)) {
            writer.key(field);
            write_metadata_as_record_value(writer, value);
        }
        writer.end_object();
        writer.key("content");
        writer.string(corpus.content(slot));
        writer.end_object();
    }
    writer.end_object();
    writer.end_object();

    // Identities by record id, then chunk key (byte order: "ordinal-10" before
    // "ordinal-2"). Records in id order give each slot a rank; the named chunks are
    // bucketed by rank in one counting pass, and only a record with several named
    // chunks has its keys compared. Slots without a body name no chunk in a
    // consistent state; they are ranked last all the same.
    std::vector<std::uint32_t> rank(corpus.slot_count(), static_cast<std::uint32_t>(order.size()));
    for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = static_cast<std::uint32_t>(i);
    // Counting sort. There are order.size()+2 entries so the bodiless rank has its own bucket, and
    // each count goes at rank+1 so the prefix sum yields bucket starts. With two records holding 2
    // and 1 named chunks, the counts [0,2,1,0] become [0,2,3,3].
    std::vector<std::size_t> starts(order.size() + 2, 0);
    for (std::size_t offset = 0; offset < corpus.size(); ++offset) {
        if (corpus.has_chunk_key(offset)) ++starts[rank[corpus.record_slot(offset)] + 1];
    }
    for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
    // Sized to the total number of named chunks, the last prefix sum.
    std::vector<std::size_t> named(starts.back());
    {
        // One cursor per bucket, starting at its bucket's start. Offsets are visited in increasing
        // order, so each bucket begins in offset order.
        std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
        for (std::size_t offset = 0; offset < corpus.size(); ++offset) {
            if (corpus.has_chunk_key(offset)) named[next[rank[corpus.record_slot(offset)]]++] = offset;
        }
    }
    for (std::size_t r = 0; r + 1 < starts.size(); ++r) {
        // Buckets with zero or one entry are already in order.
        if (starts[r + 1] - starts[r] < 2) continue;
        std::sort(named.begin() + static_cast<std::ptrdiff_t>(starts[r]),
                  named.begin() + static_cast<std::ptrdiff_t>(starts[r + 1]), [&](std::size_t a, std::size_t b) {
                      // Within a record's bucket the slots are always the same; only the shared
                      // bodiless bucket can mix slots, and there they are ordered by name.
                      if (corpus.record_slot(a) != corpus.record_slot(b)) {
                          return corpus.record_name(corpus.record_slot(a)) < corpus.record_name(corpus.record_slot(b));
                      }
                      // Each side gets its own buffer, so the two key texts being compared do not
                      // share storage.
                      char left[24], right[24];
                      return corpus.chunk_key_text(a, left) < corpus.chunk_key_text(b, right);
                  });
    }
    writer.key("chunk_identities");
    writer.begin_array();
    // One buffer serves every key, because each key is written before the next one is formed.
    char buffer[24];
    for (std::size_t offset : named) {
        writer.begin_array();
        writer.begin_object();
        writer.key("record_id");
        writer.string(corpus.document_id(offset));
        writer.key("chunk_key");
        writer.string(corpus.chunk_key_text(offset, buffer));
        writer.end_object();
        writer.unsigned_integer(corpus.chunk_id(offset));
        writer.end_array();
    }
    writer.end_array();
    writer.end_object();
    // Yields the finished text, or the writer's error.
    return std::move(writer).finish();
}

}  // namespace tessarin
