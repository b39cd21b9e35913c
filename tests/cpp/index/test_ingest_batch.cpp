// Batch ingest: the parts done on the worker pool (BM25 preparation and merging,
// row encoding in place, batch upserts) against the plain one-at-a-time paths, on
// one thread and on several.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/keyword/bm25.h"
#include "core/keyword/bm25_internal.h"
#include "core/index/exact_index.h"
#include "core/format/vector_file.h"
#include "core/vector/encoded_vector_store.h"
#include "core/base/worker_pool.h"
#include "core/format/records_file.h"

namespace tessarin {
namespace {

// Fixture for tests that change the worker pool size: SetUp records the current thread count and
// TearDown puts it back, so a test that calls threads() does not leave a different pool size for
// the tests that follow.
class IngestBatch : public ::testing::Test {
protected:
    void SetUp() override { saved_ = worker_thread_count(); }
    void TearDown() override { ASSERT_TRUE(set_worker_thread_count(saved_)); }
    // Fails the running test if the pool refuses the requested count, so no comparison runs on a
    // thread count other than the one named in its message.
    static void threads(std::size_t count) { ASSERT_TRUE(set_worker_thread_count(count)); }

private:
    // Overwritten in every SetUp; the 1 only matters if TearDown ran without SetUp.
    std::size_t saved_ = 1;
};

// Texts with shared and rare words, repeats, case, Unicode and empty ones; a few
// thousand of them give every task of a merge on up to four threads some terms.
std::vector<std::string> texts(std::size_t count, unsigned seed) {
    const std::vector<std::string> words = {"alpha", "Beta", "gamma", "delta", "ÉCOLE", "école", "ΟΔΟΣ", "中文",
                                            "x1",    "3.14", "don't", "e-mail", "the",   "rare" };
    std::mt19937 rng(seed);
    std::vector<std::string> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Lengths run from 0 to 24, so about one text in 25 has no words at all.
        const std::size_t length = rng() % 25;  // some empty
        for (std::size_t w = 0; w < length; ++w) {
            // No space goes before the first word; for example, w = 0 may pick "中文" from the whole
            // list, while w = 1 and w = 2 pick only among "alpha", "Beta", "gamma" and "delta".
            out[i] += (w ? " " : "") + words[rng() % (w % 3 == 0 ? words.size() : 4)];
        }
        if (i % 17 == 0) out[i] += " word" + std::to_string(i);  // a term of its own
    }
    return out;
}

// The views point into the strings of `all`, so that vector must outlive every use of the result.
std::vector<std::string_view> views(const std::vector<std::string>& all) { return {all.begin(), all.end()}; }

// Builds the same index two ways: one add_chunk per text, and a single prepare of all texts
// followed by add_prepared. Both must agree on the persisted form, the counters and search
// results, at one, two and four threads.
TEST_F(IngestBatch, PreparedChunksIndexLikeAddChunk) {
    Bm25Config config;
    config.stop_words = {"the"};
    const std::vector<std::string> first = texts(3000, 1), second = texts(200, 2);
    for (std::size_t count : {1u, 2u, 4u}) {
        threads(count);
        Bm25Index plain(config), batched(config);
        std::vector<Bm25PreparedEntry> entries;
        for (std::size_t i = 0; i < first.size(); ++i) {
            plain.add_chunk(i, first[i], i % 5 != 0);
            entries.push_back({i, i, i % 5 != 0});
        }
        batched.add_prepared(batched.prepare(views(first)), entries);
        // A subset, then ids already present and out of order: the one-by-one path.
        entries.clear();
        // Only even positions of `second` get entries, so the prepared chunks hold texts that no
        // entry uses. Their ids run 1000, 1002, … 1198.
        for (std::size_t i = 0; i < second.size(); i += 2) {
            plain.add_chunk(1000 + i, second[i], true);
            entries.push_back({i, 1000 + i, true});
        }
        const Bm25PreparedChunks prepared = batched.prepare(views(second));
        batched.add_prepared(prepared, entries);
        // Chunk 7 appears twice and chunk 2 already exists from the first batch, so add_prepared
        // must apply the entries in list order just as the sequence of add_chunk calls does; the
        // second entry for 7 (text 5) is the one that stays.
        const std::vector<Bm25PreparedEntry> again = {{3, 7, true}, {1, 2, false}, {5, 7, true}};
        for (const auto& entry : again) plain.add_chunk(entry.chunk_id, second[entry.index], entry.active);
        batched.add_prepared(prepared, again);

        // The persisted form compares every posting and length. The thread count is streamed so a
        // failure names the pool size that diverged.
        EXPECT_EQ(plain.to_persisted(), batched.to_persisted()) << count << " threads";
        EXPECT_EQ(plain.total_length(), batched.total_length());
        EXPECT_EQ(plain.active_chunk_count(), batched.active_chunk_count());
        EXPECT_EQ(plain.term_count(), batched.term_count());
        for (const char* query : {"alpha beta", "école", "word17 gamma", "ΟΔΟΣ 中文 x1", "the"}) {
            const auto a = plain.search_with_limit(query, true, 10, ChunkSelector());
            const auto b = batched.search_with_limit(query, true, 10, ChunkSelector());
            ASSERT_EQ(a.size(), b.size()) << query;
            for (std::size_t k = 0; k < a.size(); ++k) {
                EXPECT_EQ(a[k].chunk_id, b[k].chunk_id);
                // Scores are compared as raw bits, not with a tolerance, so the batched path must
                // produce each float exactly as the plain path does.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(a[k].score), std::bit_cast<std::uint32_t>(b[k].score));
                EXPECT_EQ(a[k].matched_terms, b[k].matched_terms);
            }
        }
        // Lengths as the chunk lengths use them.
        EXPECT_EQ(prepared.size(), second.size());
        // A prepared length counts tokens after stop words are removed, matching tokenize with the
        // same stop-word list.
        EXPECT_EQ(prepared.length(0), tokenize(second[0], config.stop_words).size());
    }
}

// prepare_layout splits the texts into parts and prepare_part fills one part at a time. Filling
// them from the last part to the first must still give exactly what a single prepare gives.
TEST_F(IngestBatch, PreparedPartsFilledInAnyOrderGiveWhatPrepareGives) {
    const std::vector<std::string> all = texts(2000, 3);
    for (std::size_t count : {1u, 2u, 4u}) {
        threads(count);
        Bm25Index whole, in_parts;
        std::vector<Bm25PreparedEntry> entries;
        // Chunk ids 5, 7, 9, … leave gaps and do not start at zero; every seventh chunk is
        // inactive.
        for (std::size_t i = 0; i < all.size(); ++i) entries.push_back({i, 5 + 2 * i, i % 7 != 0});
        whole.add_prepared(whole.prepare(views(all)), entries);
        const std::vector<std::string_view> texts_of = views(all);
        Bm25PreparedChunks prepared = in_parts.prepare_layout(texts_of);
        // For these 2000 texts the layout is expected to use one part per worker thread.
        EXPECT_EQ(prepared.part_count(), count);
        // `part-- > 0` visits part_count − 1 down to 0, so every part is filled, in reverse order.
        for (std::size_t part = prepared.part_count(); part-- > 0;) in_parts.prepare_part(prepared, texts_of, part);
        in_parts.add_prepared(prepared, entries);
        EXPECT_EQ(whole.to_persisted(), in_parts.to_persisted()) << count << " threads";
    }
}

// Appending a batch of postings must leave the list as inserting them one by one does: same
// entries, same order and same narrow capacity.
TEST(PostingListAppend, MatchesInsertOneAtATime) {
    using PostingList = Bm25Index::State::PostingList;
    // Each case pairs a list of chunk ids with their term frequencies, position by position.
    const std::vector<std::pair<std::vector<std::uint64_t>, std::vector<std::size_t>>> cases = {
        {{1, 2, 3, 9, 40}, {1, 2, 1, 7, 1}},               // in order, growing several times
        {{5, 4}, {1, 1}},                                  // out of order: inserted one by one
        {{6, std::uint64_t{1} << 33}, {2, 3}},             // an id beyond 32 bits
        {{7, 8}, {1, std::size_t{PostingList::large_frequency} + 5}},  // a frequency beyond 32 bits
    };
    // With held = 3 the list already holds ids 0, 1 and 2, each with frequency 1. The first case
    // then repeats ids 1 and 2, so append must treat ids already in the list just as insert does.
    for (std::size_t held : {0u, 3u}) {
        for (const auto& [ids, frequencies] : cases) {
            PostingList inserted, appended;
            for (std::uint64_t id = 0; id < held; ++id) {
                inserted.insert(id, 1);
                appended.insert(id, 1);
            }
            for (std::size_t k = 0; k < ids.size(); ++k) inserted.insert(ids[k], frequencies[k]);
            appended.append(ids, frequencies);
            ASSERT_EQ(inserted.size(), appended.size());
            // Narrow capacity is compared as well as contents, so append must grow its storage in
            // the same steps that repeated inserts produce.
            EXPECT_EQ(inserted.narrow_capacity(), appended.narrow_capacity());
            for (std::size_t k = 0; k < inserted.size(); ++k) {
                EXPECT_EQ(inserted.at(k).chunk_id, appended.at(k).chunk_id);
                EXPECT_EQ(inserted.at(k).term_frequency, appended.at(k).term_frequency);
            }
        }
    }
}

TEST(EncodedVectorStoreRows, EncodeRowInPlaceMatchesPush) {
    // The rows include an all-zero row, values near the float maximum (3e38) and a subnormal
    // (1e-40), which stress every encoding's scaling and rounding.
    const std::vector<std::vector<float>> rows = {{1.0f, -0.5f, 0.25f}, {0, 0, 0}, {3e38f, -3e38f, 1e-40f}};
    for (VectorEncoding encoding :
         {VectorEncoding::F32, VectorEncoding::F16, VectorEncoding::BF16, VectorEncoding::I8ScalarQuantized}) {
        EncodedVectorStore pushed = EncodedVectorStore::create(encoding).value();
        EncodedVectorStore placed = EncodedVectorStore::create(encoding).value();
        pushed.push(rows[0]);
        placed.push(rows[0]);
        for (const auto& row : rows) pushed.push(row);
        const std::size_t first = placed.add_rows(rows.size() + 2, 3);
        EXPECT_EQ(first, 1u);
        for (std::size_t r = rows.size(); r-- > 0;) placed.encode_row(first + r, rows[r]);  // any order
        placed.truncate_rows(first + rows.size(), 3);
        // encode_vectors gives the serialised bytes, so the two stores must match byte for byte;
        // the encoding is printed as an integer on failure.
        EXPECT_EQ(encode_vectors(pushed), encode_vectors(placed)) << static_cast<int>(encoding);
    }
}

// Int8 quantisation element by element, as the documented rule reads: the largest
// magnitude (NaN never), then each code rounded half away from zero and clamped.
std::pair<std::vector<std::int8_t>, float> quantized_plainly(const std::vector<float>& v) {
    // std::fmax skips a NaN argument, so NaN never becomes the maximum; for example {NaN, -2, 1}
    // gives m = 2.
    float m = 0.0f;
    for (float x : v) m = std::fmax(m, std::fabs(x));
    // Empty vectors, vectors of zeros and vectors holding only NaN all reach m = 0 and get zero
    // codes with scale 0.
    if (m == 0.0f) return {std::vector<std::int8_t>(v.size(), 0), 0.0f};
    // For example, m = 2 gives scale ≈ 0.015748 and inv ≈ 63.5, so an element of 1 has product
    // 63.5 and code 64. If m is infinite, inv is 0 and every product is 0 (or NaN for an infinite
    // element), so every code comes out 0.
    const float scale = m / 127.0f, inv = 1.0f / scale;
    std::vector<std::int8_t> codes;
    for (float x : v) {
        const float product = x * inv;
        // A NaN product becomes code 0. std::round sends halves away from zero (2.5 → 3, −2.5 →
        // −3). Clamping happens before the cast, so no product outside the int8 range is
        // converted.
        codes.push_back(std::isnan(product) ? 0 : static_cast<std::int8_t>(std::clamp(std::round(product), -128.0f, 127.0f)));
    }
    return {codes, scale};
}

// Checks the codes and scale the store writes for int8 quantisation against quantized_plainly,
// first on constructed ties and then on random vectors with special values mixed in.
TEST(EncodedVectorStoreRows, Int8CodesFollowThePlainRule) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uniform(-3.0f, 3.0f);
    // Each random vector may carry one of these: NaN, either infinity, both signed zeros, a
    // subnormal and a value near the float maximum.
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 1e-40f, 3e38f};
    // A largest magnitude of 127 makes the scale exactly 1, so these are the
    // products themselves: exact ties both ways, values a step either side of a
    // tie, and the top clamp, in every position of a 16-code group.
    const std::vector<float> ties = {127.0f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f, 126.5f, -126.5f,
                                     std::nextafter(0.5f, 0.0f), std::nextafter(-0.5f, 0.0f),
                                     std::nextafter(126.5f, 0.0f), std::nextafter(2.5f, 3.0f), -127.0f,
                                     std::numeric_limits<float>::quiet_NaN(), -0.0f};
    // Rotating the 16 tie values by `shift` puts each one at every position of a 16-code group in
    // turn.
    for (std::size_t shift = 0; shift < ties.size(); ++shift) {
        // 48 codes make three whole 16-code groups.
        std::vector<float> v(48);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = ties[(i + shift) % ties.size()];
        EncodedVectorStore store = EncodedVectorStore::create(VectorEncoding::I8ScalarQuantized).value();
        store.push(v);
        const auto& stored = std::get<EncodedVectorStore::I8ScalarQuantized>(store.variant());
        ASSERT_EQ(std::vector<std::int8_t>(stored.codes.begin(), stored.codes.end()), quantized_plainly(v).first)
            << shift;
    }
    // Lengths on both sides of 16 and 32 (15, 16, 17, 33) cover partial groups; 0 and 384 cover
    // the empty vector and a whole number of groups.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 33u, 384u}) {
        for (int round = 0; round < 200; ++round) {
            std::vector<float> v(n);
            for (float& x : v) x = uniform(rng);
            if (n > 0 && round % 3 == 0) v[rng() % n] = specials[rng() % std::size(specials)];
            if (n > 1 && round % 5 == 0) v[rng() % n] = v[0] * 0.5f;  // halves: exact ties
            if (n > 0 && round % 7 == 0) std::fill(v.begin(), v.end(), 0.0f);
            EncodedVectorStore store = EncodedVectorStore::create(VectorEncoding::I8ScalarQuantized).value();
            store.push(v);
            const auto& stored = std::get<EncodedVectorStore::I8ScalarQuantized>(store.variant());
            const auto [codes, scale] = quantized_plainly(v);
            ASSERT_EQ(std::vector<std::int8_t>(stored.codes.begin(), stored.codes.end()), codes) << n << " " << round;
            // A single pushed row has a single scale, compared bit for bit with the plain rule's
            // scale.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(stored.scales[0]), std::bit_cast<std::uint32_t>(scale));
        }
    }
}

// Normalising four vectors in one call must give, bit for bit, what four separate
// scale_to_unit_length calls give, including on zero, overflowing and tiny inputs.
TEST(UnitLength, FourAtOnceEqualsOneAtATime) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
    const float big = 3e38f;
    for (std::size_t n : {0u, 1u, 3u, 4u, 7u, 384u}) {
        for (int round = 0; round < 50; ++round) {
            std::array<std::vector<float>, 4> vectors;
            for (std::vector<float>& v : vectors) {
                v.resize(n);
                // Each element is scaled by 2^k for k from −20 to 19, so the four vectors differ
                // widely in magnitude.
                for (float& x : v) x = uniform(rng) * std::ldexp(1.0f, static_cast<int>(rng() % 40) - 20);
            }
            // One vector all zeros, one whose sum of squares overflows, one tiny.
            std::vector<float>& odd = vectors[rng() % 4];
            if (n > 0 && round % 4 == 1) std::fill(odd.begin(), odd.end(), 0.0f);
            // 3e38 squared overflows float, so this vector's sum of squares is infinite unless the
            // norm is computed with rescaling.
            if (n > 0 && round % 4 == 2) odd[rng() % n] = big;
            if (n > 0 && round % 4 == 3) {
                // Multiplying by 1e-30 pushes squares toward underflow, into the subnormal range
                // or to zero.
                for (float& x : odd) x *= 1e-30f;
            }
            std::array<std::vector<float>, 4> alone = vectors;
            for (std::vector<float>& v : alone) scale_to_unit_length(v);
            scale_four_to_unit_length({vectors[0], vectors[1], vectors[2], vectors[3]});
            for (std::size_t k = 0; k < 4; ++k) {
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(vectors[k][i]), std::bit_cast<std::uint32_t>(alone[k][i]))
                        << n << " " << round << " " << k << " " << i;
                }
            }
        }
    }
}

// Everything an index shows: every chunk, the counts, the record state, vector
// and keyword results.
void expect_same_index(const ExactVectorIndex& a, const ExactVectorIndex& b) {
    ASSERT_EQ(a.total_chunk_count(), b.total_chunk_count());
    EXPECT_EQ(a.active_chunk_count(), b.active_chunk_count());
    EXPECT_EQ(a.generation(), b.generation());
    // The encoded store bytes, the persisted BM25 state and the records JSON together cover the
    // stored state, beyond what queries can reach.
    EXPECT_EQ(encode_vectors(a.retrieval().store), encode_vectors(b.retrieval().store));
    EXPECT_EQ(a.retrieval().bm25->to_persisted(), b.retrieval().bm25->to_persisted());
    EXPECT_EQ(records_file_json(a.corpus()).value(), records_file_json(b.corpus()).value());
    for (std::size_t offset = 0; offset < a.total_chunk_count(); ++offset) {
        const ChunkView x = a.corpus().view(offset), y = b.corpus().view(offset);
        EXPECT_EQ(x.chunk_id, y.chunk_id);
        EXPECT_EQ(x.document_id, y.document_id);
        EXPECT_EQ(x.text, y.text);
        EXPECT_EQ(x.metadata, y.metadata);
        EXPECT_EQ(x.generation, y.generation);
        EXPECT_EQ(x.deleted, y.deleted);
    }
    // The query has four components, the dimension every index in these tests is built with.
    const std::vector<float> query = {0.3f, -0.2f, 0.9f, 0.1f};
    // A limit of 1000 caps the candidate lists, so when there are more chunks the comparison
    // covers the top 1000 in order.
    const auto va = a.search_vector_candidates(query, 1000, std::nullopt).value();
    const auto vb = b.search_vector_candidates(query, 1000, std::nullopt).value();
    ASSERT_EQ(va.size(), vb.size());
    for (std::size_t k = 0; k < va.size(); ++k) {
        EXPECT_EQ(va[k].chunk_id, vb[k].chunk_id);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(va[k].score), std::bit_cast<std::uint32_t>(vb[k].score));
    }
    for (const char* text : {"alpha", "beta gamma", "école rare", "word34"}) {
        const auto ka = a.keyword_search_candidates(text, 1000, std::nullopt).value();
        const auto kb = b.keyword_search_candidates(text, 1000, std::nullopt).value();
        ASSERT_EQ(ka.size(), kb.size()) << text;
        for (std::size_t k = 0; k < ka.size(); ++k) {
            EXPECT_EQ(ka[k].chunk_id, kb[k].chunk_id);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(ka[k].score), std::bit_cast<std::uint32_t>(kb[k].score));
        }
    }
}

// Owns the document and its chunks, so the DocumentSource and ChunkSource views built by sources()
// can point into it.
struct OwnedDocument {
    Document document;
    std::vector<ChunkInput> chunks;
};

// Documents with repeated ids (replacements within a batch and across batches),
// several chunks, metadata of their own and of their chunks.
std::vector<OwnedDocument> documents(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    const std::vector<std::string> words = texts(count * 3, seed);
    std::vector<OwnedDocument> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        OwnedDocument& d = out[i];
        // Ids are drawn from count / 2 + 1 names, so about half the documents reuse an id in the
        // same batch. For example, count = 5 gives only doc0 to doc2. Separate batches reuse the
        // same names, so later batches replace earlier documents.
        d.document.id = "doc" + std::to_string(rng() % (count / 2 + 1));
        if (i % 3 == 0) d.document.metadata.insert_or_assign("lang", MetadataValue::string(i % 2 ? "en" : "fr"));
        const std::size_t chunks = rng() % 4;
        for (std::size_t c = 0; c < chunks; ++c) {
            ChunkInput chunk;
            // texts(count * 3) gives exactly three texts per document, enough for the at most
            // three chunks.
            chunk.text = words[i * 3 + c];
            // Each component is (k − 100) / 37 with k from 0 to 199, so it lies between about
            // −2.70 and 2.68, and a zero component (k = 100) is possible.
            for (int e = 0; e < 4; ++e) chunk.embedding.push_back(static_cast<float>(static_cast<int>(rng() % 200) - 100) / 37.0f);
            if (c == 1) chunk.metadata.insert_or_assign("page", MetadataValue::integer(static_cast<std::int64_t>(i)));
            d.chunks.push_back(std::move(chunk));
        }
    }
    return out;
}

// The result points into `all` and `chunks`, so both must outlive it.
std::vector<DocumentSource> sources(const std::vector<OwnedDocument>& all, std::vector<std::vector<ChunkSource>>& chunks) {
    // `chunks` is filled completely before any DocumentSource refers to its elements, because
    // emplace_back may reallocate and would move inner vectors that earlier sources already point
    // at.
    chunks.clear();
    std::vector<DocumentSource> out;
    for (const OwnedDocument& d : all) {
        auto& own = chunks.emplace_back();
        for (const ChunkInput& c : d.chunks) own.push_back({c.text, c.embedding, &c.metadata});
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Document i takes chunk list i, the one built from the same OwnedDocument in the first
        // loop.
        out.push_back({all[i].document.id, all[i].document.content, &all[i].document.metadata, chunks[i]});
    }
    return out;
}

// The reference index is built once, one document at a time on one thread. Each thread count then
// rebuilds from the same batches with upsert_documents, and must return the same chunk ids per
// document and end in the same state.
TEST_F(IngestBatch, BatchUpsertsMatchOneAtATimeOnAnyThreadCount) {
    for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::DotProduct}) {
        threads(1);
        ExactVectorIndex reference =
            ExactVectorIndex::try_with_config({4, metric, VectorEncoding::I8ScalarQuantized}).value();
        std::vector<std::vector<OwnedDocument>> batches = {documents(3000, 1), documents(200, 2), documents(5, 3)};
        std::vector<std::vector<std::vector<std::uint64_t>>> expected;
        for (const auto& batch : batches) {
            auto& ids = expected.emplace_back();
            // upsert_document returns the chunk ids given to one document; `expected` keeps these
            // per batch for comparison with what upsert_documents returns.
            for (const OwnedDocument& d : batch) ids.push_back(reference.upsert_document(d.document, d.chunks).value());
            reference.delete_document("doc7");
        }
        for (std::size_t count : {1u, 2u, 3u, 4u}) {
            threads(count);
            ExactVectorIndex batched =
                ExactVectorIndex::try_with_config({4, metric, VectorEncoding::I8ScalarQuantized}).value();
            for (std::size_t b = 0; b < batches.size(); ++b) {
                std::vector<std::vector<ChunkSource>> chunks;
                // `chunks` is declared inside the loop so it lives until upsert_documents returns,
                // since the sources point into it.
                EXPECT_EQ(batched.upsert_documents(sources(batches[b], chunks)).value(), expected[b]);
                batched.delete_document("doc7");
            }
            expect_same_index(reference, batched);
        }
    }
}

TEST_F(IngestBatch, AFailingDocumentStopsTheBatchWhereOneThreadStops) {
    std::vector<OwnedDocument> batch = documents(120, 4);
    // Each case has a label, a function that breaks one document, and the error kind the batch
    // must report.
    struct Case {
        const char* what;
        void (*spoil)(OwnedDocument&);
        ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"wrong dimension", [](OwnedDocument& d) { d.chunks.push_back({"late", {1, 2, 3}, {}}); },
         ErrorKind::DimensionMismatch},
        {"invalid id", [](OwnedDocument& d) { d.document.id = ""; }, ErrorKind::InvalidIdentity},
        {"invalid field name", [](OwnedDocument& d) { d.document.metadata.insert_or_assign("1abc", MetadataValue::boolean(true)); },
         ErrorKind::InvalidIdentity},
    };
    for (const Case& c : cases) {
        std::vector<OwnedDocument> spoiled = batch;
        // Documents 70 and 100 are both broken; since processing stops at the first failure, only
        // document 70's error may be reported.
        c.spoil(spoiled[70]);
        c.spoil(spoiled[100]);  // a later failure is never reached
        threads(1);
        ExactVectorIndex reference = ExactVectorIndex::try_with_config({4, VectorMetric::Cosine,
                                                                        VectorEncoding::F16}).value();
        // Fifty documents go in first, so the batch is applied to an index that already holds
        // data.
        for (const OwnedDocument& d : documents(50, 5)) ASSERT_TRUE(reference.upsert_document(d.document, d.chunks));
        // Copying the index means the reference and the batched index start from the same state.
        ExactVectorIndex batched = reference;  // the same state before the batch
        std::optional<TessarinError> expected;
        for (const OwnedDocument& d : spoiled) {
            auto added = reference.upsert_document(d.document, d.chunks);
            if (!added) {
                expected = added.error();
                break;
            }
        }
        ASSERT_TRUE(expected) << c.what;
        threads(3);
        std::vector<std::vector<ChunkSource>> chunks;
        // The check alone finds the same stop and error, on this index or on an empty
        // one of the same settings, and changes nothing.
        const ExactVectorIndex empty = ExactVectorIndex::try_with_config({4, VectorMetric::Cosine,
                                                                          VectorEncoding::F16}).value();
        // check_documents must give the same count of passing documents and the same error on a
        // filled index as on an empty one with the same settings.
        for (const ExactVectorIndex* index : {static_cast<const ExactVectorIndex*>(&batched), &empty}) {
            const ExactVectorIndex::DocumentCheck check = index->check_documents(sources(spoiled, chunks));
            EXPECT_EQ(check.passed, 70u) << c.what;
            ASSERT_TRUE(check.error) << c.what;
            EXPECT_EQ(check.error->display(), expected->display()) << c.what;
        }
        // Checking must not add anything: the empty index still has no chunks after both checks.
        EXPECT_EQ(empty.total_chunk_count(), 0u);
        // The unbroken batch passes completely with no error. Its repeated ids therefore do not
        // count as failures for a check alone.
        const ExactVectorIndex::DocumentCheck clean = empty.check_documents(sources(batch, chunks));
        EXPECT_EQ(clean.passed, batch.size());
        EXPECT_FALSE(clean.error);
        auto failed = batched.upsert_documents(sources(spoiled, chunks));
        ASSERT_FALSE(failed) << c.what;
        EXPECT_EQ(failed.error().kind(), c.kind) << c.what;
        EXPECT_EQ(failed.error().display(), expected->display()) << c.what;
        expect_same_index(reference, batched);
    }
}

}  // namespace
}  // namespace tessarin
