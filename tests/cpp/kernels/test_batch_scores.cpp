// The batch-scan steps of every variant this processor runs, against the plain
// arithmetic bit for bit: scaled int8 scores and the screen by the ranking's
// total order, at query counts around the 16-lane width up to the full 64.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/base/numeric.h"
#include "core/kernels/batch_scores.h"

namespace tessarin {
namespace {

const std::size_t query_counts[] = {1, 3, 15, 16, 17, 31, 33, 63, 64};

// Dots beyond 2^24 round on conversion, and scales of every size (0, subnormal,
// huge) make the two products overflow or underflow: any fused or reordered
// product would show.
TEST(BatchScores, EveryVariantScalesDotsAsTheSingleQueryPathDoes) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::int32_t> dot(std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max());
    const float special_scales[] = {0.0f, 1e-40f, 3e-39f, 1.0f / 127.0f, 1.0f, 3e38f, 7.5e-3f};
    std::uniform_real_distribution<float> scale(0.0f, 0.05f);
    constexpr std::size_t count = 7;
    std::vector<float> row_scales(40);
    for (std::size_t r = 0; r < row_scales.size(); ++r) {
        row_scales[r] = r % 3 == 0 ? special_scales[r % 7] : scale(rng);
    }
    const std::size_t listed[count] = {39, 0, 5, 5, 12, 30, 21};
    for (std::size_t queries : query_counts) {
        std::vector<std::int32_t> dots(count * queries);
        for (auto& d : dots) d = dot(rng);
        dots[0] = std::numeric_limits<std::int32_t>::min();
        std::vector<float> query_scales(queries);
        for (std::size_t q = 0; q < queries; ++q) query_scales[q] = q % 4 == 1 ? special_scales[q % 7] : scale(rng);
        for (const std::size_t* rows : {static_cast<const std::size_t*>(nullptr), listed}) {
            const std::size_t first_row = 9;
            std::vector<float> expected(count * queries);
            for (std::size_t i = 0; i < count; ++i) {
                const float row_scale = row_scales[rows ? rows[i] : first_row + i];
                for (std::size_t q = 0; q < queries; ++q) {
                    const float scaled = static_cast<float>(dots[i * queries + q]) * query_scales[q];
                    expected[i * queries + q] = row_scale * scaled;
                }
            }
            for (const BatchScoreKernel& kernel : batch_score_kernels()) {
                std::vector<float> out(count * queries, 123.0f);
                kernel.i8_scores(dots.data(), query_scales.data(), queries, row_scales.data(), rows, first_row, count,
                                 out.data());
                for (std::size_t k = 0; k < out.size(); ++k) {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(out[k]), std::bit_cast<std::uint32_t>(expected[k]))
                        << kernel.name << " queries=" << queries << " listed=" << (rows != nullptr) << " at " << k;
                }
            }
        }
    }
}

// Scores and entry keys from the corners of the total order: both zeros, both
// infinities, NaNs of either sign, subnormals, and the empty collector's key.
TEST(BatchScores, EveryVariantScreensByTheRankingsTotalOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, inf, -inf, nan, -nan, 1e-45f, -1e-45f, 0.5f, -2.0f, 3e38f};
    std::mt19937 rng(13);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(values) - 1);
    for (std::size_t queries : query_counts) {
        for (int round = 0; round < 20; ++round) {
            std::vector<float> scores(queries);
            std::vector<std::int32_t> entry_keys(queries);
            for (std::size_t q = 0; q < queries; ++q) {
                scores[q] = values[pick(rng)];
                entry_keys[q] = q % 5 == 0 ? std::numeric_limits<std::int32_t>::min()
                                           : f32_total_order_key(values[pick(rng)]);
            }
            std::uint64_t expected = 0;
            for (std::size_t q = 0; q < queries; ++q) {
                if (f32_total_order_key(scores[q]) >= entry_keys[q]) expected |= std::uint64_t{1} << q;
            }
            for (const BatchScoreKernel& kernel : batch_score_kernels()) {
                EXPECT_EQ(kernel.screen_row(scores.data(), entry_keys.data(), queries), expected)
                    << kernel.name << " queries=" << queries << " round " << round;
            }
        }
    }
}

}  // namespace
}  // namespace tessarin
