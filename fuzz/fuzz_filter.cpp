// `where` filters and metadata on their parsed form, built from the fuzz bytes: a
// few chunks with metadata of every kind (NaN, infinities, -0.0, integers beyond
// 2^53, near-equal texts), replaced, deleted and compacted, then one filter tree.
// Every search path must select exactly the live chunks that `matches` accepts,
// whatever the metadata filter index narrows first; and a search fails only with
// the range error, only for a filter that has a text or boolean range bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/model/filter.h"
#include "core/index/exact_index.h"
#include "fuzz_support.h"

using namespace tessarin;

namespace {

const char* const field_names[] = {"a", "b", "c", "zz"};  // "zz": never stored

// Half the time, by one consumed bool, the value comes from the notable list: zero, ±1, 2, 2^53,
// 2^53+1 (the first integer a double cannot hold) and the int64 extremes. Otherwise it is any
// 64-bit integer.
std::int64_t integer(FuzzedDataProvider& in) {
    static constexpr std::int64_t notable[] = {0, 1, -1, 2, (std::int64_t{1} << 53), (std::int64_t{1} << 53) + 1,
                                               std::numeric_limits<std::int64_t>::min(),
                                               std::numeric_limits<std::int64_t>::max()};
    if (in.ConsumeBool()) return in.PickValueInArray(notable);
    return in.ConsumeIntegral<std::int64_t>();
}

double floating(FuzzedDataProvider& in) {
    // 9007199254740992 is 2^53, and 9007199254740994 is the next double above it.
    static constexpr double notable[] = {0.0, -0.0, 1.0, -1.0, 2.0, 0.5, 9007199254740992.0, 9007199254740994.0,
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::denorm_min()};
    if (in.ConsumeBool()) return in.PickValueInArray(notable);
    // Any bit pattern, so subnormals, NaNs with payloads and infinities all arise besides the
    // listed values.
    return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
}

MetadataValue value(FuzzedDataProvider& in) {
    // Five kinds, 0 to 4 inclusive. The fourth and the default both draw from `integer`.
    switch (in.ConsumeIntegralInRange(0, 4)) {
        // Strings of at most three characters, so equal and near-equal texts meet often.
        case 0: return MetadataValue::string(in.ConsumeRandomLengthString(3));
        case 1: return MetadataValue::integer(integer(in));
        case 2: return MetadataValue::floating(floating(in));
        case 3: return MetadataValue::boolean(in.ConsumeBool());
        default: return MetadataValue::timestamp_millis(integer(in));
    }
}

const char* field(FuzzedDataProvider& in) { return in.PickValueInArray(field_names); }

// A range bound that is a string or a boolean is the one case a search may reject. This walks And
// and Or children recursively to find one.
bool has_bad_range(const Filter& filter) {
    auto bad = [](const std::optional<MetadataValue>& bound) {
        return bound && (bound->kind() == MetadataKind::String || bound->kind() == MetadataKind::Boolean);
    };
    return std::visit(
        [&](const auto& node) -> bool {
            using Node = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<Node, filters::Range>) {
                return bad(node.lower) || bad(node.upper);
            } else if constexpr (std::is_same_v<Node, filters::And> || std::is_same_v<Node, filters::Or>) {
                for (const Filter& child : node.children) {
                    if (has_bad_range(child)) return true;
                }
                return false;
            } else {
                // Equals, NotEquals, In and Exists never make a search fail.
                return false;
            }
        },
        filter.node);
}

Filter make_filter(FuzzedDataProvider& in, int depth) {
    // Below depth 4 the choice runs 0 to 6, so 5 and 6 both build And or Or nodes. From depth 4 it
    // runs 0 to 4, so the default branch never runs and the recursion ends.
    const int kinds = depth < 4 ? 6 : 4;
    switch (in.ConsumeIntegralInRange(0, kinds)) {
        case 0: return Filter{filters::Equals{field(in), value(in)}};
        case 1: return Filter{filters::NotEquals{field(in), value(in)}};
        case 2: {
            filters::In node{field(in), {}};
            // Zero values are allowed, giving an In with an empty list.
            for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) node.values.push_back(value(in));
            return Filter{std::move(node)};
        }
        case 3: {
            filters::Range node{field(in), std::nullopt, std::nullopt};
            if (in.ConsumeBool()) node.lower = value(in);
            // The parser never makes a range without bounds, but an evaluator must take one.
            if (in.ConsumeBool()) node.upper = value(in);
            return Filter{std::move(node)};
        }
        case 4: return Filter{filters::Exists{field(in)}};
        default: {
            std::vector<Filter> children;
            // Zero children are allowed as well, giving empty And and Or nodes.
            for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) children.push_back(make_filter(in, depth + 1));
            if (in.ConsumeBool()) return Filter{filters::And{std::move(children)}};
            return Filter{filters::Or{std::move(children)}};
        }
    }
}

template <typename Hits>
std::set<std::uint64_t> ids_of(const Hits& hits) {
    std::set<std::uint64_t> ids;
    for (const auto& hit : hits) ids.insert(hit.chunk_id);
    return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // One dimension and every chunk embedded as {1.0}, so vector scores are all equal and only the
    // filter decides which chunks come back.
    ExactVectorIndex index = ExactVectorIndex::try_with_config({1, VectorMetric::Cosine, VectorEncoding::F32}).value();
    // Counts every id the upserts return. The check below walks ids 0 to handed_out − 1.
    std::uint64_t handed_out = 0;
    for (int step = in.ConsumeIntegralInRange(1, 24); step > 0; --step) {
        // Only eight document names, so later upserts replace earlier documents.
        const std::string document = "d" + std::to_string(in.ConsumeIntegralInRange(0, 7));
        // 0 deletes, 1 compacts, and 2 to 7 upsert, six of the eight choices.
        switch (in.ConsumeIntegralInRange(0, 7)) {
            case 0: index.delete_document(document); break;
            case 1: FUZZ_CHECK(index.compact().has_value(), "compaction fails"); break;
            default: {
                std::vector<ChunkInput> chunks;
                // Counts down from 0 to 2 inclusive, so each upsert carries one to three chunks.
                for (int c = in.ConsumeIntegralInRange(0, 2); c >= 0; --c) {
                    MetadataMap metadata;
                    // A field drawn twice keeps its last value.
                    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) metadata.insert_or_assign(field(in), value(in));
                    chunks.push_back(ChunkInput{"w", {1.0f}, std::move(metadata)});
                }
                auto ids = index.upsert_document(Document{document, "", {}}, chunks);
                FUZZ_CHECK(ids.has_value(), "upsert fails: %s", ids.error().display().c_str());
                handed_out += ids.value().size();
            }
        }
    }
    const Filter filter = make_filter(in, 0);
    // One more than any number of live chunks, so no limit cuts a hit off.
    const std::size_t everything = static_cast<std::size_t>(handed_out) + 1;

    // What the filter selects, chunk by chunk.
    std::set<std::uint64_t> expected;
    for (std::uint64_t id = 0; id < handed_out; ++id) {
        const auto chunk = index.chunk(id);
        // Ids that are missing or deleted are never expected.
        if (!chunk || chunk->deleted) continue;
        const auto matched = matches(filter, chunk->metadata);
        // An evaluation error counts as not selected.
        if (matched && matched.value()) expected.insert(id);
    }

    auto vector_hits = index.search_vector_candidates(std::vector<float>{1.0f}, everything, filter);
    auto keyword_hits = index.keyword_search_candidates("w", everything, filter);
    HybridQuery query;
    query.text = "w";
    query.embedding = {1.0f};
    query.limit = query.vector_candidates = query.keyword_candidates = everything;
    query.filter = filter;
    auto hybrid_hits = index.hybrid_search(std::move(query).try_with_alpha(0.5f).value());

    if (!vector_hits) {
        // A vector search may fail only with the range error, and only for a filter that holds a
        // text or boolean bound.
        FUZZ_CHECK(vector_hits.error().kind() == ErrorKind::InvalidRangeFilter && has_bad_range(filter),
                   "search fails: %s", vector_hits.error().display().c_str());
        // The same filter must then make the keyword and hybrid searches fail too.
        FUZZ_CHECK(!keyword_hits && !hybrid_hits, "only the vector search fails");
        return 0;
    }
    FUZZ_CHECK(keyword_hits && hybrid_hits, "only the vector search succeeds");
    // Compared as sets, so hit order and scores do not matter, only which chunks are selected.
    FUZZ_CHECK(ids_of(vector_hits.value()) == expected, "vector search selects other chunks");
    FUZZ_CHECK(ids_of(keyword_hits.value()) == expected, "keyword search selects other chunks");
    FUZZ_CHECK(ids_of(hybrid_hits.value()) == expected, "hybrid search selects other chunks");
    return 0;
}
