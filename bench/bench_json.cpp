// Reading speed of record-batch-like JSON: an array of record batches, each a
// record and two chunks whose embeddings are arrays of 384 numbers, the shape the
// ingest path reads. Prints MB/s for the typed reader (element by element, and
// with its bulk float-array read) next to two baselines measured in the same run:
// simdjson's on-demand API walking the same text by hand with no checks beyond its
// own, and a plain byte scan.
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/model/record_store.h"

using namespace tessarin;

namespace {

// Writes the batch with the library's writer. It is an array of objects, each holding a record and
// a two-chunk array whose chunks carry key, text and a `dimension`-number embedding. The fixed
// seed gives the same text on every run.
std::string make_batch(std::size_t records, std::size_t dimension) {
    std::mt19937_64 rng(42);
    std::normal_distribution<float> normal;
    json::Writer writer;
    writer.begin_array();
    for (std::size_t r = 0; r < records; ++r) {
        writer.begin_object();
        writer.key("record");
        Record record;
        // Record ids are "doc-" plus the index, with two typed fields and content, so reading
        // exercises strings and integers as well as arrays.
        record.id = RecordId::from_trusted("doc-" + std::to_string(r));
        record.record_type = RecordType::from_trusted("Document");
        record.fields.emplace(FieldName::from_trusted("lang"), RecordValue::string("en"));
        record.fields.emplace(FieldName::from_trusted("year"), RecordValue::i64(2000 + static_cast<int>(r % 25)));
        record.content = "content of record " + std::to_string(r);
        write_json(writer, record);
        writer.key("chunks");
        writer.begin_array();
        for (int c = 0; c < 2; ++c) {
            writer.begin_object();
            writer.key("key");
            writer.string("ordinal-" + std::to_string(c));
            writer.key("text");
            writer.string("some chunk text about the record, a few words long");
            writer.key("embedding");
            writer.begin_array();
            // Embeddings as an application prints them: f32 values widened to double.
            for (std::size_t i = 0; i < dimension; ++i) writer.number(static_cast<double>(normal(rng)));
            writer.end_array();
            writer.end_object();
        }
        writer.end_array();
        writer.end_object();
    }
    writer.end_array();
    return std::move(writer).finish().value();
}

// Holds one parsed chunk, so both readers pay for owning its strings and floats.
struct Chunk {
    std::string key, text;
    std::vector<float> embedding;
};

// `Bulk` selects at compile time between `read_f32_array` and a loop that reads each number as f64
// and narrows it to float. The function returns the number of floats read, or 0 when parsing
// fails.
template <bool Bulk>
std::size_t read_batch(std::string_view text) {
    auto parsed = json::parse(text, [](json::Reader& reader) {
        std::size_t floats = 0;
        const json::Container batches = reader.begin_array();
        // One `key` view serves every nesting level. Each loop compares it right after its own
        // `next_member` sets it, so inner loops overwriting it does no harm.
        std::string_view key;
        while (reader.next_element(batches)) {
            const json::Container batch = reader.begin_object();
            while (reader.next_member(batch, key)) {
                if (key == "record") {
                    // The record is fully read and then dropped, so its parsing cost is part of
                    // the measurement.
                    Record record = read_record(reader);
                    (void)record;
                } else if (key == "chunks") {
                    const json::Container chunks = reader.begin_array();
                    while (reader.next_element(chunks)) {
                        Chunk chunk;
                        const json::Container object = reader.begin_object();
                        while (reader.next_member(object, key)) {
                            if (key == "embedding") {
                                if constexpr (Bulk) {
                                    reader.read_f32_array(chunk.embedding);
                                } else {
                                    const json::Container numbers = reader.begin_array();
                                    while (reader.next_element(numbers)) {
                                        chunk.embedding.push_back(static_cast<float>(reader.read_f64()));
                                    }
                                }
                            } else if (key == "key") {
                                chunk.key = reader.read_string();
                            } else if (key == "text") {
                                chunk.text = reader.read_string();
                            }
                        }
                        // Summing embedding sizes lets `main` check that every number was read.
                        floats += chunk.embedding.size();
                    }
                }
            }
        }
        return floats;
    });
    // A parse failure yields 0, which fails `main`'s comparison with the expected count.
    return parsed ? parsed.value() : 0;
}

// The same walk straight on simdjson: what the library itself costs.
std::size_t read_batch_simdjson(const std::string& text) {
    namespace od = simdjson::ondemand;
    // Copies the text into a buffer with the padding simdjson requires. The copy happens inside
    // the timed work.
    simdjson::padded_string padded(text);
    od::parser parser;
    od::document document;
    // Every simdjson error returns 0, so the total no longer matches the expected count and the
    // exit status reports it.
    if (parser.iterate(padded).get(document)) return 0;
    std::size_t floats = 0;
    od::array batches;
    if (document.get_array().get(batches)) return 0;
    for (auto batch_result : batches) {
        od::object batch;
        if (batch_result.get_object().get(batch)) return 0;
        for (auto member : batch) {
            std::string_view key;
            if (member.unescaped_key().get(key)) return 0;
            if (key == "record") {
                od::object record;
                if (member.value().get_object().get(record)) return 0;
                // Only the string members id, record_type and content are copied. The fields
                // object is left unread, so simdjson skips it.
                for (auto field : record) {
                    std::string_view name;
                    if (field.unescaped_key().get(name)) return 0;
                    std::string_view value;
                    if (name == "id" || name == "record_type" || name == "content") {
                        if (field.value().get_string().get(value)) return 0;
                        // Copies the string as the typed reader does, so both walks pay for owning
                        // it.
                        std::string copy(value);
                    }
                }
            } else if (key == "chunks") {
                od::array chunks;
                if (member.value().get_array().get(chunks)) return 0;
                for (auto chunk_result : chunks) {
                    Chunk chunk;
                    od::object chunk_object;
                    if (chunk_result.get_object().get(chunk_object)) return 0;
                    for (auto field : chunk_object) {
                        std::string_view name;
                        if (field.unescaped_key().get(name)) return 0;
                        if (name == "embedding") {
                            od::array numbers;
                            if (field.value().get_array().get(numbers)) return 0;
                            // Each number is read as a double and narrowed to float, as in the
                            // element-by-element typed path.
                            for (auto number : numbers) {
                                double value = 0;
                                if (number.get_double().get(value)) return 0;
                                chunk.embedding.push_back(static_cast<float>(value));
                            }
                        } else {
                            std::string_view value;
                            if (field.value().get_string().get(value)) return 0;
                            (name == "key" ? chunk.key : chunk.text) = std::string(value);
                        }
                    }
                    floats += chunk.embedding.size();
                }
            }
        }
    }
    return floats;
}

// Returns the fastest of `repeats` runs, which is the least disturbed by cache warm-up and
// scheduling.
template <typename F>
double best_seconds(int repeats, F&& work) {
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main() {
    const std::size_t records = 5000, dimension = 384;
    const std::string text = make_batch(records, dimension);
    const double megabytes = static_cast<double>(text.size()) / 1e6;
    // Two chunks of 384 numbers per record: 5,000 x 2 x 384 = 3,840,000 floats.
    const std::size_t expected = records * 2 * dimension;

    std::size_t generic = 0, bulk = 0, plain = 0, commas = 0;
    const double generic_seconds = best_seconds(5, [&] { generic = read_batch<false>(text); });
    const double bulk_seconds = best_seconds(5, [&] { bulk = read_batch<true>(text); });
    const double simdjson_seconds = best_seconds(5, [&] { plain = read_batch_simdjson(text); });
    const double scan_seconds = best_seconds(5, [&] {
        std::size_t count = 0;
        // The comma count is stored and printed so the scan loop's result is used.
        for (char c : text) count += c == ',';
        commas = count;
    });

    std::printf("batch JSON: %.1f MB, %zu records, %zu numbers, simdjson %s (%zu commas)\n", megabytes, records,
                expected, simdjson::get_active_implementation()->name().c_str(), commas);
    auto line = [&](const char* name, double seconds) {
        // The second column is speed relative to simdjson by hand: 2.0 means twice as fast.
        std::printf("%-34s %8.1f MB/s  %5.2fx simdjson by hand\n", name, megabytes / seconds,
                    simdjson_seconds / seconds);
    };
    line("typed reader, element by element", generic_seconds);
    line("typed reader, read_f32_array", bulk_seconds);
    line("simdjson on-demand by hand", simdjson_seconds);
    line("byte scan", scan_seconds);
    // Exits with 1 if any reader's float count differs from the expected one.
    return generic == expected && bulk == expected && plain == expected ? 0 : 1;
}
