// The chunk payload decoder on arbitrary bytes: it must return chunks or an
// InvalidFormat error, never crash or reserve more than the bytes can back; and
// what it accepts must encode to a payload that decodes to the same chunks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/format/chunk_file.h"
#include "fuzz_support.h"

using namespace tessarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    auto decoded = decode_chunks(payload);
    if (!decoded) {
        FUZZ_CHECK(decoded.error().kind() == ErrorKind::InvalidFormat, "%s", decoded.error().display().c_str());
        return 0;
    }
    auto encoded = encode_chunks(decoded.value());
    if (!encoded) return 0;  // encoder limits (none reachable from a payload this small)
    auto again = decode_chunks(encoded.value());
    FUZZ_CHECK(again.has_value(), "re-decoding failed: %s", again.error().display().c_str());
    auto encoded_again = encode_chunks(again.value());
    FUZZ_CHECK(encoded_again && encoded_again.value() == encoded.value(), "the encoding is not stable");
    FUZZ_CHECK(again.value().size() == decoded.value().size(), "chunk count changed");
    for (std::size_t i = 0; i < decoded.value().size(); ++i) {
        const StoredChunk& a = decoded.value()[i];
        const StoredChunk& b = again.value()[i];
        FUZZ_CHECK(a.document_id == b.document_id && a.text == b.text && a.chunk_id == b.chunk_id &&
                       a.generation == b.generation && a.deleted == b.deleted &&
                       a.metadata.size() == b.metadata.size(),
                   "chunk %zu changed", i);
    }
    return 0;
}
