#include "core/vector/row_scorers.h"

#include <algorithm>  // std::min, std::max
#include <cstdint>    // std::int32_t, std::uintptr_t

namespace tessarin {

namespace {

// A row-at-a-time kernel does not keep enough reads in flight for the hardware
// prefetcher to stream at full speed, so runs ask for the bytes about a kilobyte
// ahead while they score the current row (the int8 kernels do the same).
constexpr std::size_t kPrefetchBytes = 1024;

// Always inlined: as a separate function without side effects GCC drops the calls.
[[gnu::always_inline]] inline void prefetch_bytes(std::uintptr_t from, std::uintptr_t to) noexcept {
    // Addresses as integers: the range may lie past the run, where a pointer may not point.
    for (std::uintptr_t at = from; at < to; at += 64) __builtin_prefetch(reinterpret_cast<const void*>(at));
}

template <typename Scorer>
void score_each(const Scorer& scorer, RowList rows, std::span<float> out) noexcept {
    const std::size_t row_bytes = scorer.row_bytes();
    if (out.empty()) return;
    if (!rows.rows) {
        // Consecutive rows: the next kilobyte after the current row's start, within the run.
        const auto end =
            reinterpret_cast<std::uintptr_t>(scorer.row_data(rows.first + out.size() - 1)) + row_bytes;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto ahead =
                reinterpret_cast<std::uintptr_t>(scorer.row_data(rows.first + i)) + kPrefetchBytes;
            prefetch_bytes(ahead, std::min(ahead + row_bytes, end));
            out[i] = scorer(rows.first + i);
        }
        return;
    }
    // Listed rows: the row about a kilobyte further down the list.
    const std::size_t ahead = row_bytes == 0 ? 0 : std::max<std::size_t>(1, kPrefetchBytes / row_bytes);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (ahead != 0 && i + ahead < out.size()) {
            const auto next = reinterpret_cast<std::uintptr_t>(scorer.row_data(rows.rows[i + ahead]));
            prefetch_bytes(next, next + row_bytes);
        }
        out[i] = scorer(rows.rows[i]);
    }
}

// Whole-query int8 runs: the kernel works through blocks of rows, then the scales
// are applied, so the per-row cost is the integer dot product and two products.
void score_i8_rows(const EncodedQuery::I8ScalarQuantized& query,
                   const EncodedVectorStore::I8ScalarQuantized& store, std::size_t dimension, RowList rows,
                   std::span<float> out) noexcept {
    if (query.codes.size() != dimension) {
        score_each(I8Scorer{query, store, dimension}, rows, out);
        return;
    }
    const DotI8Kernel::DotRows dot_rows = dot_i8_kernel().dot_rows;
    constexpr std::size_t block = 256;
    std::int32_t dots[block];
    for (std::size_t done = 0; done < out.size(); done += block) {
        const std::size_t count = std::min(block, out.size() - done);
        dot_rows(query.codes.data(), store.codes.data(), dimension, rows.rows ? rows.rows + done : nullptr,
                 rows.first + done, count, dots);
        // Plain pointers: through the vectors GCC must assume `out` may alias the
        // scales and will not vectorize the contiguous case.
        float* const scored = out.data() + done;
        const float* const scales = store.scales.data();
        const float query_scale = query.scale;
        if (rows.rows) {
            const std::size_t* const listed = rows.rows + done;
            for (std::size_t i = 0; i < count; ++i) {
                scored[i] = i8_score(scales[listed[i]], static_cast<float>(dots[i]), query_scale);
            }
        } else {
            const float* const run = scales + rows.first + done;
            for (std::size_t i = 0; i < count; ++i) {
                scored[i] = i8_score(run[i], static_cast<float>(dots[i]), query_scale);
            }
        }
    }
}

}  // namespace

bool score_checked(const EncodedVectorStore::Variant& store, const EncodedQuery::Variant& query,
                   std::size_t dimension, RowList rows, std::span<float> out) noexcept {
    const FloatDots& dots = float_dots();
    return std::visit(
        Overloaded{
            [&](const EncodedVectorStore::F32& s, const EncodedQuery::F32& q) {
                score_each(F32Scorer{q.values.data(), q.values.size(), s.values.data(), dimension, dots.f32},
                           rows, out);
                return true;
            },
            [&](const EncodedVectorStore::F16& s, const EncodedQuery::F16& q) {
                score_each(F16Scorer{as_simsimd_f16(q.bits.data()), q.bits.size(),
                                     as_simsimd_f16(s.bits.data()), dimension, dots.f16},
                           rows, out);
                return true;
            },
            [&](const EncodedVectorStore::BF16& s, const EncodedQuery::BF16& q) {
                score_each(BF16Scorer{as_simsimd_bf16(q.bits.data()), q.bits.size(),
                                      as_simsimd_bf16(s.bits.data()), dimension, dots.bf16},
                           rows, out);
                return true;
            },
            [&](const EncodedVectorStore::I8ScalarQuantized& s, const EncodedQuery::I8ScalarQuantized& q) {
                score_i8_rows(q, s, dimension, rows, out);
                return true;
            },
            [](const auto&, const auto&) { return false; },
        },
        store, query);
}

bool score_batch_by_query(const EncodedVectorStore::Variant& store, const EncodedQueryBatch& batch,
                          std::size_t dimension, RowList rows, std::size_t count, std::span<float> out) {
    const std::size_t queries = batch.size();
    std::vector<float> column(count);
    for (std::size_t q = 0; q < queries; ++q) {
        if (!score_checked(store, batch[q].variant(), dimension, rows, column)) return false;
        for (std::size_t i = 0; i < count; ++i) out[i * queries + q] = column[i];
    }
    return true;
}

}  // namespace tessarin
