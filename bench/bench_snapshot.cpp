// Where the time of a save and a load goes: N chunks (default 1,000,000) of d = 384,
// int8, texts of 50 words from a Zipf-like vocabulary, one metadata field per
// document. Times the whole save and load, then each payload's encoding and
// decoding on its own. Usage: bench_snapshot [N] [directory to keep], or
// bench_snapshot --load DIRECTORY to time (or profile) loading alone, or
// bench_snapshot --resave DIRECTORY OTHER to time (or profile) saving alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <zstd.h>

#include "bench/timing.h"
#include "core/format/chunk_file.h"
#include "core/index/exact_index.h"
#include "core/format/keyword_file.h"
#include "core/format/vector_file.h"
#include "core/model/record_store.h"
#include "core/snapshot/files.h"
#include "core/snapshot/load.h"
#include "core/snapshot/save.h"
#include "core/format/records_file.h"

using namespace tessarin;
using namespace bench;

namespace {

// Returns the number on the first line of /proc/self/status that starts with `field` (for example
// "VmRSS:"), which that file gives in kB; strtoull skips the spaces after the prefix and stops at
// the unit. If no line matches, or the file cannot be opened, the result is 0.
std::size_t resident_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return 0;
}

// User plus system time of the whole process, so work on several threads adds up. Seconds and
// microseconds are summed apart and then joined: 1 s 600000 µs user plus 0 s 500000 µs system
// gives 1 + 1.1 = 2.1 s.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Resets VmHWM to the current resident size (Linux 4.0 and later).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

// The mode depends on argv[1]. "--load" needs a directory after it, and "--resave" needs two. Any
// other first argument is read as the chunk count.
int main(int argc, char** argv) {
    if (argc > 2 && std::string_view(argv[1]) == "--load") {
        // Loads a saved directory a few times: for profiling the load alone.
        for (int round = 0; round < 3; ++round) {
            const double ms = time_ms([&] {
                // The load aborts on failure, so a failed load is never printed as a fast one.
                if (!load_index(argv[2])) std::abort();
            });
            std::printf("load %.0f ms\n", ms);
        }
        return 0;
    }
    if (argc > 3 && std::string_view(argv[1]) == "--resave") {
        // Loads a saved directory once and saves it into another a few times: for
        // profiling the save alone.
        const ExactVectorIndex index = load_index(argv[2]).value();
        for (int round = 0; round < 3; ++round) {
            // Each round saves into an emptied directory rather than over the files of the round
            // before.
            std::filesystem::remove_all(argv[3]);
            double cpu = cpu_seconds();
            const double ms = time_ms([&] {
                if (!save_to_dir_with_options(index, argv[3], {})) std::abort();
            });
            cpu = cpu_seconds() - cpu;
            std::printf("save %.0f ms (%.2f s CPU)\n", ms, cpu);
        }
        std::filesystem::remove_all(argv[3]);
        return 0;
    }
    // The directory is kept only when the caller names one; the default temporary one is removed
    // at the end.
    const bool keep = argc > 2;
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const std::string directory =
        argc > 2 ? argv[2] : (std::filesystem::temp_directory_path() / "tessarin-bench-snapshot").string();
    const std::size_t d = 384;
    // The fixed seed builds the same texts and embeddings on every run, so runs compare.
    std::mt19937_64 rng(1);
    std::normal_distribution<float> normal;
    std::vector<double> weights(30000);
    // Word i has weight 1/(i+1): w0 is drawn twice as often as w1 and three times as often as w2.
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
    std::discrete_distribution<std::size_t> word(weights.begin(), weights.end());

    ExactVectorIndex index = ExactVectorIndex::try_with_config({d, VectorMetric::Cosine,
                                                               VectorEncoding::I8ScalarQuantized}).value();
    std::vector<float> embedding(d);
    const double build_ms = time_ms([&] {
        for (std::size_t i = 0; i < n; ++i) {
            std::string text;
            // Each text is 50 space-separated tokens such as "w0 w17 w2".
            for (int w = 0; w < 50; ++w) {
                if (w) text += ' ';
                text += 'w';
                text += std::to_string(word(rng));
            }
            for (float& x : embedding) x = normal(rng);
            // The ids are "d0", "d1" and so on. The topic cycles through topic-0 to topic-99.
            Document document{"d" + std::to_string(i), "",
                              {{"topic", MetadataValue::string("topic-" + std::to_string(i % 100))}}};
            // Each document has exactly one chunk. The `embedding` buffer is refilled before every
            // call.
            if (!index.upsert_document(document, {ChunkInput{std::move(text), embedding, {}}})) std::abort();
        }
    });
    std::printf("N = %zu: build %.0f ms\n", n, build_ms);

    // Saves and loads again a few times: on a shared machine one run says little.
    // CPU seconds (both cores together) are steadier than wall time.
    for (int round = 0; round < 3; ++round) {
        std::filesystem::remove_all(directory);
        double save_cpu = cpu_seconds();
        const double again_save_ms = time_ms([&] {
            if (!save_to_dir_with_options(index, directory, {})) std::abort();
        });
        save_cpu = cpu_seconds() - save_cpu;
        double load_cpu = cpu_seconds();
        const double again_load_ms = time_ms([&] {
            if (!load_index(directory)) std::abort();
        });
        load_cpu = cpu_seconds() - load_cpu;
        std::printf("round %d: save %.0f ms (%.2f s CPU), load %.0f ms (%.2f s CPU)\n", round, again_save_ms, save_cpu,
                    again_load_ms, load_cpu);
    }

    std::filesystem::remove_all(directory);
    const std::size_t before_save = resident_kib("VmRSS:");
    // VmHWM is reset to the current size before each phase, so VmHWM minus the RSS taken just
    // before gives that phase's own peak.
    reset_peak();
    const double save_ms = time_ms([&] {
        if (!save_to_dir_with_options(index, directory, {})) std::abort();
    });
    const std::size_t save_peak = resident_kib("VmHWM:") - before_save;
    const std::size_t before_load = resident_kib("VmRSS:");
    reset_peak();
    // The loaded index stays alive until after its resident size is read, so load_resident
    // measures the index itself. It is then released before the payload timings.
    std::optional<ExactVectorIndex> loaded;
    const double load_ms = time_ms([&] {
        auto result = load_index(directory);
        if (!result) std::abort();
        loaded.emplace(std::move(result).value());
    });
    const std::size_t load_peak = resident_kib("VmHWM:") - before_load;
    const std::size_t load_resident = resident_kib("VmRSS:") - before_load;
    loaded.reset();
    // The last figure is peak over resident: a peak of 3000 MiB with 2000 MiB kept prints 1.50x.
    std::printf("save %.0f ms (peak +%zu MiB), load %.0f ms (index %zu MiB, peak %zu MiB, %.2fx)\n", save_ms,
                save_peak / 1024, load_ms, load_resident / 1024, load_peak / 1024,
                static_cast<double>(load_peak) / static_cast<double>(load_resident));

    std::vector<std::uint8_t> vectors, chunks, bm25;
    std::string records;
    // These encodings run on the in-memory index, not on the loaded copy. Their bytes are kept for
    // the size line and for the decode timings below.
    std::printf("  vectors payload   %7.0f ms\n", time_ms([&] { vectors = encode_vectors(index.retrieval().store); }));
    std::printf("  chunk payload     %7.0f ms\n", time_ms([&] { chunks = encode_chunks(index.corpus()).value(); }));
    std::printf("  records JSON      %7.0f ms\n", time_ms([&] { records = records_file_json(index.corpus()).value(); }));
    std::printf("  keyword payload   %7.0f ms\n", time_ms([&] { bm25 = bm25_payload(*index.retrieval().bm25).value(); }));
    std::printf("  sha256 of vectors %7.0f ms\n", time_ms([&] { (void)sha256_bytes(vectors); }));
    std::printf("  payload MiB: vectors %.0f, chunks %.0f, records %.0f, keyword %.0f\n", static_cast<double>(vectors.size()) / 1048576.0,
                static_cast<double>(chunks.size()) / 1048576.0, static_cast<double>(records.size()) / 1048576.0,
                static_cast<double>(bm25.size()) / 1048576.0);
    auto zstd_ms = [](const std::vector<std::uint8_t>& payload, int level) {
        // The output is sized by ZSTD_compressBound, so the buffer is large enough for any
        // compressed result. The lambda returns milliseconds and the compressed size in MiB.
        std::vector<std::uint8_t> out(ZSTD_compressBound(payload.size()));
        std::size_t size = 0;
        const double ms = time_ms([&] { size = ZSTD_compress(out.data(), out.size(), payload.data(), payload.size(), level); });
        return std::pair(ms, static_cast<double>(size) / 1048576.0);
    };
    // Only the chunk and keyword payloads are compressed, at levels 1 and 3.
    for (int level : {1, 3}) {
        const auto [c_ms, c_mib] = zstd_ms(chunks, level);
        const auto [k_ms, k_mib] = zstd_ms(bm25, level);
        std::printf("  zstd level %d: chunks %.0f ms (%.0f MiB), keyword %.0f ms (%.0f MiB)\n", level, c_ms, c_mib, k_ms,
                    k_mib);
    }
    // The decode timings work on the bytes encoded above, so no file is read here.
    std::printf("  decode chunks     %7.0f ms\n", time_ms([&] { (void)decode_chunks(chunks).value(); }));
    std::printf("  keyword from file %7.0f ms\n", time_ms([&] { (void)bm25_from_payload(Bm25Config{}, bm25).value(); }));
    std::printf("  records parse     %7.0f ms\n", time_ms([&] { (void)parse_persisted_record_state(records).value(); }));
    if (!keep) std::filesystem::remove_all(directory);
}
