// The tokenizer shared by keyword indexing and querying: words by the Unicode
// default word boundaries (an ASCII fast path giving the same segments), each
// lower-cased as a whole, minus stop words. Equal text gives equal tokens on
// every platform: no locale is consulted.
#pragma once

#include <cstddef>      // std::size_t
#include <functional>   // std::less
#include <set>          // std::set
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <type_traits>  // std::remove_reference_t
#include <utility>      // std::pair
#include <vector>       // std::vector

namespace tessarin {

using StopWords = std::set<std::string, std::less<>>;

/// Words of `text` by the Unicode default word boundaries, keeping those with a
/// letter or number, each lower-cased as a whole (full mapping, final sigma), minus
/// stop words; in text order, duplicates kept.
std::vector<std::string> tokenize(std::string_view text, const StopWords& stop_words);

/// @brief The tokens of `tokenize`, handed one at a time to a callback as views
/// into a buffer the visitor reuses, so that indexing allocates nothing per token.
/// Keep one visitor per thread for a run of texts.
class TokenVisitor {
public:
    /// Calls `each(token)` for every token of `tokenize(text, stop_words)`, in
    /// order; the view is valid only during that call.
    template <typename Each>
    void visit(std::string_view text, const StopWords& stop_words, Each&& each) {
        context_ = &each;
        token_ = [](void* context, std::string_view token) {
            (*static_cast<std::remove_reference_t<Each>*>(context))(token);
        };
        visit_tokens(text, stop_words);
    }

private:
    void visit_tokens(std::string_view text, const StopWords& stop_words);

    void* context_ = nullptr;
    void (*token_)(void*, std::string_view) = nullptr;
    std::vector<std::pair<std::size_t, std::size_t>> segments_;
    std::string buffer_;
};

/// The kept word segments of `text` as byte ranges, before lower-casing (exposed
/// for the conformance tests of the segmentation).
std::vector<std::pair<std::size_t, std::size_t>> word_segments(std::string_view text);
/// The same through the general Unicode path only, whatever the text.
std::vector<std::pair<std::size_t, std::size_t>> word_segments_general(std::string_view text);

}  // namespace tessarin
