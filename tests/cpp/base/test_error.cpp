/*
 * Checks TessarinError. Each of the eleven error variants listed here converts into an error that
 * reports its kind and renders a fixed sentence built from its fields. Kind numbers and names are
 * fixed, and a size_t of any size prints in full. Result and Status either carry a value or
 * success, or carry such an error, and they test false when they hold an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base/error.h"

namespace tessarin {
namespace {

// Pairs an error built from an errors:: variant with the kind and the exact text it must produce.
struct DisplayCase {
    TessarinError error;
    ErrorKind kind;
    std::string text;
};

TEST(TessarinError, EveryKindRendersItsText) {
    // Each variant converts implicitly into TessarinError. The empty InvalidFormat detail shows
    // that the prefix and the ": " are kept even when the detail is empty.
    const DisplayCase cases[] = {
        {errors::InvalidIdentity{"ChunkKey", "a", "must be unique within one record generation"},
         ErrorKind::InvalidIdentity,
         "invalid ChunkKey 'a': must be unique within one record generation"},
        {errors::InvalidRecordValue{"scores[1]", "floats must be finite"},
         ErrorKind::InvalidRecordValue,
         "invalid canonical record value at 'scores[1]': floats must be finite"},
        {errors::DimensionMismatch{384, 768}, ErrorKind::DimensionMismatch,
         "invalid vector dimension: expected 384, got 768; use the same embedding model for "
         "indexing and queries"},
        {errors::MissingEmbedding{"chunk 'intro' has none"}, ErrorKind::MissingEmbedding,
         "missing embedding: chunk 'intro' has none"},
        {errors::InvalidRangeFilter{"year"}, ErrorKind::InvalidRangeFilter,
         "invalid range filter for metadata field 'year'"},
        {errors::UnsupportedEncoding{"BinaryQuantized"}, ErrorKind::UnsupportedEncoding,
         "unsupported vector encoding 'BinaryQuantized'"},
        {errors::RetrievalStateUnavailable{"hybrid"}, ErrorKind::RetrievalStateUnavailable,
         "hybrid retrieval state is unavailable; rebuild or reload the database from its "
         "canonical corpus"},
        {errors::Persistence{"read", "/tmp/x/manifest.json", "No such file or directory"},
         ErrorKind::Persistence,
         "persistence read failed for '/tmp/x/manifest.json': No such file or directory. Check "
         "that the index path exists and is readable when loading, or that its parent directory "
         "is writable when saving"},
        {errors::InvalidQueryParameter{"alpha", "must be between 0 and 1"},
         ErrorKind::InvalidQueryParameter, "invalid query parameter 'alpha': must be between 0 and 1"},
        {errors::InvalidFormat{""}, ErrorKind::InvalidFormat, "invalid index format: "},
        {errors::CorruptIndex{"chunks.bin", "sha256 mismatch"}, ErrorKind::CorruptIndex,
         "corrupt index file 'chunks.bin': sha256 mismatch. Restore the index from a known-good "
         "copy, or rebuild and replace the index directory"},
    };
    for (const auto& c : cases) {
        // The expected text is streamed as failure context, so a wrong kind shows which case it
        // came from.
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.display(), c.text);
    }
}

TEST(TessarinError, KindsKeepTheirDeclaredNumbers) {
    // The numbering is observable (it is the order kinds are declared and mapped in).
    EXPECT_EQ(static_cast<int>(TessarinError(errors::InvalidIdentity{}).kind()), 0);
    EXPECT_EQ(static_cast<int>(TessarinError(errors::CorruptIndex{}).kind()), 10);
    EXPECT_EQ(error_kind_name(ErrorKind::RetrievalStateUnavailable), "RetrievalStateUnavailable");
}

TEST(TessarinError, HugeNumbersRenderInFull) {
    // SIZE_MAX must print as all of its digits, here the 64-bit value 18446744073709551615, and
    // must not be shortened.
    TessarinError error = errors::DimensionMismatch{SIZE_MAX, 0};
    EXPECT_NE(error.display().find("expected 18446744073709551615, got 0;"), std::string::npos);
}

// Both an error variant and a plain int convert implicitly into Result<int>; zero counts as not
// positive and fails.
Result<int> parse_positive(int value) {
    if (value <= 0) return errors::InvalidFormat{"not positive"};
    return value;
}

TEST(Result, CarriesValueOrError) {
    auto good = parse_positive(3);
    ASSERT_TRUE(good);
    EXPECT_EQ(good.value(), 3);

    auto bad = parse_positive(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidFormat);
    EXPECT_EQ(bad.error().display(), "invalid index format: not positive");

    // A default Status means success and tests true; assigning an error variant makes it test
    // false and exposes that error.
    Status ok;
    EXPECT_TRUE(ok);
    Status failed = errors::MissingEmbedding{"x"};
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "missing embedding: x");
}

}  // namespace
}  // namespace tessarin
