/*
 * Writes and reads the "TSBM" version 1 keyword payload: magic, version, a u32 term count, then
 * per term a u32 length, its UTF-8 text, a u32 posting count and (u64 chunk, u32 frequency) pairs;
 * then a counted list of (u64 chunk, u32 length) pairs and a counted list of u64 active chunk ids.
 * `PersistedBm25Index` holds the ordered form, with `to_payload_bytes` and `from_payload_bytes`
 * producing and checking it and giving the exact error for every fault. `bm25_payload` streams the
 * same bytes from a live index's state into a `PayloadSink`, switching to the ordered form for
 * anything it cannot write as is. `decode_direct` builds an index in one pass from a payload in
 * the shape a save writes, over a span or a zstd window, and `decode_keyword_file` retries through
 * the ordered form whenever it declines.
 */
#include "core/format/keyword_file.h"

#include <algorithm>  // std::sort, std::min
#include <cstring>    // std::memcpy, std::memcmp
#include <limits>     // std::numeric_limits
#include <memory>     // std::unique_ptr
#include <optional>   // std::optional
#include <string>     // std::string, std::to_string

#include "core/base/coding.h"
#include "core/base/utf8.h"
#include "core/format/zstd_window.h"
#include "core/keyword/bm25_internal.h"

namespace tessarin {
namespace {

constexpr std::uint8_t magic[4] = {'T', 'S', 'B', 'M'};
// Compared for equality on read; both decoders reject every other version.
constexpr std::uint32_t version = 1;

// Every fault in this file is reported as an `InvalidFormat` error carrying `message`.
TessarinError format_error(std::string message) { return errors::InvalidFormat{std::move(message)}; }

// Appends little-endian fields to a vector it does not own, so it must not outlive that vector.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    void bytes(const void* data, std::size_t size) { coding::append_bytes(out_, data, size); }
    void u32(std::uint32_t v) { coding::append_u32(out_, v); }
    void u64(std::uint64_t v) { coding::append_u64(out_, v); }
    /// Writes `value` as a u32, or fails naming `what`.
    bool fits_u32(std::uint64_t value, const char* what, std::optional<TessarinError>& failure) {
        // The check comes before the write, so a value of 4294967296 appends nothing; it sets
        // `failure` and returns false, and the caller returns that error.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            failure = format_error(std::string(what) + " does not fit in u32");
            return false;
        }
        u32(static_cast<std::uint32_t>(value));
        return true;
    }

private:
    std::vector<std::uint8_t>& out_;
};

// Reads front to back; the first problem is kept and every later read returns 0.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : in_(bytes) {}

    bool failed() const noexcept { return failure_.has_value(); }
    std::optional<TessarinError>& failure() noexcept { return failure_; }
    std::size_t remaining() const noexcept { return in_.remaining(); }

    // A pointer to the next `n` bytes, or null once anything has failed, so one check after a
    // batch of reads covers them all.
    const std::uint8_t* take(std::size_t n) {
        if (failure_) return nullptr;
        // Tested before the end-of-payload check so a wrapping end offset gets its own message
        // rather than "ended unexpectedly".
        if (in_.offset() > std::numeric_limits<std::size_t>::max() - n) {
            failure_ = format_error("bm25 reader offset overflow");
            return nullptr;
        }
        if (n > in_.remaining()) {
            failure_ = format_error("bm25 file ended unexpectedly");
            return nullptr;
        }
        return in_.take(n);
    }
    // After a failure the 0 is meaningless, so callers check `failed()` before storing what they
    // read.
    std::uint32_t u32() {
        const std::uint8_t* p = take(4);
        if (p == nullptr) return 0;
        return coding::load_u32(p);
    }
    std::uint64_t u64() {
        const std::uint8_t* p = take(8);
        if (p == nullptr) return 0;
        return coding::load_u64(p);
    }
    // A failed length read leaves `failure_` set, so the following `take` returns null and the
    // text comes back empty.
    std::string text() {
        const std::uint32_t length = u32();
        const std::uint8_t* p = take(length);
        if (p == nullptr) return {};
        std::string value(reinterpret_cast<const char*>(p), length);
        // The text is copied before it is checked; the result is kept only when
        // `describe_invalid_utf8` reports no fault.
        if (auto fault = describe_invalid_utf8(value)) {
            failure_ = format_error("invalid UTF-8 string in bm25 file: " + *fault);
            return {};
        }
        return value;
    }

private:
    coding::BoundedReader in_;
    std::optional<TessarinError> failure_;
};

}  // namespace

// Checks run in a fixed order, active chunks first and then terms in the order `postings`
// iterates, and the first failure found is returned; decode_direct repeats this order so both
// decoders report the same error.
Status PersistedBm25Index::validate() const {
    for (std::uint64_t chunk : active_chunks) {
        if (!chunk_lengths.contains(chunk)) {
            return format_error("bm25 active chunk " + std::to_string(chunk) + " has no stored chunk length");
        }
    }
    for (const auto& [term, list] : postings) {
        if (term.empty()) return format_error("bm25 term cannot be empty");
        for (const auto& [chunk, frequency] : list) {
            if (frequency == 0) {
                return format_error("bm25 term '" + term + "' has zero frequency for chunk " + std::to_string(chunk));
            }
            if (!chunk_lengths.contains(chunk)) {
                return format_error("bm25 term '" + term + "' references missing chunk " + std::to_string(chunk));
            }
        }
    }
    return {};
}

Result<std::vector<std::uint8_t>> PersistedBm25Index::to_payload_bytes() const {
    // An index that fails validation never produces bytes, so what this writes always passes the
    // reader's final `validate`.
    if (Status valid = validate(); !valid) return std::move(valid).error();
    std::vector<std::uint8_t> out;
    out.reserve(20);  // also keeps GCC 12 from a false -Wstringop-overflow on the first insert
    Writer writer(out);
    std::optional<TessarinError> failure;
    writer.bytes(magic, 4);
    writer.u32(version);
    // Each count and length is checked against u32 as it is written; on failure the partly filled
    // `out` is simply dropped.
    if (!writer.fits_u32(postings.size(), "bm25 term count", failure)) return std::move(*failure);
    for (const auto& [term, list] : postings) {
        if (!writer.fits_u32(term.size(), "bm25 string length", failure)) return std::move(*failure);
        writer.bytes(term.data(), term.size());
        if (!writer.fits_u32(list.size(), "bm25 posting count", failure)) return std::move(*failure);
        // Chunk ids are written as full u64s; only the frequency is narrowed and checked.
        for (const auto& [chunk, frequency] : list) {
            writer.u64(chunk);
            if (!writer.fits_u32(frequency, "bm25 term frequency", failure)) return std::move(*failure);
        }
    }
    if (!writer.fits_u32(chunk_lengths.size(), "bm25 chunk length count", failure)) return std::move(*failure);
    for (const auto& [chunk, length] : chunk_lengths) {
        writer.u64(chunk);
        if (!writer.fits_u32(length, "bm25 chunk length", failure)) return std::move(*failure);
    }
    if (!writer.fits_u32(active_chunks.size(), "bm25 active chunk count", failure)) return std::move(*failure);
    for (std::uint64_t chunk : active_chunks) writer.u64(chunk);
    return out;
}

Result<PersistedBm25Index> PersistedBm25Index::from_payload_bytes(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    // The magic is checked before the version, so a short or foreign file fails on the first four
    // bytes.
    const std::uint8_t* head = reader.take(4);
    if (head == nullptr) return std::move(*reader.failure());
    if (std::memcmp(head, magic, 4) != 0) return format_error("bm25 file has invalid magic");
    const std::uint32_t file_version = reader.u32();
    if (reader.failed()) return std::move(*reader.failure());
    if (file_version != version) return format_error("unsupported bm25 file version " + std::to_string(file_version));

    // Counts are read from the file but nothing is reserved from them: the maps
    // grow only with records actually present.
    PersistedBm25Index index;
    // Loops stop at the first failed read; a hostile count of 4294967295 costs at most one failed
    // read rather than memory.
    const std::uint32_t terms = reader.u32();
    for (std::uint32_t t = 0; t < terms && !reader.failed(); ++t) {
        std::string term = reader.text();
        const std::uint32_t count = reader.u32();
        std::map<std::uint64_t, std::size_t> list;
        for (std::uint32_t p = 0; p < count && !reader.failed(); ++p) {
            const std::uint64_t chunk = reader.u64();
            const std::uint32_t frequency = reader.u32();
            // Only complete records are stored, so a zero from a failed read never reaches the
            // maps; a repeated chunk keeps its last frequency.
            if (!reader.failed()) list.insert_or_assign(chunk, frequency);
        }
        // A repeated term replaces the earlier one, so records may come in any order and with
        // repeats.
        if (!reader.failed()) index.postings.insert_or_assign(std::move(term), std::move(list));
    }
    const std::uint32_t lengths = reader.u32();
    for (std::uint32_t i = 0; i < lengths && !reader.failed(); ++i) {
        const std::uint64_t chunk = reader.u64();
        const std::uint32_t length = reader.u32();
        if (!reader.failed()) index.chunk_lengths.insert_or_assign(chunk, length);
    }
    const std::uint32_t active = reader.u32();
    for (std::uint32_t i = 0; i < active && !reader.failed(); ++i) {
        const std::uint64_t chunk = reader.u64();
        if (!reader.failed()) index.active_chunks.insert(chunk);
    }
    // The first read failure is returned in preference to the trailing-bytes or validation errors.
    if (reader.failed()) return std::move(*reader.failure());
    if (reader.remaining() != 0) {
        return format_error("bm25 file has " + std::to_string(reader.remaining()) + " trailing bytes");
    }
    // Dangling references are found only after the whole payload is read, since a posting may name
    // a chunk listed later.
    if (Status valid = index.validate(); !valid) return std::move(valid).error();
    return index;
}

namespace {

using coding::load_u32;
using coding::load_u64;
using coding::store_u32;
using coding::store_u64;

using State = Bm25Index::State;
// Limit of every u32 field in the format.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
// Entries of a list taken from the source at a time: a few dozen KiB, so a
// streamed payload's window stays small enough for the cache.
constexpr std::uint32_t postings_run = 4096;

}  // namespace

// Streams the payload of a live index without building the ordered form: it gathers the lengths
// and active ids, checks everything the ordered form would refuse, computes the exact size, then
// writes in bounded runs.
Status bm25_payload(const Bm25Index& index, PayloadSink& sink) {
    const State& state = index.state();
    // Anything the ordered form would refuse or could not hold in u32 fields goes
    // the ordered way, which reports it with the exact error. Everything is checked
    // before the first byte goes to the sink, so that way is open until then.
    auto ordered = [&]() -> Status {
        auto bytes = index.to_persisted().to_payload_bytes();
        if (!bytes) return std::move(bytes).error();
        if (Status begun = sink.begin(bytes.value().size()); !begun) return begun;
        return sink.piece(bytes.value());
    };

    std::vector<std::pair<std::uint64_t, std::uint64_t>> lengths;  // chunk id, length
    std::vector<std::uint64_t> active;
    // One chunk without a stored length sends the whole encode down the ordered path.
    bool every_length = true;
    lengths.reserve(state.chunks_.size());
    state.chunks_.for_each([&](std::uint64_t chunk_id, const State::ChunkState& chunk) {
        if (chunk.has_length) {
            lengths.emplace_back(chunk_id, chunk.length);
        } else {
            every_length = false;
        }
        if (chunk.active) active.push_back(chunk_id);
    });
    if (!every_length) return ordered();
    // `far_ids` takes its order from `lengths` and is binary-searched, so `lengths` has to be
    // ascending by the time it is filled.
    if (!state.chunks_.all_dense()) {
        std::sort(lengths.begin(), lengths.end());
        std::sort(active.begin(), active.end());
    }

    // Every posting's chunk must be known. A bitmap answers for the ids a counter
    // hands out; ids beyond it (only a persisted form names them) are searched.
    std::vector<std::uint64_t> known((std::min<std::uint64_t>(64 * static_cast<std::uint64_t>(lengths.size()) + (1 << 20),
                                                              u32_max) >> 6) + 1, 0);
    // `known` spans min(64 * lengths + 2^20, u32_max) bits; with 1000 lengths that is 1112576
    // bits, 17385 words, and it never exceeds 2^32 bits, which covers every u32 id.
    std::vector<std::uint64_t> far_ids;
    for (const auto& [chunk_id, length] : lengths) {
        if ((chunk_id >> 6) < known.size()) {
            known[chunk_id >> 6] |= std::uint64_t{1} << (chunk_id & 63);
        } else {
            far_ids.push_back(chunk_id);
        }
    }
    // A bitmap test for ids inside `known`, a binary search of the ascending `far_ids` for the
    // rest.
    auto is_known = [&](std::uint64_t chunk_id) {
        if ((chunk_id >> 6) < known.size()) return (known[chunk_id >> 6] >> (chunk_id & 63) & 1) != 0;
        return std::binary_search(far_ids.begin(), far_ids.end(), chunk_id);
    };

    std::vector<std::pair<std::string_view, const State::TermPostings*>> terms;
    terms.reserve(state.terms_.size());
    // Exact output size: a 12-byte header, 4 + 12 per length, 4 + 8 per active id, and per term 8
    // + text + 12 per posting; one term "ab" with 3 postings, 2 lengths and 1 active id gives 52 +
    // 46 = 98.
    std::uint64_t size = 12 + 4 + 12 * static_cast<std::uint64_t>(lengths.size()) + 4 + 8 * active.size();
    for (const auto& [text, term] : state.terms_) {
        // An empty term is refused by `validate`, so it and every oversized field go ordered,
        // which reports the exact error.
        if (text.empty() || text.size() > u32_max || term.postings.size() > u32_max) return ordered();
        terms.emplace_back(text, &term);
        size += 8 + text.size() + 12 * static_cast<std::uint64_t>(term.postings.size());
    }
    if (terms.size() > u32_max || lengths.size() > u32_max || active.size() > u32_max) return ordered();
    // Terms go out in ascending byte order of their text; decode_direct requires strictly
    // ascending terms.
    std::sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // Each posting is checked before `begin`, because after it the ordered path is closed: a
    // stored frequency equal to `large_frequency` stands for a value kept elsewhere and read
    // through `frequency_at`.
    for (const auto& [text, term] : terms) {
        const State::PostingList& postings = term->postings;
        const std::uint32_t* ids = postings.ids();
        const std::uint32_t* frequencies = postings.frequencies();
        for (std::size_t k = 0; k < postings.narrow_size(); ++k) {
            std::uint64_t frequency = frequencies[k];
            if (frequency == State::PostingList::large_frequency) frequency = postings.frequency_at(k);
            if (frequency == 0 || frequency > u32_max || !is_known(ids[k])) return ordered();
        }
        // Entries past `narrow_size` are held in the wider form and read one at a time through
        // `at`.
        for (std::size_t k = postings.narrow_size(); k < postings.size(); ++k) {
            const State::Posting posting = postings.at(k);
            if (posting.term_frequency == 0 || posting.term_frequency > u32_max || !is_known(posting.chunk_id)) {
                return ordered();
            }
        }
    }
    for (const auto& entry : lengths) {
        if (entry.second > u32_max) return ordered();
    }

    // The sink is told the exact size; from here a failure leaves it holding a prefix the caller
    // drops.
    if (Status begun = sink.begin(size); !begun) return begun;
    PieceWriter writer(sink);
    // Postings go in runs of this many, so a long list needs no larger buffer.
    constexpr std::size_t run = 1 << 14;
    // `room(n)` gives `n` writable bytes; the `store_*` helpers move `p` forward, and `advance(p)`
    // commits what was written up to `p`.
    auto room = [&](std::size_t n) -> Result<std::uint8_t*> { return writer.room(n); };
    auto p_or = room(12);
    if (!p_or) return std::move(p_or).error();
    std::uint8_t* p = p_or.value();
    std::memcpy(p, magic, 4);
    p += 4;
    store_u32(p, version);
    store_u32(p, static_cast<std::uint32_t>(terms.size()));
    writer.advance(p);
    for (const auto& [text, term] : terms) {
        const State::PostingList& postings = term->postings;
        p_or = room(8 + text.size());
        if (!p_or) return std::move(p_or).error();
        p = p_or.value();
        store_u32(p, static_cast<std::uint32_t>(text.size()));
        std::memcpy(p, text.data(), text.size());
        p += text.size();
        store_u32(p, static_cast<std::uint32_t>(postings.size()));
        writer.advance(p);
        const std::uint32_t* ids = postings.ids();
        const std::uint32_t* frequencies = postings.frequencies();
        // A run can cross the narrow boundary: with `narrow_size` 20000, the second run, 16384 to
        // 32768, writes narrow entries 16384 to 19999 and then wide entries from 20000.
        for (std::size_t start = 0; start < postings.size(); start += run) {
            const std::size_t end = std::min(postings.size(), start + run);
            p_or = room(12 * (end - start));
            if (!p_or) return std::move(p_or).error();
            p = p_or.value();
            for (std::size_t k = start; k < std::min(end, postings.narrow_size()); ++k) {
                std::uint64_t frequency = frequencies[k];
                if (frequency == State::PostingList::large_frequency) frequency = postings.frequency_at(k);
                store_u64(p, ids[k]);
                store_u32(p, static_cast<std::uint32_t>(frequency));
            }
            for (std::size_t k = std::max(start, postings.narrow_size()); k < end; ++k) {
                const State::Posting posting = postings.at(k);
                store_u64(p, posting.chunk_id);
                store_u32(p, static_cast<std::uint32_t>(posting.term_frequency));
            }
            writer.advance(p);
        }
    }
    p_or = room(4);
    if (!p_or) return std::move(p_or).error();
    p = p_or.value();
    store_u32(p, static_cast<std::uint32_t>(lengths.size()));
    writer.advance(p);
    for (std::size_t start = 0; start < lengths.size(); start += run) {
        const std::size_t end = std::min(lengths.size(), start + run);
        p_or = room(12 * (end - start));
        if (!p_or) return std::move(p_or).error();
        p = p_or.value();
        for (std::size_t k = start; k < end; ++k) {
            store_u64(p, lengths[k].first);
            store_u32(p, static_cast<std::uint32_t>(lengths[k].second));
        }
        writer.advance(p);
    }
    p_or = room(4);
    if (!p_or) return std::move(p_or).error();
    p = p_or.value();
    store_u32(p, static_cast<std::uint32_t>(active.size()));
    writer.advance(p);
    for (std::size_t start = 0; start < active.size(); start += run) {
        const std::size_t end = std::min(active.size(), start + run);
        p_or = room(8 * (end - start));
        if (!p_or) return std::move(p_or).error();
        p = p_or.value();
        for (std::size_t k = start; k < end; ++k) store_u64(p, active[k]);
        writer.advance(p);
    }
    // Hands the sink whatever is still buffered and returns its status.
    return writer.flush();
}

// The streamed encoding, gathered into one vector.
Result<std::vector<std::uint8_t>> bm25_payload(const Bm25Index& index) {
    CollectingSink sink;
    Status encoded = bm25_payload(index, sink);
    if (!encoded) return std::move(encoded).error();
    return std::move(sink.bytes);
}

namespace {

/// Through the ordered form: every repeat and order a valid payload may hold.
Result<DecodedKeywordFile> decode_ordered(Bm25Config config, std::span<const std::uint8_t> bytes) {
    auto persisted = PersistedBm25Index::from_payload_bytes(bytes);
    if (!persisted) return std::move(persisted).error();
    const PersistedBm25Index& form = persisted.value();
    DecodedKeywordFile decoded{Bm25Index::from_persisted(std::move(config), form), {}, {}};
    decoded.active_chunks.assign(form.active_chunks.begin(), form.active_chunks.end());
    decoded.length_chunks.reserve(form.chunk_lengths.size());
    for (const auto& entry : form.chunk_lengths) decoded.length_chunks.push_back(entry.first);
    return decoded;
}

}  // namespace

namespace {

/// The payload in memory, taken front to back, with the bound `decode_direct`
/// asks of its sources.
class SpanSource : public coding::BoundedReader {
public:
    using BoundedReader::BoundedReader;
    // For a span, the exact count of bytes left; decode_direct uses it only as an upper bound
    // before reserving.
    std::uint64_t bytes_left_bound() const noexcept { return remaining(); }
};

/// `count` entries of `width` bytes each, taken from `source` in runs of at most
/// `postings_run`, so a long list never needs a window of its size;
/// `each(i, bytes)` for each in order. False when the source ends first or `each`
/// refuses an entry.
template <typename Source, typename Each>
bool take_in_runs(Source& source, std::uint32_t count, std::size_t width, Each&& each) {
    // `i` advances in the inner loop, so `each` receives the index of the entry in the whole list;
    // each window is at most 12 * 4096 bytes.
    for (std::uint32_t i = 0; i < count;) {
        const std::uint32_t run = std::min<std::uint32_t>(count - i, postings_run);
        const std::uint8_t* bytes = source.take(width * run);
        if (bytes == nullptr) return false;
        for (const std::uint8_t* p = bytes; p != bytes + width * run; p += width, ++i) {
            if (!each(i, p)) return false;
        }
    }
    return true;
}

/// The payload as a save writes it (every list strictly ascending, no empty term,
/// no zero frequency, well-formed throughout) built straight into the index in one
/// pass. Nothing when the payload is anything else: the caller then takes the
/// ordered path for the exact outcome. The checks that need the whole payload (a
/// length for every active chunk and every posting) run after it, in the ordered
/// form's order, and their errors are final.
template <typename Source>
std::optional<Result<DecodedKeywordFile>> decode_direct(const Bm25Config& config, Source& source) {
    // Magic, version and term count come in one 12-byte read; any mismatch declines, leaving the
    // ordered path to report it.
    const std::uint8_t* head = source.take(12);
    if (head == nullptr || std::memcmp(head, magic, 4) != 0 || load_u32(head + 4) != version) return std::nullopt;
    const std::uint32_t term_count = load_u32(head + 8);
    DecodedKeywordFile decoded{Bm25Index(config), {}, {}};
    State& state = decoded.index.state();
    // Sized once; a term takes at least 9 bytes, so a hostile count reserves
    // no more than the payload could hold.
    state.terms_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(term_count, source.bytes_left_bound() / 9)));
    // In file order (ascending), for the checks after the lengths are known.
    std::vector<std::pair<const std::string*, State::TermPostings*>> terms;
    // Strictly ascending terms rule out repeats, which this path could not merge the way the
    // ordered form does.
    std::string previous;
    for (std::uint32_t t = 0; t < term_count; ++t) {
        const std::uint8_t* length_bytes = source.take(4);
        if (length_bytes == nullptr) return std::nullopt;
        const std::uint32_t length = load_u32(length_bytes);
        const std::uint8_t* text = source.take(length);
        if (text == nullptr) return std::nullopt;
        std::string term(reinterpret_cast<const char*>(text), length);
        // The full UTF-8 check runs only on text that is not plain ASCII.
        if ((t > 0 && !(previous < term)) || term.empty() || (!is_ascii(term) && describe_invalid_utf8(term))) {
            return std::nullopt;
        }
        const std::uint8_t* count_bytes = source.take(4);
        if (count_bytes == nullptr) return std::nullopt;
        const std::uint32_t count = load_u32(count_bytes);
        // Updated before the empty-list `continue`, so a term with no postings still takes part in
        // the ordering check.
        previous = term;
        if (count == 0) continue;  // as the ordered form builds it
        // Reserved only as far as the bytes left could back it.
        if (12 * static_cast<std::uint64_t>(count) > source.bytes_left_bound()) return std::nullopt;
        State::TermPostings list;
        // A save writes ids a counter handed out with ordinary frequencies: those
        // go straight into the narrow arrays. Anything else is inserted one by one.
        auto [ids, frequencies] = list.postings.assign_narrow(count);
        std::uint64_t last = 0;
        bool narrow = true;
        // Entries go into the narrow arrays until one needs the wide form; then the earlier `k`
        // entries are copied into a general list, which takes the rest.
        const bool taken = take_in_runs(source, count, 12, [&](std::uint32_t k, const std::uint8_t* p) {
            const std::uint64_t chunk_id = load_u64(p);
            const std::uint32_t frequency = load_u32(p + 8);
            // Chunk ids must strictly ascend and frequencies be nonzero, as a save writes them;
            // anything else declines.
            if ((k > 0 && chunk_id <= last) || frequency == 0) return false;
            last = chunk_id;
            // An id above u32 or a frequency equal to the sentinel cannot be stored narrow.
            if (narrow && (chunk_id > u32_max || frequency == State::PostingList::large_frequency)) {
                State::PostingList general;
                for (std::uint32_t j = 0; j < k; ++j) general.insert(ids[j], frequencies[j]);
                list.postings = std::move(general);
                narrow = false;
            }
            if (narrow) {
                ids[k] = static_cast<std::uint32_t>(chunk_id);
                frequencies[k] = frequency;
            } else {
                list.postings.insert(chunk_id, frequency);
            }
            return true;
        });
        if (!taken) return std::nullopt;
        // Terms strictly ascend, so each emplace inserts; the kept pointers serve the posting
        // checks after the lengths are read.
        auto [entry, inserted] = state.terms_.emplace(std::move(term), std::move(list));
        terms.emplace_back(&entry->first, &entry->second);
    }
    const std::uint8_t* count_bytes = source.take(4);
    if (count_bytes == nullptr) return std::nullopt;
    const std::uint32_t length_count = load_u32(count_bytes);
    // As with postings, a length count is reserved only when the bytes left can back it.
    if (12 * static_cast<std::uint64_t>(length_count) > source.bytes_left_bound()) return std::nullopt;
    decoded.length_chunks.resize(length_count);
    std::vector<std::uint32_t> length_values(length_count);
    if (!take_in_runs(source, length_count, 12, [&](std::uint32_t i, const std::uint8_t* p) {
            decoded.length_chunks[i] = load_u64(p);
            length_values[i] = load_u32(p + 8);
            // Strictly ascending ids rule out repeated lengths and allow merge lookups later.
            return i == 0 || decoded.length_chunks[i] > decoded.length_chunks[i - 1];
        })) {
        return std::nullopt;
    }
    count_bytes = source.take(4);
    if (count_bytes == nullptr) return std::nullopt;
    const std::uint32_t active_count = load_u32(count_bytes);
    if (8 * static_cast<std::uint64_t>(active_count) > source.bytes_left_bound()) return std::nullopt;
    decoded.active_chunks.resize(active_count);
    if (!take_in_runs(source, active_count, 8, [&](std::uint32_t i, const std::uint8_t* p) {
            decoded.active_chunks[i] = load_u64(p);
            // Active ids must strictly ascend as well, for the merge against the lengths.
            return i == 0 || decoded.active_chunks[i] > decoded.active_chunks[i - 1];
        })) {
        return std::nullopt;
    }
    // Leftover bytes decline, leaving the ordered path to report the trailing bytes.
    if (!source.finished()) return std::nullopt;

    // Validation, in the order of the ordered form's: active chunks need a length
    // (both lists ascending: one merge), then every posting's chunk needs one.
    std::size_t j = 0;
    // `j` only moves forward: with active [3, 5] and lengths [3, 4], 3 matches and 5 runs `j` to
    // the end and fails; this error is returned as final.
    for (std::uint64_t chunk_id : decoded.active_chunks) {
        while (j < decoded.length_chunks.size() && decoded.length_chunks[j] < chunk_id) ++j;
        if (j == decoded.length_chunks.size() || decoded.length_chunks[j] != chunk_id) {
            return Result<DecodedKeywordFile>(
                format_error("bm25 active chunk " + std::to_string(chunk_id) + " has no stored chunk length"));
        }
    }
    j = 0;
    // The same merge marks each length's chunk active or not; the total length sums active chunks
    // only.
    for (std::uint32_t i = 0; i < length_count; ++i) {
        const std::uint64_t chunk_id = decoded.length_chunks[i];
        while (j < decoded.active_chunks.size() && decoded.active_chunks[j] < chunk_id) ++j;
        const bool active = j < decoded.active_chunks.size() && decoded.active_chunks[j] == chunk_id;
        state.chunks_.set(chunk_id, State::ChunkState{length_values[i], active});
        if (active) state.total_length_ += length_values[i];
    }
    state.active_count_ = decoded.active_chunks.size();
    // Each posting's chunk is looked up in two bitmaps (with a length; active)
    // small enough to stay in cache; ids beyond them (only a hand-made file names
    // those) in the chunk states.
    const std::uint64_t bitmap_bits =
        length_count == 0 ? 0
                          : std::min<std::uint64_t>(decoded.length_chunks.back() + 1,
                                                    64 * static_cast<std::uint64_t>(length_count) + (1 << 20));
    // Bits span the largest length id plus one, capped at 64 * count + 2^20; lengths [2, 9] give
    // 10 bits, one word per bitmap.
    std::vector<std::uint64_t> with_length((bitmap_bits + 63) / 64, 0), active((bitmap_bits + 63) / 64, 0);
    for (std::uint64_t chunk_id : decoded.length_chunks) {
        if (chunk_id < bitmap_bits) with_length[chunk_id >> 6] |= std::uint64_t{1} << (chunk_id & 63);
    }
    for (std::uint64_t chunk_id : decoded.active_chunks) {
        if (chunk_id < bitmap_bits) active[chunk_id >> 6] |= std::uint64_t{1} << (chunk_id & 63);
    }
    auto missing = [&](const std::string& text, std::uint64_t chunk_id) {
        return Result<DecodedKeywordFile>(
            format_error("bm25 term '" + text + "' references missing chunk " + std::to_string(chunk_id)));
    };
    // Terms are checked in file order and the first missing chunk is final; the same pass counts
    // each term's postings on active chunks.
    for (const auto& [text, term] : terms) {
        const State::PostingList& postings = term->postings;
        const std::uint32_t* ids = postings.ids();
        std::size_t active_postings = 0;
        for (std::size_t k = 0; k < postings.narrow_size(); ++k) {
            const std::uint32_t chunk_id = ids[k];
            // Narrow ids inside the bitmaps are answered from them; other ids, and all wide
            // postings, are looked up in the chunk states set above.
            if (chunk_id < bitmap_bits) {
                if ((with_length[chunk_id >> 6] >> (chunk_id & 63) & 1) == 0) return missing(*text, chunk_id);
                active_postings += active[chunk_id >> 6] >> (chunk_id & 63) & 1;
                continue;
            }
            const auto chunk = state.chunks_.find(chunk_id);
            if (!chunk) return missing(*text, chunk_id);
            active_postings += chunk->active ? 1 : 0;
        }
        for (std::size_t k = postings.narrow_size(); k < postings.size(); ++k) {
            const std::uint64_t chunk_id = postings.at(k).chunk_id;
            const auto chunk = state.chunks_.find(chunk_id);
            if (!chunk) return missing(*text, chunk_id);
            active_postings += chunk->active ? 1 : 0;
        }
        term->active_count = active_postings;
    }
    return Result<DecodedKeywordFile>(std::move(decoded));
}

}  // namespace

// The direct pass runs first; its results, errors included, are final, and only when it declines
// is the ordered path run from the start of the same bytes.
Result<DecodedKeywordFile> decode_keyword_file(Bm25Config config, std::span<const std::uint8_t> bytes) {
    SpanSource source(bytes);
    if (auto direct = decode_direct(config, source)) return std::move(*direct);
    return decode_ordered(std::move(config), bytes);
}

// Only the direct pass over the compressed stream; nothing back means the caller must decompress
// and decode the whole payload for the exact outcome.
std::optional<Result<DecodedKeywordFile>> decode_keyword_file_zstd(Bm25Config config,
                                                                   std::span<const std::uint8_t> compressed,
                                                                   std::uint64_t expected_size) {
    ZstdWindow source(compressed, expected_size);
    return decode_direct(config, source);
}

// The decoded index alone; the active and length id lists are dropped.
Result<Bm25Index> bm25_from_payload(Bm25Config config, std::span<const std::uint8_t> bytes) {
    auto decoded = decode_keyword_file(std::move(config), bytes);
    if (!decoded) return std::move(decoded).error();
    return std::move(decoded.value().index);
}

}  // namespace tessarin
