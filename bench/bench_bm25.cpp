// Tokenizer throughput (ASCII English and mixed Unicode) against a byte-scan
// baseline, BM25 indexing of N chunks (default 100,000) of about 100
// Zipf-distributed words, and query latency for 1-, 3- and 8-term queries with
// limit 10: of mid-frequency words, of the peer comparison's mix (half by corpus
// frequency, half uniform over the vocabulary), and right after a change (one
// chunk added before each query, so nothing derived from the old statistics holds).
// Then the index's memory: heap bytes in use (malloc's count) and resident bytes,
// per chunk and per posting, right after indexing and once every term has been
// searched (which builds every term's cached impacts).
//   bench_bm25 [N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>
#include <cstdlib>
#include <malloc.h>
#include <unistd.h>

#include "core/keyword/bm25.h"

using namespace tessarin;
using Clock = std::chrono::steady_clock;

namespace {

// Measures elapsed time on the steady clock, which never goes backwards, so a system clock
// adjustment during a run cannot produce a negative or inflated duration.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds `size` random words of one to four syllables each. Draws can repeat a word, so the
// vocabulary may hold fewer distinct words than `size`. With `unicode`, about one word in three
// gets one multi-byte UTF-8 sequence from `accents` appended.
std::vector<std::string> vocabulary(std::size_t size, bool unicode, std::mt19937_64& rng) {
    static const char* syllables[] = {"ka", "to", "ri", "me", "su", "la", "no", "pe", "di", "vo"};
    static const char* accents[] = {"\xC3\xA9", "\xC3\xB6", "\xC3\xA7", "\xCE\xB1", "\xD0\xB4", "\xE4\xB8\xAD"};
    std::vector<std::string> words;
    for (std::size_t i = 0; i < size; ++i) {
        std::string word;
        for (std::size_t s = 0, n = 1 + rng() % 4; s < n; ++s) word += syllables[rng() % 10];
        if (unicode && rng() % 3 == 0) word += accents[rng() % 6];
        // About one word in ten starts uppercase. Every syllable begins with a lowercase ASCII
        // letter, so subtracting 'a' and adding 'A' always gives an uppercase letter.
        if (rng() % 10 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        words.push_back(word);
    }
    return words;
}

// Each draw is a uniform value in [0, total), located in `cumulative` by binary search, so word i
// is chosen in proportion to the gap that ends at entry i. For example, with cumulative {1, 1.5,
// 1.83}, a draw of 1.2 picks index 1.
std::string zipf_text(const std::vector<std::string>& words, const std::vector<double>& cumulative, std::size_t count,
                      std::mt19937_64& rng) {
    std::uniform_real_distribution<double> uniform(0.0, cumulative.back());
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        const auto at = std::lower_bound(cumulative.begin(), cumulative.end(), uniform(rng)) - cumulative.begin();
        text += words[static_cast<std::size_t>(at)];
        // Word i = 11 is followed by ". " and word i = 4 by ", ". At i = 59, both tests hold, and
        // the period wins because it is tested first.
        text += i % 12 == 11 ? ". " : (i % 5 == 4 ? ", " : " ");
    }
    return text;
}

// Bytes the program has allocated and not freed.
double heap_bytes() { return static_cast<double>(mallinfo2().uordblks); }

// Takes the second field of /proc/self/statm (resident pages) and multiplies it by the system page
// size. If the file cannot be opened or parsed, the result is 0.
double resident_bytes() {
    unsigned long long size = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%llu %llu", &size, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// `times` is taken by value, so sorting does not reorder the caller's vector. With 200 samples,
// the median is element 100 and p90 is element 180; with 100 samples, they are elements 50 and 90.
void report(const char* what, std::size_t terms, std::vector<double> times, std::size_t hits) {
    std::sort(times.begin(), times.end());
    std::printf("query %zu term(s), limit 10, %s: median %.3f ms, p90 %.3f ms (%zu hits)\n", terms, what,
                times[times.size() / 2], times[times.size() * 9 / 10], hits);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t chunk_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
    std::mt19937_64 rng(7);
    std::vector<double> cumulative;
    const std::size_t vocabulary_size = 50000;
    double sum = 0;
    // Entry r-1 holds the harmonic sum 1 + 1/2 + ... + 1/r, so rank 1 is the most likely word and
    // the last entry is about 11.4.
    for (std::size_t r = 1; r <= vocabulary_size; ++r) cumulative.push_back(sum += 1.0 / static_cast<double>(r));

    // Both passes draw from the same `rng` stream, so the ASCII and Unicode vocabularies and texts
    // differ.
    for (bool unicode : {false, true}) {
        const auto words = vocabulary(vocabulary_size, unicode, rng);
        const std::string text = zipf_text(words, cumulative, 2'000'000, rng);
        std::size_t tokens = 0;
        double best = 1e9;
        // Keeping the fastest of three runs limits the effect of cache warm-up and scheduling
        // noise on the throughput figure.
        for (int repeat = 0; repeat < 3; ++repeat) {
            const auto start = Clock::now();
            tokens = tokenize(text, {}).size();
            best = std::min(best, seconds_since(start));
        }
        auto start = Clock::now();
        // A single counting pass over every byte gives the floor that any tokenizer reading the
        // whole text must pay.
        std::size_t spaces = static_cast<std::size_t>(std::count(text.begin(), text.end(), ' '));
        const double scan = seconds_since(start);
        std::printf("tokenize %-7s: %7.1f MB/s (%zu tokens; byte-scan baseline %.0f MB/s, %zu spaces)\n",
                    unicode ? "unicode" : "ascii", static_cast<double>(text.size()) / 1e6 / best, tokens,
                    static_cast<double>(text.size()) / 1e6 / scan, spaces);
    }

    // `rng` has advanced past both tokenizer passes, so this ASCII vocabulary is not the one used
    // above.
    const auto words = vocabulary(vocabulary_size, false, rng);
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < chunk_count; ++i) chunks.push_back(zipf_text(words, cumulative, 100, rng));
    // Counted outside the index: the distinct tokens of each chunk, found by sorting and removing
    // duplicates, give the divisor for the per-posting memory figure.
    std::size_t postings = 0;  // distinct terms per chunk, summed
    for (const auto& chunk : chunks) {
        auto tokens = tokenize(chunk, {});
        std::sort(tokens.begin(), tokens.end());
        postings += static_cast<std::size_t>(std::unique(tokens.begin(), tokens.end()) - tokens.begin());
    }
    // Baselines are taken after the chunk texts exist and the token vectors are freed, so later
    // differences count what indexing added.
    const double heap_before = heap_bytes(), resident_before = resident_bytes();
    Bm25Index index;
    auto start = Clock::now();
    for (std::size_t i = 0; i < chunks.size(); ++i) index.add_chunk(i, chunks[i], true);
    const double build = seconds_since(start);
    std::printf("index %zu chunks x 100 words: %.2f s (%.0f chunks/s), %zu terms\n", chunks.size(), build,
                static_cast<double>(chunks.size()) / build, index.term_count());

    auto report_memory = [&](const char* when) {
        const double heap = heap_bytes() - heap_before, resident = resident_bytes() - resident_before;
        const double n = static_cast<double>(chunks.size());
        std::printf("memory %s: heap %.0f B/chunk (%.1f B/posting), resident %.0f B/chunk; %.1f postings/chunk\n",
                    when, heap / n, heap / static_cast<double>(postings), resident / n,
                    static_cast<double>(postings) / n);
    };
    report_memory("after indexing");

    // Overwrites the outer `start` captured by reference. The lambda returns the number of hits
    // and appends the latency in milliseconds.
    auto time_query = [&](const std::string& query, std::vector<double>& times) {
        start = Clock::now();
        const std::size_t found = index.search_with_limit(query, true, 10, nullptr).size();
        times.push_back(seconds_since(start) * 1e3);
        return found;
    };
    std::uniform_real_distribution<double> uniform(0.0, cumulative.back());
    // Draws a query word with the same frequency table that generated the chunks.
    auto by_frequency = [&] {
        return words[static_cast<std::size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), uniform(rng)) -
                                              cumulative.begin())];
    };
    // The vocabulary index equals rank minus one, so `rng() % 200` draws from the 200 most
    // frequent words.
    for (std::size_t terms : {1, 3, 8}) {
        std::vector<double> times;
        std::size_t hits = 0;
        for (int q = 0; q < 200; ++q) {
            std::string query;
            // Mid-frequency words: ranks 1..200, as typical queries mix common and rarer words.
            for (std::size_t t = 0; t < terms; ++t) query += words[rng() % 200] + " ";
            hits += time_query(query, times);
        }
        report("ranks 1-200", terms, times, hits);
    }
    for (std::size_t terms : {1, 3, 8}) {
        std::vector<double> times;
        std::size_t hits = 0;
        for (int q = 0; q < 200; ++q) {
            std::string query;
            // The choice depends on `q`, not on `t`: even-numbered queries use only
            // frequency-weighted words, and odd ones use only uniform words.
            for (std::size_t t = 0; t < terms; ++t) query += (q % 2 == 0 ? by_frequency() : words[rng() % words.size()]) + " ";
            hits += time_query(query, times);
        }
        report("peer mix", terms, times, hits);
    }
    // New ids continue after the last indexed one, so added chunks never reuse an indexed id.
    std::uint64_t next_id = chunks.size();
    for (std::size_t terms : {1, 3, 8}) {
        std::vector<double> times;
        std::size_t hits = 0;
        for (int q = 0; q < 100; ++q) {
            // Re-adds the text of a random existing chunk under a fresh id, which changes the
            // corpus statistics before every query.
            index.add_chunk(next_id++, chunks[rng() % chunks.size()], true);
            std::string query;
            for (std::size_t t = 0; t < terms; ++t) query += words[rng() % 200] + " ";
            hits += time_query(query, times);
        }
        report("after a change", terms, times, hits);
    }
    // The chunks added above are few; every term's impacts are built for the final statistics.
    for (const auto& word : words) index.search_with_limit(word, true, 10, nullptr);
    report_memory("with every term searched");
    return 0;
}
