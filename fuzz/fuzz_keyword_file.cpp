// The keyword file decoders on arbitrary bytes. The direct decoder (fast path for
// what saves write) and the ordered form must agree: the same error, or the same
// index and the same chunk lists. An accepted payload re-encodes to bytes that
// decode to the same persisted form.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/keyword/bm25.h"

#include "core/format/keyword_file.h"
#include "fuzz_support.h"

using namespace tessarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    auto direct = decode_keyword_file(Bm25Config{}, payload);
    auto ordered = PersistedBm25Index::from_payload_bytes(payload);
    FUZZ_CHECK(direct.has_value() == ordered.has_value(), "direct %s, ordered %s",
               direct ? "accepts" : direct.error().display().c_str(),
               ordered ? "accepts" : ordered.error().display().c_str());
    if (!direct) {
        FUZZ_CHECK(direct.error().kind() == ErrorKind::InvalidFormat, "%s", direct.error().display().c_str());
        FUZZ_CHECK(direct.error().display() == ordered.error().display(), "direct '%s', ordered '%s'",
                   direct.error().display().c_str(), ordered.error().display().c_str());
        return 0;
    }
    const PersistedBm25Index& form = ordered.value();
    const DecodedKeywordFile& file = direct.value();
    // A term listed without postings is accepted and, like a term whose postings
    // all went, not kept in the index.
    PersistedBm25Index kept = form;
    std::erase_if(kept.postings, [](const auto& term) { return term.second.empty(); });
    FUZZ_CHECK(file.index.to_persisted() == kept, "the two decoders built different indexes");
    FUZZ_CHECK(Bm25Index::from_persisted(Bm25Config{}, form).to_persisted() == kept, "from_persisted differs");
    FUZZ_CHECK(std::vector<std::uint64_t>(form.active_chunks.begin(), form.active_chunks.end()) == file.active_chunks,
               "active chunk lists differ");
    std::vector<std::uint64_t> lengths;
    for (const auto& entry : form.chunk_lengths) lengths.push_back(entry.first);
    FUZZ_CHECK(lengths == file.length_chunks, "length chunk lists differ");
    FUZZ_CHECK(file.index.active_chunk_count() == form.active_chunks.size(), "active count differs");

    auto encoded = bm25_payload(file.index);
    FUZZ_CHECK(encoded.has_value(), "a decoded index does not encode: %s", encoded.error().display().c_str());
    FUZZ_CHECK(encoded.value() == kept.to_payload_bytes().value(), "the two encoders differ");
    auto back = PersistedBm25Index::from_payload_bytes(encoded.value());
    FUZZ_CHECK(back && back.value() == kept, "the re-encoded payload decodes differently");
    return 0;
}
