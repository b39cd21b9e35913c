#include "core/base/utf8.h"

namespace tessarin {

std::optional<std::string> describe_invalid_utf8(std::string_view text) {
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            width = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            width = 3;
            if (b0 == 0xE0) low = 0xA0;   // no overlong forms
            if (b0 == 0xED) high = 0x9F;  // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            width = 4;
            if (b0 == 0xF0) low = 0x90;   // no overlong forms
            if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        }
        // The invalid sequence is the longest prefix of a well-formed one; running
        // out of text inside such a prefix makes the sequence incomplete instead.
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= size) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            const auto b = static_cast<unsigned char>(text[i + k]);
            const bool fits = k == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
            if (!fits) {
                return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
            }
        }
        i += width;
    }
    return std::nullopt;
}

}  // namespace tessarin
