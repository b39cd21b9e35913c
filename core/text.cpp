/*
 * Finds the first place where a string stops being well-formed UTF-8 and describes its kind and
 * byte offset, or returns nothing when the whole string is valid.
 */
#include "core/text.h"

namespace tessarin {

std::optional<std::string> describe_invalid_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        std::uint32_t value = 0;
        const std::size_t length = utf8_sequence(text, at, value);
        if (length != 0) {
            at += length;
            continue;
        }
        // utf8_sequence rejected the bytes here, so the lead byte and second-byte bounds are
        // rebuilt only to say how they fail.
        const auto b0 = static_cast<unsigned char>(text[at]);
        std::size_t expected = 0;
        // E0 and F0 narrow the second byte to reject overlong forms, ED excludes surrogates and F4
        // stops at U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            expected = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            expected = 3;
            if (b0 == 0xE0) low = 0xA0;
            if (b0 == 0xED) high = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            expected = 4;
            if (b0 == 0xF0) low = 0x90;
            if (b0 == 0xF4) high = 0x8F;
        }
        const std::string index = std::to_string(at);
        if (expected == 0) return "invalid utf-8 sequence of 1 bytes from index " + index;
        for (std::size_t k = 1; k < expected; ++k) {
            // E.g. "\xE2\x82" at 0: 0x82 fits, the third byte is past the end, so incomplete.
            if (at + k >= text.size()) return "incomplete utf-8 byte sequence from index " + index;
            const auto b = static_cast<unsigned char>(text[at + k]);
            const bool fits = k == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
            if (!fits) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + index;
        }
        return "invalid utf-8 sequence of 1 bytes from index " + index;  // not reached: the sequence was whole
    }
    return std::nullopt;
}

}  // namespace tessarin
