/*
 * Splits text into word segments and lower-cases them as keyword tokens. Text that is entirely
 * ASCII goes through a byte scanner; any other text is decoded into code points carrying their ICU
 * Word_Break class, boundary_before is tested between each neighbouring pair, and a segment
 * survives only if keeps_segment finds a letter or number in it. TokenVisitor::visit_tokens keeps
 * its segments_ vector and buffer_ string from one call to the next, lower-cases each kept segment
 * and passes it to the callback stored by visit unless it is a stop word. tokenize copies those
 * views into strings.
 */
#include "core/keyword/tokenizer.h"
#include "core/base/utf8.h"

#include <unicode/uchar.h>   // u_getIntPropertyValue, u_hasBinaryProperty, u_charType
#include <unicode/unistr.h>  // icu::UnicodeString
#include <unicode/locid.h>   // icu::Locale

#include <cstdint>  // std::uint32_t, std::uint64_t
#include <cstring>  // std::memcpy

namespace tessarin {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
// An underscore extends a run like a letter, but a run made only of underscores is dropped because
// has_alnum stays false.
bool ascii_word(char c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; }

// All-ASCII text: words are runs of letters, digits and underscores; a full stop
// or apostrophe joins two letters or two digits, a colon two letters, a comma or
// semicolon two digits. Other ASCII segments hold no letter or digit.
void ascii_segments(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (!ascii_word(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        bool has_alnum = false;
        for (;;) {
            while (i < n && ascii_word(text[i])) {
                // has_alnum turns true on the first letter or digit, so "__" is skipped entirely
                // while "_a" gives one segment.
                has_alnum = has_alnum || text[i] != '_';
                ++i;
            }
            // A joiner needs a character after it, so the run ends at the end of the text; this
            // also covers i == n. Example: "U.S." joins U and S through the letter rule, then
            // stops at the final full stop with i + 1 == n, giving bytes [0, 3).
            if (i + 1 >= n) break;
            // before is always a word character, because the inner loop has just consumed at least
            // one character past start.
            const char mid = text[i], before = text[i - 1], after = text[i + 1];
            const bool letters = ascii_letter(before) && ascii_letter(after) &&
                                 (mid == '.' || mid == '\'' || mid == ':');
            const bool digits = ascii_digit(before) && ascii_digit(after) &&
                                (mid == '.' || mid == '\'' || mid == ',' || mid == ';');
            // Mixed sides never join: in "a:1" or "1.a" the segment ends before the punctuation.
            if (!letters && !digits) break;
            // Steps over the joiner; the following letter or digit is picked up by the next pass
            // of the inner loop.
            ++i;
        }
        // The pair is a byte range [start, i) of text, with the end exclusive.
        if (has_alnum) out.emplace_back(start, i);
    }
}

// One decoded code point, stored with its byte offset and the ICU properties that boundary_before
// reads, so each is looked up once even though the rules look both back and ahead.
struct CodePoint {
    UChar32 value;
    std::size_t offset;
    std::int32_t word_break;
    bool extended_pictographic;
};

// Reads the sequence that starts at byte at and advances at past it; when utf8_sequence returns 0,
// a single byte is consumed and U+FFFD is returned.
UChar32 decode(std::string_view text, std::size_t& at) {
    std::uint32_t value = 0;
    const std::size_t length = utf8_sequence(text, at, value);
    if (length == 0) {
        ++at;  // each malformed byte stands for one replacement character
        return 0xFFFD;
    }
    at += length;
    return static_cast<UChar32>(value);
}

// These are the classes that the WB4 step attaches to the character before them.
bool ignorable(std::int32_t c) { return c == U_WB_EXTEND || c == U_WB_FORMAT || c == U_WB_ZWJ; }
bool ah_letter(std::int32_t c) { return c == U_WB_ALETTER || c == U_WB_HEBREW_LETTER; }
bool mid_num_let_q(std::int32_t c) { return c == U_WB_MIDNUMLET || c == U_WB_SINGLE_QUOTE; }
bool hard_break_class(std::int32_t c) { return c == U_WB_CR || c == U_WB_LF || c == U_WB_NEWLINE; }

// Whether there is a boundary before code point i (0 < i < n), by the default
// word boundary rules; ignorable characters (Extend, Format, ZWJ) attach to the
// character before them unless that is a line break or the start.
bool boundary_before(const std::vector<CodePoint>& cps, std::size_t i) {
    // p and c are the raw classes of the direct neighbours; the line-break and joining rules
    // tested next run before any ignorables are skipped.
    const std::int32_t p = cps[i - 1].word_break, c = cps[i].word_break;
    if (p == U_WB_CR && c == U_WB_LF) return false;
    if (hard_break_class(p) || hard_break_class(c)) return true;
    if (p == U_WB_ZWJ && cps[i].extended_pictographic) return false;
    if (p == U_WB_WSEGSPACE && c == U_WB_WSEGSPACE) return false;
    if (ignorable(c)) return false;

    // The effective character at or before j: skip ignorables unless they stand alone.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    // Walks back from j over ignorables. If the walk reaches the start or a line break, j itself
    // is returned, so an ignorable that stands alone keeps its own class. Example: for classes
    // [ALetter, Extend, Extend], effective_before(2) is 0.
    auto effective_before = [&](std::size_t j) -> std::size_t {
        std::size_t k = j;
        while (k != none && ignorable(cps[k].word_break)) k = k == 0 ? none : k - 1;
        if (k == none || hard_break_class(cps[k].word_break)) return j;
        return k;
    };
    const std::size_t pi = effective_before(i - 1);
    const std::int32_t prev = cps[pi].word_break;
    // -1 matches none of the class tests below, so the rules that need a second character back
    // fail when prev is the first code point.
    const std::int32_t prev2 = pi == 0 ? -1 : cps[effective_before(pi - 1)].word_break;
    // The lookahead skips ignorables forward; at the end of the text next is -1, so in "can'" the
    // quote is split off.
    std::size_t ni = i + 1;
    while (ni < cps.size() && ignorable(cps[ni].word_break)) ++ni;
    const std::int32_t next = ni < cps.size() ? cps[ni].word_break : -1;

    if (ah_letter(prev) && ah_letter(c)) return false;                                                 // WB5
    // WB6 and WB7 together keep "can't" as one word: at the quote, next is a letter; after it,
    // prev2 is a letter.
    if (ah_letter(prev) && (c == U_WB_MIDLETTER || mid_num_let_q(c)) && ah_letter(next)) return false;  // WB6
    if (ah_letter(prev2) && (prev == U_WB_MIDLETTER || mid_num_let_q(prev)) && ah_letter(c)) return false;  // WB7
    if (prev == U_WB_HEBREW_LETTER && c == U_WB_SINGLE_QUOTE) return false;                            // WB7a
    if (prev == U_WB_HEBREW_LETTER && c == U_WB_DOUBLE_QUOTE && next == U_WB_HEBREW_LETTER) return false;  // WB7b
    if (prev2 == U_WB_HEBREW_LETTER && prev == U_WB_DOUBLE_QUOTE && c == U_WB_HEBREW_LETTER) return false;  // WB7c
    if (prev == U_WB_NUMERIC && c == U_WB_NUMERIC) return false;                                       // WB8
    if (ah_letter(prev) && c == U_WB_NUMERIC) return false;                                            // WB9
    if (prev == U_WB_NUMERIC && ah_letter(c)) return false;                                            // WB10
    if (prev2 == U_WB_NUMERIC && (prev == U_WB_MIDNUM || mid_num_let_q(prev)) && c == U_WB_NUMERIC) return false;  // WB11
    if (prev == U_WB_NUMERIC && (c == U_WB_MIDNUM || mid_num_let_q(c)) && next == U_WB_NUMERIC) return false;  // WB12
    if (prev == U_WB_KATAKANA && c == U_WB_KATAKANA) return false;                                     // WB13
    if ((ah_letter(prev) || prev == U_WB_NUMERIC || prev == U_WB_KATAKANA || prev == U_WB_EXTENDNUMLET) &&
        c == U_WB_EXTENDNUMLET) {
        return false;  // WB13a
    }
    if (prev == U_WB_EXTENDNUMLET && (ah_letter(c) || c == U_WB_NUMERIC || c == U_WB_KATAKANA)) return false;  // WB13b
    // count is the number of regional indicators in the unbroken run ending at pi. An even count
    // means c begins a new pair. Example: for three indicators, i = 1 gives count 1 (no break) and
    // i = 2 gives count 2 (break).
    if (prev == U_WB_REGIONAL_INDICATOR && c == U_WB_REGIONAL_INDICATOR) {  // WB15, WB16: pairs
        std::size_t count = 0;
        for (std::size_t k = pi;; k = effective_before(k - 1)) {
            if (cps[k].word_break != U_WB_REGIONAL_INDICATOR) break;
            ++count;
            if (k == 0) break;
        }
        return count % 2 == 0;
    }
    // Spaces and punctuation therefore each become their own segment, which keeps_segment then
    // drops.
    return true;  // WB999
}

// Keeps a segment that contains any Alphabetic code point or any decimal, letter or other number,
// so segments of spaces, punctuation or emoji alone are dropped.
bool keeps_segment(const std::vector<CodePoint>& cps, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
        const UChar32 c = cps[k].value;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
        const auto type = u_charType(c);
        if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) return true;
    }
    return false;
}

void general_segments(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) {
    std::vector<CodePoint> cps;
    // The byte count is an upper bound on the code point count, because every code point,
    // malformed bytes included, consumes at least one byte.
    cps.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t offset = at;
        const UChar32 c = decode(text, at);
        cps.push_back(CodePoint{c, offset, u_getIntPropertyValue(c, UCHAR_WORD_BREAK),
                                u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) != 0});
    }
    std::size_t start = 0;
    // i runs up to cps.size() inclusive so the last segment is closed at the end of the text, with
    // text.size() as its end byte. For empty text cps is empty and the loop never runs, so nothing
    // is emitted.
    for (std::size_t i = 1; i <= cps.size(); ++i) {
        if (i < cps.size() && !boundary_before(cps, i)) continue;
        if (keeps_segment(cps, start, i)) {
            out.emplace_back(cps[start].offset, i < cps.size() ? cps[i].offset : text.size());
        }
        start = i;
    }
}

// For ASCII only A-Z are mapped. Otherwise ICU full lower-casing under the root locale is used, so
// the result may differ in byte length from the segment and does not depend on the process locale.
std::string lower(std::string_view segment) {
    if (is_ascii(segment)) {
        std::string out(segment);
        for (char& ch : out) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        return out;
    }
    // The whole segment at once, so context rules such as the final sigma apply.
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(segment.data(), static_cast<std::int32_t>(segment.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace

// The path is chosen for the whole text: a single non-ASCII byte sends all of it through the
// general rules.
std::vector<std::pair<std::size_t, std::size_t>> word_segments(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (is_ascii(text)) {
        ascii_segments(text, out);
    } else {
        general_segments(text, out);
    }
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> word_segments_general(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    general_segments(text, out);
    return out;
}

// token_ and context_ must already be set, which visit does before calling here.
void TokenVisitor::visit_tokens(std::string_view text, const StopWords& stop_words) {
    auto emit = [&](std::string_view token) {
        // Stop words are compared against the lower-cased token. The empty() test skips the set
        // lookup when there are no stop words.
        if (token.empty() || (!stop_words.empty() && stop_words.contains(token))) return;
        token_(context_, token);
    };
    if (!is_ascii(text)) {
        segments_.clear();
        general_segments(text, segments_);
        // Here each token is a temporary string returned by lower, so the view passed on lives
        // only for that emit call.
        for (const auto& [from, to] : segments_) emit(lower(text.substr(from, to - from)));
        return;
    }
    // ASCII: each segment lower-cased into one reused buffer, nothing allocated per token.
    segments_.clear();
    ascii_segments(text, segments_);
    for (const auto& [from, to] : segments_) {
        // assign reuses buffer_'s capacity, so after the longest token so far has been seen, no
        // more memory is allocated.
        buffer_.assign(text.data() + from, to - from);
        for (char& ch : buffer_) {
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        emit(buffer_);
    }
}

// Each view is copied into a string, because views die when their callback returns.
std::vector<std::string> tokenize(std::string_view text, const StopWords& stop_words) {
    std::vector<std::string> tokens;
    TokenVisitor visitor;
    visitor.visit(text, stop_words, [&](std::string_view token) { tokens.emplace_back(token); });
    return tokens;
}

}  // namespace tessarin
