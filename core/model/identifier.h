// The identifiers of records, chunks, corpora and fields: texts compared byte by
// byte, each kind with its rules, checked once where outside input becomes one.
#pragma once

#include <compare>      // std::strong_ordering
#include <cstddef>      // std::size_t
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::move

#include "core/base/error.h"

namespace tessarin {

/// @brief A text identifier compared byte by byte. `create` applies the rules of
/// its kind; `from_trusted` does not (the JSON readers take stored text as is).
template <typename Rules>
class Identifier {
public:
    static Result<Identifier> create(std::string text) {
        if (auto reason = Rules::check(text)) {
            return errors::InvalidIdentity{Rules::kind, std::move(text), std::move(*reason)};
        }
        return Identifier(std::move(text));
    }
    static Identifier from_trusted(std::string text) { return Identifier(std::move(text)); }

    const std::string& str() const noexcept { return text_; }
    auto operator<=>(const Identifier&) const = default;

private:
    explicit Identifier(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

namespace identifiers {
std::optional<std::string> check_length(std::string_view text, std::size_t max);
std::optional<std::string> check_name(std::string_view text);

struct CorpusIdRules {
    static constexpr std::string_view kind = "CorpusId";
    static std::optional<std::string> check(std::string_view t) { return check_length(t, 128); }
};
struct RecordIdRules {
    static constexpr std::string_view kind = "RecordId";
    static std::optional<std::string> check(std::string_view t) { return check_length(t, 512); }
};
struct ChunkKeyRules {
    static constexpr std::string_view kind = "ChunkKey";
    static std::optional<std::string> check(std::string_view t) { return check_length(t, 512); }
};
struct RecordTypeRules {
    static constexpr std::string_view kind = "RecordType";
    static std::optional<std::string> check(std::string_view t) { return check_name(t); }
};
struct FieldNameRules {
    static constexpr std::string_view kind = "FieldName";
    static std::optional<std::string> check(std::string_view t) { return check_name(t); }
};
}  // namespace identifiers

using CorpusId = Identifier<identifiers::CorpusIdRules>;
using RecordId = Identifier<identifiers::RecordIdRules>;
using ChunkKey = Identifier<identifiers::ChunkKeyRules>;
using RecordType = Identifier<identifiers::RecordTypeRules>;
using FieldName = Identifier<identifiers::FieldNameRules>;

}  // namespace tessarin
