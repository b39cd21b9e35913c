#include "core/format/records_file.h"
#include "core/base/utf8.h"

#include <simdjson.h>  // simdjson::validate_utf8

#include <charconv>  // std::from_chars
#include <cmath>     // std::isfinite

namespace tessarin {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// A cursor that gives up (returns false) at the first byte a save would not write.
class Scanner {
public:
    Scanner(std::string_view text, std::deque<std::string>& unescaped) : text_(text), unescaped_(unescaped) {}

    bool at_end() const { return pos_ == text_.size(); }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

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
            if (c == '\\') return escaped(start, out);
            if (c < 0x20) return false;
        }
        return false;
    }

    /// A key string followed by its colon.
    bool key(std::string_view& out) { return string(out) && literal(":"); }

    /// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; `integral` when neither part follows.
    std::string_view number(bool& integral) {
        const std::size_t start = pos_;
        std::size_t p = pos_;
        if (p < text_.size() && text_[p] == '-') ++p;
        if (p >= text_.size() || !is_digit(text_[p])) return {};
        if (text_[p] == '0') {
            ++p;
        } else {
            while (p < text_.size() && is_digit(text_[p])) ++p;
        }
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
        if (token.empty() || !integral || token.front() == '-') return false;
        const auto [end, status] = std::from_chars(token.data(), token.data() + token.size(), out);
        return status == std::errc() && end == token.data() + token.size();
    }

    bool integer(std::int64_t& out) {
        bool integral = false;
        const std::string_view token = number(integral);
        if (token.empty() || !integral || token == "-0") return false;
        const auto [end, status] = std::from_chars(token.data(), token.data() + token.size(), out);
        return status == std::errc() && end == token.data() + token.size();
    }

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
        std::string value(text_.substr(start, pos_ - start));
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                out = unescaped_.emplace_back(std::move(value));
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                value += static_cast<char>(c);
                ++pos_;
                continue;
            }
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
                    if (code >= 0xD800 && code <= 0xDFFF) return false;
                    append_utf8(value, code);
                    break;
                }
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
    if (!in.literal("{\"id\":") || !in.string(document.id) || document.id != key) return false;
    if (!in.literal(",\"record_type\":") || !in.string(type) || type != "Document") return false;
    if (!in.literal(",\"fields\":{")) return false;
    document.fields_begin = state.fields.size();
    if (!in.literal("}")) {
        for (;;) {
            SavedRecordState::Field field;
            if (!in.key(field.name)) return false;
            if (state.fields.size() > document.fields_begin && !(state.fields.back().name < field.name)) return false;
            if (!read_field_value(in, field.value)) return false;
            state.fields.push_back(std::move(field));
            if (in.literal("}")) break;
            if (!in.literal(",")) return false;
        }
    }
    document.fields_end = state.fields.size();
    if (!in.literal(",\"content\":") || !in.string(document.content) || !in.literal("}")) return false;
    state.documents.push_back(document);
    return true;
}

bool read_identity(Scanner& in, SavedRecordState& state) {
    SavedRecordState::Identity identity;
    if (!in.literal("[{\"record_id\":") || !in.string(identity.record_id)) return false;
    if (!in.literal(",\"chunk_key\":") || !in.string(identity.chunk_key) || !in.literal("},")) return false;
    if (!in.unsigned_integer(identity.chunk_id) || !in.literal("]")) return false;
    if (!state.identities.empty()) {
        const SavedRecordState::Identity& previous = state.identities.back();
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
            if (!state.documents.empty() && !(state.documents.back().id < key)) return false;
            if (!read_document(in, key, state)) return false;
            if (in.literal("}")) break;
            if (!in.literal(",")) return false;
        }
    }
    if (!in.literal("},\"chunk_identities\":[")) return false;
    if (!in.literal("]")) {
        for (;;) {
            if (!read_identity(in, state)) return false;
            if (in.literal("]")) break;
            if (!in.literal(",")) return false;
        }
    }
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

}  // namespace tessarin
