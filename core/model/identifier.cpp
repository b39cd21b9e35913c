/*
 * Rule checks for identifiers: each returns a reason text when the input breaks its rule and
 * nullopt otherwise, and Identifier::create turns that reason into an InvalidIdentity error.
 */
#include "core/model/identifier.h"

namespace tessarin {

namespace identifiers {

std::optional<std::string> check_length(std::string_view text, std::size_t max) {
    // Length is counted in bytes, not characters, and empty text fails.
    if (text.empty() || text.size() > max) return "must contain 1-" + std::to_string(max) + " UTF-8 bytes";
    return std::nullopt;
}

std::optional<std::string> check_name(std::string_view text) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The 64-byte limit together with the first-character test gives the {0,63} of the message.
    bool valid = !text.empty() && text.size() <= 64 && letter(text.front());
    for (std::size_t i = 1; valid && i < text.size(); ++i) valid = letter(text[i]) || digit(text[i]);
    if (!valid) return std::string("must match [A-Za-z_][A-Za-z0-9_]{0,63}");
    return std::nullopt;
}

}  // namespace identifiers

}  // namespace tessarin
