/*
 * These tests check metadata values, metadata maps and filter matching. They cover equality rules
 * that never mix kinds, and the numeric view that integers, timestamps and floats share. They also
 * cover payload size estimates and the byte order of map keys. The rest covers how Range and And
 * filters evaluate and report errors. The local range helper builds a Range filter on field "x",
 * and the matching tests reuse it with different bounds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/model/filter.h"
#include "core/model/metadata.h"

namespace tessarin {
namespace {

using V = MetadataValue;

// equals() follows IEEE comparison, so 0.0 equals -0.0 and NaN never equals itself. operator==
// compares the stored representation, so both of those results flip.
TEST(MetadataValue, EqualityNeverMixesKindsAndFollowsIeee) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(V::integer(1).equals(V::floating(1.0)));
    EXPECT_FALSE(V::integer(1).equals(V::timestamp_millis(1)));
    EXPECT_FALSE(V::integer(1).equals(V::boolean(true)));
    EXPECT_TRUE(V::timestamp_millis(7).equals(V::timestamp_millis(7)));
    // The strings are built with an explicit length of 3 so the embedded NUL is kept, and
    // comparison must cover every byte past it.
    EXPECT_TRUE(V::string(std::string("a\0b", 3)).equals(V::string(std::string("a\0b", 3))));
    EXPECT_FALSE(V::string(std::string("a\0b", 3)).equals(V::string("a")));
    EXPECT_TRUE(V::floating(0.0).equals(V::floating(-0.0)));
    EXPECT_FALSE(V::floating(nan).equals(V::floating(nan)));
    // Representation identity is what a stored value keeps: NaN stays itself.
    EXPECT_TRUE(V::floating(nan) == V::floating(nan));
    EXPECT_FALSE(V::floating(0.0) == V::floating(-0.0));
}

TEST(MetadataValue, NumericView) {
    // 2^53+1 has no exact double, and rounding to nearest even gives 2^53 = 9007199254740992, so
    // the view can lose integer precision.
    EXPECT_EQ(V::integer((1LL << 53) + 1).numeric_view(), 9007199254740992.0);
    EXPECT_EQ(V::timestamp_millis(-5).numeric_view(), -5.0);
    EXPECT_EQ(V::floating(4.5).numeric_view(), 4.5);
    // Strings and booleans have no numeric view, even a string that spells a number.
    EXPECT_FALSE(V::string("5").numeric_view());
    EXPECT_FALSE(V::boolean(true).numeric_view());
}

TEST(MetadataValue, PayloadEstimate) {
    // The worked sizes show each key counts its byte length, a string counts its length, a boolean
    // counts 1 and an integer or timestamp counts 8: 1+3=4, 4+1=5, (1+8)+(1+8)=18.
    EXPECT_EQ(estimated_metadata_payload_bytes({}), 0u);
    EXPECT_EQ(estimated_metadata_payload_bytes({{"a", V::string("xyz")}}), 4u);
    EXPECT_EQ(estimated_metadata_payload_bytes({{"flag", V::boolean(false)}}), 5u);
    EXPECT_EQ(estimated_metadata_payload_bytes({{"n", V::integer(1)}, {"t", V::timestamp_millis(2)}}), 18u);
}

TEST(MetadataMap, OrdersKeysByBytes) {
    // Bytes compare as unsigned: 'B' (0x42) < 'a' (0x61) < 'b' (0x62) < 0xC3. So uppercase sorts
    // before lowercase and the multi-byte UTF-8 key sorts last.
    MetadataMap map{{"b", V::integer(1)}, {"B", V::integer(2)}, {"\xc3\xa9", V::integer(3)}, {"a", V::integer(4)}};
    std::vector<std::string> keys;
    for (const auto& entry : map) keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
}

Filter range(std::optional<V> lower, std::optional<V> upper) {
    return Filter{filters::Range{"x", std::move(lower), std::move(upper)}};
}

// With both bounds absent, any numeric value matches, including NaN. A non-numeric value or a
// missing field gives false rather than an error.
TEST(Matches, RangeWithoutBoundsAcceptsAnyNumber) {
    const Filter open = range(std::nullopt, std::nullopt);
    EXPECT_TRUE(matches(open, {{"x", V::integer(3)}}).value());
    EXPECT_TRUE(matches(open, {{"x", V::floating(std::nan(""))}}).value());
    EXPECT_FALSE(matches(open, {{"x", V::string("3")}}).value());
    EXPECT_FALSE(matches(open, {}).value());
}

TEST(Matches, RangeErrorsNameTheField) {
    // A boolean bound is rejected even though the field value is a valid integer, so bounds are
    // validated independently of the value.
    auto result = matches(range(V::boolean(true), std::nullopt), {{"x", V::integer(1)}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidRangeFilter);
    EXPECT_EQ(result.error().display(), "invalid range filter for metadata field 'x'");
    // And propagates the first error; a false child before it wins.
    Filter both{filters::And{}};
    auto& children = std::get<filters::And>(both.node).children;
    children.push_back(Filter{filters::Exists{"missing"}});
    children.push_back(range(V::string("a"), std::nullopt));
    // Exists on the absent field is false first, so And stops there and never evaluates the
    // malformed range.
    EXPECT_FALSE(matches(both, {{"x", V::integer(1)}}).value());
    std::swap(children[0], children[1]);
    // After the swap the malformed range runs first, so the result itself is an error rather than
    // a false value.
    EXPECT_FALSE(matches(both, {{"x", V::integer(1)}}));
}

}  // namespace
}  // namespace tessarin
