/*
 * Checks the byte-coding helpers. Fixed-width store, append and load functions must agree on
 * little-endian bytes, and float values must keep their exact bits. Arrays must encode as their
 * values one after another. Zigzag varints must round-trip in the length varint_length predicts.
 * BoundedReader must refuse any read that would pass its end and must leave its position unchanged
 * when it does. The store functions advance the pointer they are given, and the test relies on
 * this to walk a single buffer.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/base/coding.h"

namespace tessarin {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Coding, FixedWidthValuesAreLittleEndianWhicheverWayTheyAreWritten) {
    // The buffer holds 2+4+8+4+8 = 26 bytes, one slot per value in the order stored below.
    Bytes stored(2 + 4 + 8 + 4 + 8);
    std::uint8_t* p = stored.data();
    coding::store_u16(p, 0x0102);
    coding::store_u32(p, 0x01020304u);
    coding::store_u64(p, 0x0102030405060708u);
    // A NaN with a payload and a negative zero keep their exact bits.
    const float nan_payload = std::bit_cast<float>(0x7FC01234u);
    coding::store_f32(p, nan_payload);
    coding::store_f64(p, -0.0);
    // Each store advanced p by its value's width, so after all five stores p sits exactly at the
    // end.
    EXPECT_EQ(p, stored.data() + stored.size());

    // Each integer appears with its bytes reversed: 0x0102 becomes 02 01, and the u64 becomes 08
    // down to 01.
    const Bytes expected_head = {0x02, 0x01, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 14), expected_head);

    Bytes appended;
    coding::append_u16(appended, 0x0102);
    coding::append_u32(appended, 0x01020304u);
    coding::append_u64(appended, 0x0102030405060708u);
    coding::append_f32(appended, nan_payload);
    coding::append_f64(appended, -0.0);
    // Appending to a vector must yield byte for byte what the pointer stores wrote.
    EXPECT_EQ(appended, stored);

    const std::uint8_t* q = stored.data();
    EXPECT_EQ(coding::load_u16(q), 0x0102u);
    // The offsets 2, 6, 14 and 18 are running sums of the widths 2, 4, 8 and 4.
    EXPECT_EQ(coding::load_u32(q + 2), 0x01020304u);
    EXPECT_EQ(coding::load_u64(q + 6), 0x0102030405060708u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(coding::load_f32(q + 14)), 0x7FC01234u);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(coding::load_f64(q + 18)), std::bit_cast<std::uint64_t>(-0.0));
}

TEST(Coding, ArraysAreTheirValuesOneAfterAnother) {
    const std::uint16_t halves[] = {0x0102, 0xA0B0};
    const float floats[] = {1.0f, -0.0f};
    Bytes out;
    coding::append_array(out, halves, 2);
    coding::append_array(out, floats, 2);
    // 1.0f has bits 0x3F800000 and -0.0f has bits 0x80000000; each float is written low byte first
    // after the two 2-byte halves.
    const Bytes expected = {0x02, 0x01, 0xB0, 0xA0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x80};
    EXPECT_EQ(out, expected);

    std::uint16_t halves_back[2] = {};
    float floats_back[2] = {};
    coding::load_array(out.data(), halves_back, 2);
    // The floats start at byte 4, after the two 2-byte halves.
    coding::load_array(out.data() + 4, floats_back, 2);
    EXPECT_EQ(halves_back[1], 0xA0B0);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(floats_back[1]), 0x80000000u);
    coding::append_array(out, floats, 0);  // an empty run adds nothing
    EXPECT_EQ(out.size(), expected.size());
}

// Zigzag maps 0, -1, 1, -2 and so on to 0, 1, 2, 3. So -64 becomes 127 and fits one byte (0x7F),
// while 64 becomes 128 and needs two bytes (0x80 0x01). The int64 extremes become 2^64-2 and
// 2^64-1, which need ten 7-bit groups.
TEST(Coding, ZigzagVarintsRoundTripInTheBytesTheirLengthPredicts) {
    struct Case {
        std::int64_t value;
        Bytes bytes;  // empty: only the round trip is checked
    };
    const Case cases[] = {
        {0, {0x00}},
        {-1, {0x01}},
        {1, {0x02}},
        {-64, {0x7F}},
        {64, {0x80, 0x01}},
        {std::numeric_limits<std::int64_t>::max(), {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {std::numeric_limits<std::int64_t>::min(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {123456789, {}},
        {-987654321012, {}},
    };
    for (const Case& c : cases) {
        const std::uint64_t u = coding::zigzag(c.value);
        // The buffer is sized by varint_length, so store_varint must write exactly that many
        // bytes; the check after the store confirms it.
        Bytes out(coding::varint_length(u));
        std::uint8_t* p = out.data();
        coding::store_varint(p, u);
        EXPECT_EQ(p, out.data() + out.size()) << c.value;
        if (!c.bytes.empty()) {
            EXPECT_EQ(out, c.bytes) << c.value;
        }

        coding::BoundedReader reader(out);
        std::uint64_t read = 0;
        ASSERT_EQ(reader.varint(read), coding::VarintRead::Ok) << c.value;
        EXPECT_EQ(coding::unzigzag(read), c.value);
        // finished shows the varint read consumed the whole encoding with nothing left over.
        EXPECT_TRUE(reader.finished());
    }
}

// The reader starts with five bytes. u32 reads 01 00 00 00 as 1 and leaves one byte, so the
// following 8-byte, 4-byte and 2-byte reads must all fail.
TEST(Coding, BoundedReaderRefusesReadsPastItsLimitAndConsumesNothing) {
    const Bytes five = {1, 0, 0, 0, 9};
    coding::BoundedReader reader(five);
    std::uint32_t word = 0;
    ASSERT_TRUE(reader.u32(word));
    EXPECT_EQ(word, 1u);
    std::uint64_t wide = 7;
    EXPECT_FALSE(reader.u64(wide));
    EXPECT_FALSE(reader.u32(word));
    EXPECT_EQ(reader.take(2), nullptr);
    // A failed read leaves its output untouched and the offset where it was.
    EXPECT_EQ(wide, 7u);
    EXPECT_EQ(reader.offset(), 4u);
    EXPECT_EQ(reader.remaining(), 1u);
    std::uint8_t byte = 0;
    ASSERT_TRUE(reader.u8(byte));
    EXPECT_EQ(byte, 9u);
    EXPECT_TRUE(reader.finished());
    EXPECT_FALSE(reader.u8(byte));
    // take(0) succeeds even at the end of the data or on empty data, while take(1) on empty data
    // fails.
    EXPECT_NE(reader.take(0), nullptr);  // an empty read at the end still succeeds

    coding::BoundedReader empty(std::span<const std::uint8_t>{});
    EXPECT_NE(empty.take(0), nullptr);
    EXPECT_EQ(empty.take(1), nullptr);

    // A varint cut short, and one whose tenth byte asks for an eleventh.
    std::uint64_t value = 0;
    const Bytes cut = {0x80, 0x80};
    coding::BoundedReader cut_reader(cut);
    // Both bytes have the continuation bit set and no byte ends the varint, so the data runs out
    // first.
    EXPECT_EQ(cut_reader.varint(value), coding::VarintRead::Ended);
    const Bytes too_long = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00};
    coding::BoundedReader long_reader(too_long);
    // Ten 7-bit groups already cover 64 bits, so a tenth byte that still has its continuation bit
    // set is rejected as too long rather than read further.
    EXPECT_EQ(long_reader.varint(value), coding::VarintRead::TooLong);
    // Only the lowest bit of a tenth byte counts.
    const Bytes tenth = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F};
    coding::BoundedReader tenth_reader(tenth);
    ASSERT_EQ(tenth_reader.varint(value), coding::VarintRead::Ok);
    // The nine 0x80 bytes add nothing, and the tenth byte lands at shift 9*7 = 63, so its lowest
    // bit gives exactly 2^63.
    EXPECT_EQ(value, std::uint64_t{1} << 63);
}

}  // namespace
}  // namespace tessarin
