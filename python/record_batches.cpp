/*
 * Reads record batch JSON into `RecordBatch` values for the retrieval builder.
 * `read_record_batches` hands the text to `json::parse`, which runs a `BatchReader` over the
 * top-level array. Each batch, and each chunk batch inside its `chunks`, is read either as an
 * object of named members or as a positional array. Problems are recorded on the shared
 * `json::Reader` through `fail`, `fail_at` and `missing_field` rather than thrown, and the parse
 * result carries the reader's error. One reader instance also carries the last embedding length
 * from chunk to chunk as a reserve hint.
 */
#include "python/record_batches.h"

#include <cstddef>  // std::size_t
#include <string>   // std::string, std::to_string

namespace tessarin::python {
namespace {

// Names a JSON type for error messages; the fallback after the switch covers a value outside the
// listed kinds.
std::string_view type_name(json::Reader::Type type) {
    switch (type) {
        case json::Reader::Type::Null: return "null";
        case json::Reader::Type::Bool: return "boolean";
        case json::Reader::Type::Number: return "number";
        case json::Reader::Type::String: return "string";
        case json::Reader::Type::Array: return "array";
        case json::Reader::Type::Object: return "object";
    }
    return "value";
}

/// @brief Reads the batch array. Each batch and chunk batch is an object of named
/// members (others ignored, repeats refused) or an array of its members in order.
class BatchReader {
public:
    explicit BatchReader(json::Reader& reader) : reader_(reader) {}

    std::vector<RecordBatch> read_batches() {
        std::vector<RecordBatch> batches;
        const json::Container array = reader_.begin_array();
        while (reader_.next_element(array)) batches.push_back(read_record_batch());
        return batches;
    }

private:
    /// False (with the error recorded) unless the value in front is an object or array.
    bool object_or_array(const char* what) {
        // Only a peek: the value stays in front for the object or array reading that follows.
        const json::Reader::Type type = reader_.peek();
        if (type == json::Reader::Type::Object || type == json::Reader::Type::Array) return true;
        reader_.fail("invalid type: " + std::string(type_name(type)) + ", expected " + what + " object or array");
        return false;
    }

    /// The array form: `read(i)` for each element below `most`; any other count is
    /// refused, at the opening bracket, once the whole array has been read.
    template <typename Read>
    void read_elements(std::size_t fewest, std::size_t most, const char* expected, Read&& read) {
        // The mark is taken before the bracket is consumed, so a length error points at the
        // opening bracket and not at the element where counting stopped.
        const json::Mark start = reader_.mark();
        const json::Container array = reader_.begin_array();
        std::size_t count = 0;
        while (reader_.next_element(array)) {
            // Elements past `most` are skipped, not read, so counting goes on. For example, a
            // chunk batch of 5 elements reads 4, skips 1, and is refused as "invalid length 5".
            if (count < most) {
                read(count);
            } else {
                reader_.skip_value();
            }
            ++count;
        }
        // The length is judged only while the reader is still ok, so an earlier problem inside an
        // element stays the one reported.
        if (reader_.ok() && (count < fewest || count > most)) {
            reader_.fail_at(start, "invalid length " + std::to_string(count) + ", expected " + expected);
        }
    }

    RecordBatch read_record_batch() {
        RecordBatch batch;
        // On the wrong type the batch comes back empty, with the error already recorded on the
        // reader.
        if (!object_or_array("a record batch")) return batch;
        if (reader_.peek() == json::Reader::Type::Array) {
            // In array form all three members are required, in order: record, projected metadata,
            // chunks.
            read_elements(3, 3, "a record batch array of 3 elements", [&](std::size_t i) {
                if (i == 0) batch.record = read_record(reader_);
                if (i == 1) batch.projected_metadata = read_metadata_map(reader_);
                if (i == 2) read_chunk_batches(batch.chunks);
            });
            return batch;
        }
        json::MemberSet seen;
        const json::Container object = reader_.begin_object();
        std::string_view key;
        while (reader_.next_member(object, key)) {
            if (key == "record") {
                // `see` checks the slot index for this key, so a repeated member is not read a
                // second time.
                if (seen.see(reader_, 0, key)) batch.record = read_record(reader_);
            } else if (key == "projected_metadata") {
                if (seen.see(reader_, 1, key)) batch.projected_metadata = read_metadata_map(reader_);
            } else if (key == "chunks") {
                if (seen.see(reader_, 2, key)) read_chunk_batches(batch.chunks);
            }
        }
        // The projected metadata may be left out of the object form, though the array form needs
        // its slot.
        if (!seen.has(0)) reader_.missing_field(object, "record");
        if (!seen.has(2)) reader_.missing_field(object, "chunks");
        return batch;
    }

    void read_chunk_batches(std::vector<RecordChunkInput>& chunks) {
        const json::Container array = reader_.begin_array();
        while (reader_.next_element(array)) chunks.push_back(read_chunk_batch());
    }

    RecordChunkInput read_chunk_batch() {
        RecordChunkInput chunk;
        if (!object_or_array("a chunk batch")) return chunk;
        if (reader_.peek() == json::Reader::Type::Array) {
            // The fourth element, the chunk metadata, is optional in array form.
            read_elements(3, 4, "a chunk batch array of 3 or 4 elements", [&](std::size_t i) {
                if (i == 0) chunk.key = ChunkKey::from_trusted(reader_.read_string());
                if (i == 1) chunk.text = reader_.read_string();
                if (i == 2) read_embedding(chunk.embedding);
                if (i == 3) chunk.metadata = read_metadata_map(reader_);
            });
            return chunk;
        }
        json::MemberSet seen;
        const json::Container object = reader_.begin_object();
        std::string_view key;
        while (reader_.next_member(object, key)) {
            if (key == "key") {
                if (seen.see(reader_, 0, key)) chunk.key = ChunkKey::from_trusted(reader_.read_string());
            } else if (key == "text") {
                if (seen.see(reader_, 1, key)) chunk.text = reader_.read_string();
            } else if (key == "embedding") {
                if (seen.see(reader_, 2, key)) read_embedding(chunk.embedding);
            } else if (key == "metadata") {
                if (seen.see(reader_, 3, key)) chunk.metadata = read_metadata_map(reader_);
            }
        }
        // Metadata is the one chunk member the object form may omit.
        if (!seen.has(0)) reader_.missing_field(object, "key");
        if (!seen.has(1)) reader_.missing_field(object, "text");
        if (!seen.has(2)) reader_.missing_field(object, "embedding");
        return chunk;
    }

    // Every embedding of a batch is read here and nowhere else: each JSON number as
    // a double rounded to the nearest f32.
    void read_embedding(std::vector<float>& out) {
        // Embeddings of one text almost always share their length: reserve it once.
        out.reserve(embedding_length_hint_);
        reader_.read_f32_array(out);
        // The hint becomes the length just read, so the next embedding reserves that much in one
        // step.
        embedding_length_hint_ = out.size();
    }

    json::Reader& reader_;
    std::size_t embedding_length_hint_ = 0;
};

}  // namespace

Result<std::vector<RecordBatch>, json::Error> read_record_batches(std::string_view text) {
    return json::parse(text, [](json::Reader& reader) { return BatchReader(reader).read_batches(); });
}

}  // namespace tessarin::python
