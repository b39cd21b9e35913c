#include "core/vector/encoded_vector_store.h"
#include "core/base/numeric.h"
#include "core/base/overloaded.h"

#include <simsimd/simsimd.h>

#include <algorithm>  // std::min, std::max_element
#include <array>      // std::array
#include <bit>        // std::endian, std::bit_cast
#include <cmath>      // std::fabs, std::fmax, std::frexp, std::isfinite, std::isnan, std::ldexp, std::sqrt
#include <cstring>    // std::memcpy
#include <limits>     // std::numeric_limits
#include <string>     // std::to_string
#include <type_traits>  // std::is_same_v, std::remove_cvref_t
#include <utility>    // std::move

#include "core/kernels/dot_float_block.h"
#include "core/kernels/dot_i8.h"

#include "core/kernels/intrinsics.h"
#include "core/base/worker_pool.h"


namespace tessarin {

namespace {

TessarinError binary_quantized_unsupported() {
    return errors::UnsupportedEncoding{"BinaryQuantized"};
}

// ---- SimSIMD kernels -------------------------------------------------------------

using DotF32 = void (*)(const simsimd_f32_t*, const simsimd_f32_t*, simsimd_size_t, simsimd_distance_t*);
using DotF16 = void (*)(const simsimd_f16_t*, const simsimd_f16_t*, simsimd_size_t, simsimd_distance_t*);
using DotBF16 = void (*)(const simsimd_bf16_t*, const simsimd_bf16_t*, simsimd_size_t, simsimd_distance_t*);

static_assert(sizeof(simsimd_f16_t) == sizeof(std::uint16_t) &&
              sizeof(simsimd_bf16_t) == sizeof(std::uint16_t));

// The kernels SimSIMD's dispatching entry points would call, looked up the same way
// (same capabilities, any allowed) once per process, so a scan pays no dispatch per
// row and gets bit-identical results. The entry points themselves stand in should a
// lookup ever come back empty.
struct SimsimdDots {
    DotF32 f32;
    DotF16 f16;
    DotBF16 bf16;
};

template <typename Kernel>
Kernel find_dot(simsimd_datatype_t datatype, Kernel fallback) noexcept {
    simsimd_kernel_punned_t kernel = nullptr;
    simsimd_capability_t used = simsimd_cap_serial_k;
    simsimd_find_kernel_punned(simsimd_metric_dot_k, datatype, simsimd_capabilities(), simsimd_cap_any_k,
                               &kernel, &used);
    // The detour through a generic function pointer type is the sanctioned way to
    // convert between function pointer types; the kernel really has type Kernel.
    return kernel ? reinterpret_cast<Kernel>(reinterpret_cast<void (*)()>(kernel)) : fallback;
}

const SimsimdDots& simsimd_dots() noexcept {
    static const SimsimdDots dots{
        find_dot<DotF32>(simsimd_datatype_f32_k, &simsimd_dot_f32),
        find_dot<DotF16>(simsimd_datatype_f16_k, &simsimd_dot_f16),
        find_dot<DotBF16>(simsimd_datatype_bf16_k, &simsimd_dot_bf16),
    };
    return dots;
}

// SimSIMD's entry points are declared non-null; an empty row or query (dimension 0)
// is passed as this instead of a null data pointer.
template <typename T>
const T* non_null(const T* p) noexcept {
    static const T zero{};
    return p ? p : &zero;
}

// ---- Arithmetic ------------------------------------------------------------------

// Products and sums are separate statements so no compiler fuses them into an FMA:
// the documented score is the f32 product rounded, then the f32 sum rounded.
float plain_dot_f32(const float* q, const float* r, std::size_t n) noexcept {
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float product = q[i] * r[i];
        sum = sum + product;
    }
    return sum;
}

float plain_dot_i8(const std::int8_t* q, const std::int8_t* r, std::size_t n) noexcept {
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float product = static_cast<float>(q[i]) * static_cast<float>(r[i]);
        sum = sum + product;
    }
    return sum;
}

inline float i8_score(float row_scale, float dot, float query_scale) noexcept {
    const float scaled = dot * query_scale;
    return row_scale * scaled;
}

// Round half away from zero, clamp, NaN to 0. Written without branches (selects
// the compiler turns into vector blends), so that a row is quantised several
// elements at a time; the results are those of the plain rule for every input.
// Without a rounding instruction in the baseline ISA, std::round is a library call
// per element; this is the same rounding for the range that is not clamped anyway.
inline std::int8_t quantize(float value, float inv) noexcept {
    float product = value * inv;
    product = product == product ? product : 0.0f;         // NaN gives 0
    product = product >= 126.5f ? 127.0f : product;        // rounds to 127 or more
    product = product <= -127.5f ? -128.0f : product;      // rounds to -128 or less
    const int truncated = static_cast<int>(product);
    const float fraction = product - static_cast<float>(truncated);  // exact
    return static_cast<std::int8_t>(truncated + static_cast<int>(fraction >= 0.5f) -
                                    static_cast<int>(fraction <= -0.5f));
}

// Appends the codes of v and returns its scale.
float quantize_into(std::span<const float> v, std::int8_t* codes) noexcept {
    // The largest magnitude, NaN never winning: kept per lane of 16, then the lanes
    // compared. No NaN reaches a lane, so any grouping gives the one maximum.
    constexpr std::size_t lanes = 16;
    std::array<float, lanes> lane{};
    const std::size_t whole = v.size() - v.size() % lanes;
    for (std::size_t i = 0; i < whole; i += lanes) {
        for (std::size_t k = 0; k < lanes; ++k) {
            const float magnitude = std::fabs(v[i + k]);
            lane[k] = magnitude > lane[k] ? magnitude : lane[k];  // false for NaN
        }
    }
    float max_abs = 0.0f;
    for (std::size_t i = whole; i < v.size(); ++i) {
        const float magnitude = std::fabs(v[i]);
        max_abs = magnitude > max_abs ? magnitude : max_abs;
    }
    for (float m : lane) max_abs = m > max_abs ? m : max_abs;
    if (max_abs == 0.0f) {
        std::fill(codes, codes + v.size(), std::int8_t{0});
        return 0.0f;
    }
    const float scale = max_abs / 127.0f;
    const float inv = 1.0f / scale;
    const float* const values = v.data();
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen codes at a time, each step the scalar rule's own single-precision
    // operation, so every code is the one `quantize` gives: GCC leaves that loop
    // scalar (the float-to-int8 narrowing defeats it), and it was a fifth of ingest.
    const __m128 inv4 = _mm_set1_ps(inv);
    const __m128 high = _mm_set1_ps(126.5f), top = _mm_set1_ps(127.0f);
    const __m128 low = _mm_set1_ps(-127.5f), bottom = _mm_set1_ps(-128.0f);
    const __m128 half = _mm_set1_ps(0.5f), minus_half = _mm_set1_ps(-0.5f);
    auto four = [&](const float* at) {
        __m128 product = _mm_mul_ps(_mm_loadu_ps(at), inv4);
        product = _mm_and_ps(product, _mm_cmpord_ps(product, product));
        const __m128 above = _mm_cmpge_ps(product, high);
        product = _mm_or_ps(_mm_and_ps(above, top), _mm_andnot_ps(above, product));
        const __m128 below = _mm_cmple_ps(product, low);
        product = _mm_or_ps(_mm_and_ps(below, bottom), _mm_andnot_ps(below, product));
        const __m128i truncated = _mm_cvttps_epi32(product);
        const __m128 fraction = _mm_sub_ps(product, _mm_cvtepi32_ps(truncated));
        // A true comparison is all ones, -1 as an integer.
        const __m128i up = _mm_castps_si128(_mm_cmpge_ps(fraction, half));
        const __m128i down = _mm_castps_si128(_mm_cmple_ps(fraction, minus_half));
        return _mm_add_epi32(_mm_sub_epi32(truncated, up), down);
    };
    for (; i + 16 <= v.size(); i += 16) {
        const __m128i first = _mm_packs_epi32(four(values + i), four(values + i + 4));
        const __m128i second = _mm_packs_epi32(four(values + i + 8), four(values + i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + i), _mm_packs_epi16(first, second));
    }
#endif
    for (; i < v.size(); ++i) codes[i] = quantize(values[i], inv);
    return scale;
}

// ---- Row scorers: one per encoding, everything resolved before the first row ----

struct F32Scorer {
    const float* query;
    std::size_t query_len;
    const float* rows;
    std::size_t dimension;
    DotF32 dot;

    const void* row_data(std::size_t row) const noexcept { return rows + row * dimension; }
    std::size_t row_bytes() const noexcept { return dimension * sizeof(float); }

    float operator()(std::size_t row) const noexcept {
        const float* r = rows + row * dimension;
        if (query_len == dimension) {
            simsimd_distance_t result = 0;
            dot(non_null(query), non_null(r), dimension, &result);
            const float score = static_cast<float>(result);
            if (std::isfinite(score)) return score;
        }
        return plain_dot_f32(query, r, std::min(dimension, query_len));
    }
};

template <typename Element, typename Kernel>
struct HalfScorer {
    const Element* query;
    std::size_t query_len;
    const Element* rows;
    std::size_t dimension;
    Kernel dot;

    const void* row_data(std::size_t row) const noexcept { return rows + row * dimension; }
    std::size_t row_bytes() const noexcept { return dimension * sizeof(Element); }

    float operator()(std::size_t row) const noexcept {
        if (query_len != dimension) return 0.0f;
        simsimd_distance_t result = 0;
        dot(non_null(query), non_null(rows + row * dimension), dimension, &result);
        const float score = static_cast<float>(result);
        return std::isfinite(score) ? score : 0.0f;
    }
};
using F16Scorer = HalfScorer<simsimd_f16_t, DotF16>;
using BF16Scorer = HalfScorer<simsimd_bf16_t, DotBF16>;

// The per-row path of the int8 arithmetic; whole runs go through `score_i8_rows`.
struct I8Scorer {
    const EncodedQuery::I8ScalarQuantized& query;
    const EncodedVectorStore::I8ScalarQuantized& store;
    std::size_t dimension;

    const void* row_data(std::size_t row) const noexcept { return store.codes.data() + row * dimension; }
    std::size_t row_bytes() const noexcept { return dimension; }

    float operator()(std::size_t row) const noexcept {
        const std::int8_t* r = store.codes.data() + row * dimension;
        float dot;
        if (query.codes.size() == dimension) {
            dot = static_cast<float>(tessarin_dot_i8_aarch64_dotprod(query.codes.data(), r, dimension));
        } else {
            dot = plain_dot_i8(query.codes.data(), r, std::min(dimension, query.codes.size()));
        }
        return i8_score(store.scales[row], dot, query.scale);
    }
};

const simsimd_f16_t* as_simsimd_f16(const std::uint16_t* p) noexcept {
    return reinterpret_cast<const simsimd_f16_t*>(p);
}
const simsimd_bf16_t* as_simsimd_bf16(const std::uint16_t* p) noexcept {
    return reinterpret_cast<const simsimd_bf16_t*>(p);
}

// Rows of a run: either consecutive from `first` or listed.
struct RowList {
    const std::size_t* rows;  // null: consecutive
    std::size_t first;
    std::size_t operator[](std::size_t i) const noexcept { return rows ? rows[i] : first + i; }
};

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

// The end of row `row` (its last element + 1) if computing it does not overflow.
std::optional<std::size_t> row_end(std::size_t row, std::size_t dimension) noexcept {
    std::size_t start = 0;
    std::size_t end = 0;
    if (__builtin_mul_overflow(row, dimension, &start) || __builtin_add_overflow(start, dimension, &end)) {
        return std::nullopt;
    }
    return end;
}

bool row_available(const EncodedVectorStore::Variant& store, std::size_t row,
                   std::size_t dimension) noexcept {
    const auto end = row_end(row, dimension);
    if (!end) return false;
    return std::visit(Overloaded{
                          [&](const EncodedVectorStore::F32& s) { return *end <= s.values.size(); },
                          [&](const EncodedVectorStore::F16& s) { return *end <= s.bits.size(); },
                          [&](const EncodedVectorStore::BF16& s) { return *end <= s.bits.size(); },
                          [&](const EncodedVectorStore::I8ScalarQuantized& s) {
                              return *end <= s.codes.size() && row < s.scales.size();
                          },
                      },
                      store);
}

// Runs the scorer of the store's encoding over the rows; false when the query is of
// another encoding. Rows have been checked.
bool score_checked(const EncodedVectorStore::Variant& store, const EncodedQuery::Variant& query,
                   std::size_t dimension, RowList rows, std::span<float> out) noexcept {
    const SimsimdDots& dots = simsimd_dots();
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

// ---- Payload bytes ---------------------------------------------------------------

// Appends values as little-endian bytes.
template <typename T>
void append_le(std::vector<std::uint8_t>& out, const RowVector<T>& values) {
    const std::size_t at = out.size();
    out.resize(at + values.size() * sizeof(T));
    if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
        if (!values.empty()) std::memcpy(out.data() + at, values.data(), values.size() * sizeof(T));
    } else {
        using Bits = std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>;
        std::uint8_t* p = out.data() + at;
        for (const T& value : values) {
            const auto bits = std::bit_cast<Bits>(value);
            for (std::size_t b = 0; b < sizeof(T); ++b) *p++ = static_cast<std::uint8_t>(bits >> (8 * b));
        }
    }
}

template <typename T>
RowVector<T> read_le(const std::uint8_t* p, std::size_t count) {
    RowVector<T> values(count);
    if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
        if (count != 0) std::memcpy(values.data(), p, count * sizeof(T));
    } else {
        using Bits = std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>;
        for (T& value : values) {
            Bits bits = 0;
            for (std::size_t b = 0; b < sizeof(T); ++b) bits |= static_cast<Bits>(Bits{*p++} << (8 * b));
            value = std::bit_cast<T>(bits);
        }
    }
    return values;
}

template <typename T>
void append_row(RowVector<T>& to, const RowVector<T>& from, std::size_t row, std::size_t dimension) {
    const auto first = from.begin() + static_cast<std::ptrdiff_t>(row * dimension);
    to.insert(to.end(), first, first + static_cast<std::ptrdiff_t>(dimension));
}

// Reserves only what a vector can hold; larger requests are hints that cannot be met.
template <typename T>
void reserve_more(RowVector<T>& v, std::size_t more) {
    std::size_t total = 0;
    if (__builtin_add_overflow(v.size(), more, &total) || total > v.max_size()) return;
    if (total <= v.capacity()) return;
    // Grow geometrically: one upsert per document must not copy the whole store
    // every time (that made ingest quadratic).
    const std::size_t capacity = std::max(total, std::min(v.max_size(), v.capacity() * 2));
    // Large arrays grow by remapping their pages (core/base/row_vector.h): nothing is copied.
    v.reserve(capacity);
}

}  // namespace

// ---- Queries ---------------------------------------------------------------------

std::uint16_t encode_f16(float value) noexcept {
    simsimd_f16_t bits{};
    simsimd_f32_to_f16(value, &bits);
    return static_cast<std::uint16_t>(bits);
}

std::uint16_t encode_bf16(float value) noexcept {
    simsimd_bf16_t bits{};
    simsimd_f32_to_bf16(value, &bits);
    return static_cast<std::uint16_t>(bits);
}

VectorEncoding EncodedQuery::encoding() const noexcept {
    return static_cast<VectorEncoding>(value_.index());
}

namespace {

// A finite vector whose f32 sum of squares overflows (an element above about
// 1.8e19) would become zeros: brought first by a power of two (exact) to a largest
// magnitude in [0.5, 1), then normalised. False, and v untouched, when an element
// is not finite: such a vector keeps the plain arithmetic.
bool scale_large_to_unit_length(std::span<float> v) noexcept {
    float largest = 0.0f;
    for (float x : v) largest = std::fmax(largest, std::fabs(x));
    if (!std::isfinite(largest)) return false;
    int exponent = 0;
    std::frexp(largest, &exponent);
    float sum = -0.0f;
    for (float& x : v) {
        x = std::ldexp(x, -exponent);
        const float square = x * x;
        sum = sum + square;
    }
    const float inv = 1.0f / std::sqrt(sum);
    for (float& x : v) x = x * inv;
    return true;
}

}  // namespace

bool any_non_finite(std::span<const float> values) noexcept {
    std::int32_t bad = 0;
    for (float value : values) {
        const std::int32_t magnitude = std::bit_cast<std::int32_t>(value) & 0x7FFFFFFF;
        bad |= -static_cast<std::int32_t>(magnitude > 0x7F7FFFFF);  // above the largest finite float's bits
    }
    return bad != 0;
}

namespace {

// The second half of scaling to unit length, given the sum of squares.
void scale_by_sum(std::span<float> v, float sum) noexcept {
    if (sum == 0.0f) return;
    // Only an overflowed sum leaves the plain arithmetic, so every other vector
    // keeps its exact bits.
    if (std::isinf(sum) && scale_large_to_unit_length(v)) return;
    const float inv = 1.0f / std::sqrt(sum);
    for (float& x : v) x = x * inv;
}

}  // namespace

void scale_to_unit_length(std::span<float> v) noexcept {
    float sum = -0.0f;
    for (float x : v) {
        const float square = x * x;
        sum = sum + square;
    }
    scale_by_sum(v, sum);
}

void scale_four_to_unit_length(const std::array<std::span<float>, 4>& vectors) noexcept {
    // One sum is a chain of dependent additions, bound by their latency; four
    // chains in the lanes of one register cost about what one does alone.
    const std::size_t n = vectors[0].size();
    std::array<float, 4> sums;
#if defined(__SSE2__)
    __m128 sum = _mm_set1_ps(-0.0f);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128 a = _mm_loadu_ps(vectors[0].data() + i), b = _mm_loadu_ps(vectors[1].data() + i);
        __m128 c = _mm_loadu_ps(vectors[2].data() + i), d = _mm_loadu_ps(vectors[3].data() + i);
        _MM_TRANSPOSE4_PS(a, b, c, d);  // a: element i of each vector, b: i + 1, ...
        sum = _mm_add_ps(sum, _mm_mul_ps(a, a));
        sum = _mm_add_ps(sum, _mm_mul_ps(b, b));
        sum = _mm_add_ps(sum, _mm_mul_ps(c, c));
        sum = _mm_add_ps(sum, _mm_mul_ps(d, d));
    }
    _mm_storeu_ps(sums.data(), sum);
    for (; i < n; ++i) {
        for (std::size_t k = 0; k < 4; ++k) {
            const float square = vectors[k][i] * vectors[k][i];
            sums[k] = sums[k] + square;
        }
    }
#else
    for (std::size_t k = 0; k < 4; ++k) {
        sums[k] = -0.0f;
        for (float x : vectors[k]) {
            const float square = x * x;
            sums[k] = sums[k] + square;
        }
    }
#endif
    for (std::size_t k = 0; k < 4; ++k) scale_by_sum(vectors[k], sums[k]);
}

Result<EncodedQuery> encode_query_embedding(VectorMetric metric, VectorEncoding encoding,
                                            std::span<const float> embedding) {
    if (encoding == VectorEncoding::BinaryQuantized) return binary_quantized_unsupported();
    std::vector<float> vector(embedding.begin(), embedding.end());
    if (metric == VectorMetric::Cosine) scale_to_unit_length(vector);
    return encode_query_owned(encoding, std::move(vector));
}

Result<EncodedQuery> encode_query_owned(VectorEncoding encoding, std::vector<float> vector) {
    switch (encoding) {
        case VectorEncoding::F32:
            return EncodedQuery{EncodedQuery::F32{std::move(vector)}};
        case VectorEncoding::F16: {
            std::vector<std::uint16_t> bits(vector.size());
            for (std::size_t i = 0; i < vector.size(); ++i) bits[i] = encode_f16(vector[i]);
            return EncodedQuery{EncodedQuery::F16{std::move(bits)}};
        }
        case VectorEncoding::BF16: {
            std::vector<std::uint16_t> bits(vector.size());
            for (std::size_t i = 0; i < vector.size(); ++i) bits[i] = encode_bf16(vector[i]);
            return EncodedQuery{EncodedQuery::BF16{std::move(bits)}};
        }
        case VectorEncoding::I8ScalarQuantized: {
            EncodedQuery::I8ScalarQuantized query;
            query.codes.resize(vector.size());
            query.scale = quantize_into(vector, query.codes.data());
            return EncodedQuery{std::move(query)};
        }
        case VectorEncoding::BinaryQuantized:
            break;
    }
    return binary_quantized_unsupported();
}

// ---- Store -----------------------------------------------------------------------

Result<EncodedVectorStore> EncodedVectorStore::create(VectorEncoding encoding) {
    switch (encoding) {
        case VectorEncoding::F32:
            return EncodedVectorStore{F32{}};
        case VectorEncoding::F16:
            return EncodedVectorStore{F16{}};
        case VectorEncoding::BF16:
            return EncodedVectorStore{BF16{}};
        case VectorEncoding::I8ScalarQuantized:
            return EncodedVectorStore{I8ScalarQuantized{}};
        case VectorEncoding::BinaryQuantized:
            break;
    }
    return binary_quantized_unsupported();
}

VectorEncoding EncodedVectorStore::encoding() const noexcept {
    return static_cast<VectorEncoding>(value_.index());
}

std::size_t EncodedVectorStore::element_count() const noexcept {
    return std::visit(Overloaded{
                          [](const F32& s) { return s.values.size(); },
                          [](const F16& s) { return s.bits.size(); },
                          [](const BF16& s) { return s.bits.size(); },
                          [](const I8ScalarQuantized& s) { return s.codes.size(); },
                      },
                      value_);
}

void EncodedVectorStore::push(std::span<const float> embedding) {
    std::visit(Overloaded{
                   [&](F32& s) { s.values.insert(s.values.end(), embedding.begin(), embedding.end()); },
                   [&](F16& s) {
                       for (float x : embedding) s.bits.push_back(encode_f16(x));
                   },
                   [&](BF16& s) {
                       for (float x : embedding) s.bits.push_back(encode_bf16(x));
                   },
                   [&](I8ScalarQuantized& s) {
                       const std::size_t at = s.codes.size();
                       s.scales.reserve(s.scales.size() + 1);  // both grow, or neither
                       s.codes.resize(at + embedding.size());
                       s.scales.push_back(quantize_into(embedding, s.codes.data() + at));
                   },
               },
               value_);
}

std::size_t EncodedVectorStore::add_rows(std::size_t rows, std::size_t dimension) {
    reserve_rows(rows, dimension);
    const std::size_t elements = rows * dimension;
    std::size_t first = 0;
    std::visit(Overloaded{
                   [&](F32& s) {
                       first = dimension == 0 ? 0 : s.values.size() / dimension;
                       s.values.resize(s.values.size() + elements);
                   },
                   [&](F16& s) {
                       first = dimension == 0 ? 0 : s.bits.size() / dimension;
                       s.bits.resize(s.bits.size() + elements);
                   },
                   [&](BF16& s) {
                       first = dimension == 0 ? 0 : s.bits.size() / dimension;
                       s.bits.resize(s.bits.size() + elements);
                   },
                   [&](I8ScalarQuantized& s) {
                       first = s.scales.size();
                       s.codes.resize(s.codes.size() + elements);
                       s.scales.resize(s.scales.size() + rows);
                   },
               },
               value_);
    return first;
}

void EncodedVectorStore::encode_row(std::size_t row, std::span<const float> embedding) noexcept {
    const std::size_t dimension = embedding.size();
    std::visit(Overloaded{
                   [&](F32& s) {
                       if (dimension != 0) std::memcpy(s.values.data() + row * dimension, embedding.data(), dimension * sizeof(float));
                   },
                   [&](F16& s) {
                       std::uint16_t* out = s.bits.data() + row * dimension;
                       for (std::size_t i = 0; i < dimension; ++i) out[i] = encode_f16(embedding[i]);
                   },
                   [&](BF16& s) {
                       std::uint16_t* out = s.bits.data() + row * dimension;
                       for (std::size_t i = 0; i < dimension; ++i) out[i] = encode_bf16(embedding[i]);
                   },
                   [&](I8ScalarQuantized& s) {
                       s.scales[row] = quantize_into(embedding, s.codes.data() + row * dimension);
                   },
               },
               value_);
}

void EncodedVectorStore::truncate_rows(std::size_t rows, std::size_t dimension) noexcept {
    const std::size_t elements = rows * dimension;
    std::visit(Overloaded{
                   [&](F32& s) { s.values.resize(std::min(s.values.size(), elements)); },
                   [&](F16& s) { s.bits.resize(std::min(s.bits.size(), elements)); },
                   [&](BF16& s) { s.bits.resize(std::min(s.bits.size(), elements)); },
                   [&](I8ScalarQuantized& s) {
                       s.codes.resize(std::min(s.codes.size(), elements));
                       s.scales.resize(std::min(s.scales.size(), rows));
                   },
               },
               value_);
}

void EncodedVectorStore::reserve_rows(std::size_t rows, std::size_t dimension) {
    std::size_t elements = 0;
    const bool overflow = __builtin_mul_overflow(rows, dimension, &elements);
    std::visit(Overloaded{
                   [&](F32& s) {
                       if (!overflow) reserve_more(s.values, elements);
                   },
                   [&](F16& s) {
                       if (!overflow) reserve_more(s.bits, elements);
                   },
                   [&](BF16& s) {
                       if (!overflow) reserve_more(s.bits, elements);
                   },
                   [&](I8ScalarQuantized& s) {
                       if (!overflow) reserve_more(s.codes, elements);
                       reserve_more(s.scales, rows);
                   },
               },
               value_);
}

std::optional<float> EncodedVectorStore::score_at(const EncodedQuery& query, std::size_t row,
                                                  std::size_t dimension) const noexcept {
    if (query.encoding() != encoding() || !row_available(value_, row, dimension)) return std::nullopt;
    float score = 0.0f;
    const SimsimdDots& dots = simsimd_dots();
    std::visit(Overloaded{
                   [&](const F32& s, const EncodedQuery::F32& q) {
                       score = F32Scorer{q.values.data(), q.values.size(), s.values.data(), dimension,
                                         dots.f32}(row);
                   },
                   [&](const F16& s, const EncodedQuery::F16& q) {
                       score = F16Scorer{as_simsimd_f16(q.bits.data()), q.bits.size(),
                                         as_simsimd_f16(s.bits.data()), dimension, dots.f16}(row);
                   },
                   [&](const BF16& s, const EncodedQuery::BF16& q) {
                       score = BF16Scorer{as_simsimd_bf16(q.bits.data()), q.bits.size(),
                                          as_simsimd_bf16(s.bits.data()), dimension, dots.bf16}(row);
                   },
                   [&](const I8ScalarQuantized& s, const EncodedQuery::I8ScalarQuantized& q) {
                       score = I8Scorer{q, s, dimension}(row);
                   },
                   [](const auto&, const auto&) {},
               },
               value_, query.variant());
    return score;
}

bool EncodedVectorStore::score_rows(const EncodedQuery& query, std::size_t first_row, std::size_t dimension,
                                    std::span<float> out) const noexcept {
    if (query.encoding() != encoding()) return false;
    if (out.empty()) return true;
    // Rows are consecutive, so the last one being available covers them all.
    std::size_t last = 0;
    if (__builtin_add_overflow(first_row, out.size() - 1, &last) || !row_available(value_, last, dimension)) {
        return false;
    }
    return score_checked(value_, query.variant(), dimension, RowList{nullptr, first_row}, out);
}

bool EncodedVectorStore::score_rows(const EncodedQuery& query, std::span<const std::size_t> rows,
                                    std::size_t dimension, std::span<float> out) const noexcept {
    if (query.encoding() != encoding() || rows.size() != out.size()) return false;
    if (rows.empty()) return true;
    // Availability is monotone in the row, so checking the largest checks all.
    if (!row_available(value_, *std::max_element(rows.begin(), rows.end()), dimension)) return false;
    return score_checked(value_, query.variant(), dimension, RowList{rows.data(), 0}, out);
}

EncodedQueryBatch::EncodedQueryBatch(std::span<const EncodedQuery> queries, std::size_t dimension)
    : queries_(queries), dimension_(dimension) {
    if (queries.empty()) return;
    const VectorEncoding encoding = queries[0].encoding();
    for (const EncodedQuery& query : queries) {
        if (query.encoding() != encoding) return;  // refused when scored
    }
    const FloatBlockKernels& floats = float_block_kernels();
    std::visit(Overloaded{
                   [&](const EncodedQuery::F32&) {
                       if (floats.f32 == nullptr) return;
                       f32_values_.reserve(queries.size() * dimension);
                       for (const EncodedQuery& query : queries) {
                           const auto& values = std::get<EncodedQuery::F32>(query.variant()).values;
                           if (values.size() != dimension) return;
                           f32_values_.insert(f32_values_.end(), values.begin(), values.end());
                       }
                       blocked_ = true;
                   },
                   [&](const auto& first) {
                       using Half = std::remove_cvref_t<decltype(first)>;
                       constexpr bool is_f16 = std::is_same_v<Half, EncodedQuery::F16>;
                       if ((is_f16 ? floats.f16 : floats.bf16) == nullptr) return;
                       half_values_.reserve(queries.size() * dimension);
                       for (const EncodedQuery& query : queries) {
                           const auto& bits = std::get<Half>(query.variant()).bits;
                           if (bits.size() != dimension) return;
                           half_values_.insert(half_values_.end(), bits.begin(), bits.end());
                       }
                       blocked_ = true;
                   },
                   [&](const EncodedQuery::I8ScalarQuantized&) {
                       std::vector<std::int8_t> codes;
                       codes.reserve(queries.size() * dimension);
                       for (const EncodedQuery& query : queries) {
                           const auto& q = std::get<EncodedQuery::I8ScalarQuantized>(query.variant());
                           if (q.codes.size() != dimension) return;
                           codes.insert(codes.end(), q.codes.begin(), q.codes.end());
                           scales_.push_back(q.scale);
                       }
                       const DotI8BlockKernel& kernel = dot_i8_block_kernel();
                       packed_codes_.resize(kernel.packed_size(queries.size(), dimension));
                       kernel.pack(codes.data(), queries.size(), dimension, packed_codes_.data());
                       blocked_ = true;
                   },
               },
               queries[0].variant());
}

namespace {

// Every query in turn over the run, each through the single-query path, then
// transposed into row-major order.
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

// out[i * queries + q] = i8_score(row scale of row i, dot, query scale q), the
// arithmetic of the single-query path in the same order (two f32 products).
using I8Scores = void (*)(const std::int32_t* dots, const float* query_scales, std::size_t queries,
                          const float* row_scales, RowList rows, std::size_t count, float* out) noexcept;

void i8_scores_plain(const std::int32_t* dots, const float* query_scales, std::size_t queries,
                     const float* row_scales, RowList rows, std::size_t count, float* out) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const float row_scale = row_scales[rows[i]];
        for (std::size_t q = 0; q < queries; ++q) {
            out[i * queries + q] = i8_score(row_scale, static_cast<float>(dots[i * queries + q]), query_scales[q]);
        }
    }
}

#if defined(__x86_64__)
__attribute__((target("avx512f,bmi2"))) void i8_scores_avx512(const std::int32_t* dots, const float* query_scales,
                                                               std::size_t queries, const float* row_scales,
                                                               RowList rows, std::size_t count, float* out) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const __m512 row_scale = _mm512_set1_ps(row_scales[rows[i]]);
        for (std::size_t q = 0; q < queries; q += 16) {
            const auto mask = static_cast<__mmask16>(_bzhi_u32(0xFFFFu, static_cast<unsigned>(queries - q)));
            // int32 to f32 rounds to nearest like the scalar conversion; then the
            // query scale, then the row scale, each product rounded on its own.
            const __m512 dot = _mm512_cvtepi32_ps(_mm512_maskz_loadu_epi32(mask, dots + i * queries + q));
            const __m512 scaled = _mm512_mul_ps(dot, _mm512_maskz_loadu_ps(mask, query_scales + q));
            _mm512_mask_storeu_ps(out + i * queries + q, mask, _mm512_mul_ps(row_scale, scaled));
        }
    }
}
#endif

I8Scores i8_scores() noexcept {
#if defined(__x86_64__)
    static const I8Scores chosen =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("bmi2") ? &i8_scores_avx512 : &i8_scores_plain;
    return chosen;
#else
    return &i8_scores_plain;
#endif
}

// Working memory of the block kernels, per thread and reused: a scan calls them
// for every block of rows, and buffers of this size would otherwise come from and
// go back to the system each time.
template <typename T>
T* block_buffer(std::size_t count) {
    thread_local std::vector<T> buffer;
    if (buffer.size() < count) buffer.resize(count);
    return buffer.data();
}

// The rows of the run, consecutive in memory: in place when they already are,
// else gathered.
template <typename T>
const T* contiguous_rows(const RowVector<T>& elements, std::size_t dimension, RowList rows, std::size_t count) {
    if (rows.rows == nullptr) return elements.data() + rows.first * dimension;
    T* gathered = block_buffer<T>(count * dimension);
    for (std::size_t i = 0; i < count; ++i) {
        std::copy_n(elements.data() + rows[i] * dimension, dimension, gathered + i * dimension);
    }
    return gathered;
}

}  // namespace

bool EncodedVectorStore::score_block(const EncodedQueryBatch& batch, RowListView rows, std::size_t count,
                                     std::size_t dimension, std::span<float> out) const {
    const RowList list{rows.rows, rows.first};
    if (!batch.blocked_) return score_batch_by_query(value_, batch, dimension, list, count, out);
    const std::size_t queries = batch.size();
    const FloatBlockKernels& floats = float_block_kernels();
    return std::visit(
        Overloaded{
            [&](const F32& s) {
                const float* block = contiguous_rows(s.values, dimension, list, count);
                floats.f32(batch.f32_values_.data(), queries, block, count, dimension, out.data());
                // What the single-query path does with a sum that left the finite range.
                for (std::size_t i = 0; i < count; ++i) {
                    for (std::size_t q = 0; q < queries; ++q) {
                        float& score = out[i * queries + q];
                        if (!std::isfinite(score)) {
                            score = plain_dot_f32(batch.f32_values_.data() + q * dimension, block + i * dimension,
                                                  dimension);
                        }
                    }
                }
                return true;
            },
            [&](const F16& s) {
                const std::uint16_t* block = contiguous_rows(s.bits, dimension, list, count);
                floats.f16(batch.half_values_.data(), queries, block, count, dimension, out.data());
                for (float& score : out) score = std::isfinite(score) ? score : 0.0f;
                return true;
            },
            [&](const BF16& s) {
                const std::uint16_t* block = contiguous_rows(s.bits, dimension, list, count);
                floats.bf16(batch.half_values_.data(), queries, block, count, dimension, out.data());
                for (float& score : out) score = std::isfinite(score) ? score : 0.0f;
                return true;
            },
            [&](const I8ScalarQuantized& s) {
                const DotI8BlockKernel& kernel = dot_i8_block_kernel();
                const std::int8_t* block = contiguous_rows(s.codes, dimension, list, count);
                std::int32_t* dots = block_buffer<std::int32_t>(count * queries);
                std::uint8_t* scratch = block_buffer<std::uint8_t>(kernel.scratch_size(dimension));
                kernel.dots(batch.packed_codes_.data(), queries, block, count, dimension, dots, scratch);
                i8_scores()(dots, batch.scales_.data(), queries, s.scales.data(), list, count, out.data());
                return true;
            },
        },
        value_);
}

bool EncodedVectorStore::score_batch(const EncodedQueryBatch& batch, std::size_t first_row, std::size_t count,
                                     std::size_t dimension, std::span<float> out) const {
    std::size_t cells = 0;
    if (__builtin_mul_overflow(count, batch.size(), &cells) || out.size() != cells) return false;
    for (std::size_t q = 0; q < batch.size(); ++q) {
        if (batch[q].encoding() != encoding()) return false;
    }
    if (count == 0 || batch.size() == 0) return true;
    std::size_t last = 0;
    if (__builtin_add_overflow(first_row, count - 1, &last) || !row_available(value_, last, dimension)) return false;
    return score_block(batch, RowListView{nullptr, first_row}, count, dimension, out);
}

bool EncodedVectorStore::score_batch(const EncodedQueryBatch& batch, std::span<const std::size_t> rows,
                                     std::size_t dimension, std::span<float> out) const {
    std::size_t cells = 0;
    if (__builtin_mul_overflow(rows.size(), batch.size(), &cells) || out.size() != cells) return false;
    for (std::size_t q = 0; q < batch.size(); ++q) {
        if (batch[q].encoding() != encoding()) return false;
    }
    if (rows.empty() || batch.size() == 0) return true;
    if (!row_available(value_, *std::max_element(rows.begin(), rows.end()), dimension)) return false;
    return score_block(batch, RowListView{rows.data(), 0}, rows.size(), dimension, out);
}

Result<EncodedVectorStore> EncodedVectorStore::select_rows(std::span<const std::size_t> rows,
                                                           std::size_t dimension) const {
    for (std::size_t row : rows) {
        if (!row_available(value_, row, dimension)) {
            return errors::InvalidFormat{"vector row " + std::to_string(row) +
                                         " is unavailable for compaction at dimension " +
                                         std::to_string(dimension) +
                                         "; reload the index from its last saved snapshot before "
                                         "retrying compaction"};
        }
    }
    // Every row is in range, so rows.size() * dimension cannot exceed what a
    // vector can address unless rows repeat absurdly; reserve_rows ignores that case.
    EncodedVectorStore selected{
        std::visit([](const auto& s) { return Variant{std::remove_cvref_t<decltype(s)>{}}; }, value_)};
    selected.reserve_rows(rows.size(), dimension);
    std::visit(Overloaded{
                   [&](F32& to, const F32& from) {
                       for (std::size_t row : rows) append_row(to.values, from.values, row, dimension);
                   },
                   [&](F16& to, const F16& from) {
                       for (std::size_t row : rows) append_row(to.bits, from.bits, row, dimension);
                   },
                   [&](BF16& to, const BF16& from) {
                       for (std::size_t row : rows) append_row(to.bits, from.bits, row, dimension);
                   },
                   [&](I8ScalarQuantized& to, const I8ScalarQuantized& from) {
                       for (std::size_t row : rows) {
                           append_row(to.codes, from.codes, row, dimension);
                           to.scales.push_back(from.scales[row]);
                       }
                   },
                   [](auto&, const auto&) {},
               },
               selected.value_, value_);
    return selected;
}

std::uint64_t EncodedVectorStore::estimated_payload_bytes() const noexcept {
    return std::visit(Overloaded{
                          [](const F32& s) { return saturating_mul(4, s.values.size()); },
                          [](const F16& s) { return saturating_mul(2, s.bits.size()); },
                          [](const BF16& s) { return saturating_mul(2, s.bits.size()); },
                          [](const I8ScalarQuantized& s) {
                              return saturating_add(s.codes.size(), saturating_mul(4, s.scales.size()));
                          },
                      },
                      value_);
}

std::vector<std::uint8_t> EncodedVectorStore::to_payload_bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(estimated_payload_bytes()));
    std::visit(Overloaded{
                   [&](const F32& s) { append_le(out, s.values); },
                   [&](const F16& s) { append_le(out, s.bits); },
                   [&](const BF16& s) { append_le(out, s.bits); },
                   [&](const I8ScalarQuantized& s) {
                       append_le(out, s.codes);
                       append_le(out, s.scales);
                   },
               },
               value_);
    return out;
}

Result<EncodedVectorStore> EncodedVectorStore::with_payload_room(VectorEncoding encoding, std::size_t vector_count,
                                                                 std::size_t dimension) {
    std::size_t elements = 0;
    if (__builtin_mul_overflow(vector_count, dimension, &elements)) {
        return errors::InvalidFormat{"vector count and dimension overflow"};
    }
    switch (encoding) {
        case VectorEncoding::F32: return EncodedVectorStore{F32{RowVector<float>(elements)}};
        case VectorEncoding::F16: return EncodedVectorStore{F16{RowVector<std::uint16_t>(elements)}};
        case VectorEncoding::BF16: return EncodedVectorStore{BF16{RowVector<std::uint16_t>(elements)}};
        case VectorEncoding::I8ScalarQuantized:
            return EncodedVectorStore{
                I8ScalarQuantized{RowVector<std::int8_t>(elements), RowVector<float>(vector_count)}};
        case VectorEncoding::BinaryQuantized: break;
    }
    return binary_quantized_unsupported();
}

namespace {

template <typename T>
std::span<std::uint8_t> bytes_of(RowVector<T>& values) noexcept {
    return {reinterpret_cast<std::uint8_t*>(values.data()), values.size() * sizeof(T)};
}

}  // namespace

std::array<std::span<std::uint8_t>, 2> EncodedVectorStore::mutable_payload_parts() noexcept {
    static_assert(std::endian::native == std::endian::little, "the payload is the little-endian row bytes");
    return std::visit(Overloaded{
                          [](F32& s) { return std::array{bytes_of(s.values), std::span<std::uint8_t>()}; },
                          [](F16& s) { return std::array{bytes_of(s.bits), std::span<std::uint8_t>()}; },
                          [](BF16& s) { return std::array{bytes_of(s.bits), std::span<std::uint8_t>()}; },
                          [](I8ScalarQuantized& s) { return std::array{bytes_of(s.codes), bytes_of(s.scales)}; },
                      },
                      value_);
}

std::array<std::span<const std::uint8_t>, 2> EncodedVectorStore::payload_parts() const noexcept {
    auto parts = const_cast<EncodedVectorStore*>(this)->mutable_payload_parts();
    return {std::span<const std::uint8_t>(parts[0]), std::span<const std::uint8_t>(parts[1])};
}

Result<std::size_t> EncodedVectorStore::payload_size(VectorEncoding encoding, std::size_t vector_count,
                                                     std::size_t dimension) {
    std::size_t elements = 0;
    if (__builtin_mul_overflow(vector_count, dimension, &elements)) {
        return errors::InvalidFormat{"vector count and dimension overflow"};
    }
    if (encoding == VectorEncoding::BinaryQuantized) return binary_quantized_unsupported();

    // The expected length can overflow even when the element count does not; a
    // wrapped length could then match a short payload, so that is an overflow too.
    std::size_t expected = 0;
    bool overflow = false;
    switch (encoding) {
        case VectorEncoding::F32:
            overflow = __builtin_mul_overflow(elements, std::size_t{4}, &expected);
            break;
        case VectorEncoding::F16:
        case VectorEncoding::BF16:
            overflow = __builtin_mul_overflow(elements, std::size_t{2}, &expected);
            break;
        case VectorEncoding::I8ScalarQuantized: {
            std::size_t scale_bytes = 0;
            overflow = __builtin_mul_overflow(vector_count, std::size_t{4}, &scale_bytes) ||
                       __builtin_add_overflow(elements, scale_bytes, &expected);
            break;
        }
        case VectorEncoding::BinaryQuantized:
            break;
    }
    if (overflow) return errors::InvalidFormat{"vector count and dimension overflow"};
    return expected;
}

Result<EncodedVectorStore> EncodedVectorStore::from_payload_bytes(VectorEncoding encoding,
                                                                  std::size_t vector_count,
                                                                  std::size_t dimension,
                                                                  std::span<const std::uint8_t> bytes) {
    auto size = payload_size(encoding, vector_count, dimension);
    if (!size) return std::move(size).error();
    const std::size_t expected = size.value();
    const std::size_t elements = vector_count * dimension;  // cannot overflow: checked above
    if (bytes.size() != expected) {
        return errors::InvalidFormat{"vector payload size mismatch: expected " + std::to_string(expected) +
                                     " bytes, got " + std::to_string(bytes.size())};
    }

    switch (encoding) {
        case VectorEncoding::F32:
            return EncodedVectorStore{F32{read_le<float>(bytes.data(), elements)}};
        case VectorEncoding::F16:
            return EncodedVectorStore{F16{read_le<std::uint16_t>(bytes.data(), elements)}};
        case VectorEncoding::BF16:
            return EncodedVectorStore{BF16{read_le<std::uint16_t>(bytes.data(), elements)}};
        case VectorEncoding::I8ScalarQuantized:
            return EncodedVectorStore{
                I8ScalarQuantized{read_le<std::int8_t>(bytes.data(), elements),
                                  read_le<float>(bytes.data() + elements, vector_count)}};
        case VectorEncoding::BinaryQuantized:
            break;
    }
    return binary_quantized_unsupported();
}

}  // namespace tessarin
