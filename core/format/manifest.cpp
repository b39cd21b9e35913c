/*
 * Writes, reads and checks `manifest.json`. `manifest_json` emits members in a fixed order through
 * `json::Writer`. `parse_manifest` runs `read_manifest` inside `json::parse`: each key is matched
 * against `member_keys`, recorded in a `MemberSet` so that a repeat is refused, and read by
 * `read_member`. Required members are checked only after the object closes. The enum readers
 * report an unknown spelling to the reader and return a placeholder value. Parsing never
 * validates; `validate` and `data_directory` are separate calls made on the parsed struct.
 */
#include "core/format/manifest.h"

#include <array>             // std::array
#include <initializer_list>  // std::initializer_list
#include <utility>           // std::move

#include "core/format/layout.h"

namespace tessarin {

// Anything other than `Zstd` is spelled "none".
std::string_view file_compression_name(FileCompression compression) noexcept {
    return compression == FileCompression::Zstd ? "zstd" : "none";
}

// The parameter is unnamed because `Sha256` is the only enumerator.
std::string_view checksum_algorithm_name(ChecksumAlgorithm) noexcept { return "sha256"; }

std::string_view default_corpus_id() noexcept { return "default"; }

// Only ASCII letters, digits and '-' pass, so "run-7" is accepted while "..", "a/b", "a.b" and any
// non-ASCII byte are refused. Without a '.' or a separator, a joined id stays inside `.snapshots`.
bool is_safe_snapshot_id(std::string_view id) noexcept {
    if (id.empty()) return false;
    for (const char c : id) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-') return false;
    }
    return true;
}

namespace {

errors::InvalidFormat invalid(std::string message) { return errors::InvalidFormat{std::move(message)}; }

// Needs exactly 64 characters from 0-9 and a-f. An uppercase "A" or a 63-character digest fails.
bool is_lowercase_hex_digest(std::string_view digest) noexcept {
    if (digest.size() != 64) return false;
    for (const char c : digest) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Validation

Status PersistedChecksums::validate(bool has_bm25, bool has_records) const {
    // A null `digest` means the manifest holds no checksum for that file. `required` says whether
    // that absence is an error.
    struct File {
        std::string_view name;
        const std::string* digest;
        bool required;
    };
    // Vectors, chunks and tombstones are always required. Records and bm25 are required only when
    // the matching flag says the file exists. The three required members are plain strings, never
    // null, so an empty one fails the hex check rather than the missing check.
    const std::array<File, 5> files = {{
        {layout::vectors_file, &vectors, true},
        {layout::chunks_file, &chunks, true},
        {layout::records_file, records ? &*records : nullptr, has_records},
        {layout::bm25_file, bm25 ? &*bm25 : nullptr, has_bm25},
        {layout::tombstones_file, &tombstones, true},
    }};
    // The table order decides which failure is reported first, because the loop returns on the
    // first one.
    for (const File& file : files) {
        if (file.digest == nullptr) {
            if (file.required) return invalid("manifest is missing checksum for " + std::string(file.name));
            continue;
        }
        if (!is_lowercase_hex_digest(*file.digest)) {
            return invalid("manifest checksum for " + std::string(file.name) + " must be 64 lowercase hex characters");
        }
    }
    // These checks run after the loop, so a malformed bm25 digest with `has_bm25` false is
    // reported as malformed, not as unexpected.
    if (bm25 && !has_bm25) return invalid("manifest cannot include a bm25 checksum when has_bm25 is false");
    if (records && !has_records) return invalid("manifest cannot include a records checksum when has_records is false");
    return {};
}

// Returns on the first failure in this order: version, snapshot id, creator, keyword file claims,
// record file claims, then checksums.
Status PersistedManifest::validate() const {
    const std::string version = std::to_string(format_version);
    // Only versions 1 to 4 are accepted. For example, 0 and 5 both give "unsupported format
    // version".
    if (format_version < 1 || format_version > 4) return invalid("unsupported format version " + version);
    // Version 1 is the legacy layout and must not name a snapshot. Every later version must name
    // one that passes `is_safe_snapshot_id`.
    if (format_version == 1) {
        if (snapshot_id) return invalid("legacy format must not reference a snapshot generation");
    } else if (!snapshot_id || !is_safe_snapshot_id(*snapshot_id)) {
        return invalid("format version " + version + " requires a safe snapshot_id");
    }
    if (created_with != "tessarin") return invalid("unsupported index creator '" + created_with + "'");
    // With no keyword file, its size, uncompressed size and compression must all keep their
    // defaults. A manifest with `has_bm25` false and `bm25_bytes` 10 is refused.
    if (!has_bm25) {
        if (bm25_bytes != 0) return invalid("manifest cannot report bm25 bytes when has_bm25 is false");
        if (bm25_uncompressed_bytes != 0) {
            return invalid("manifest cannot report bm25 uncompressed bytes when has_bm25 is false");
        }
        if (bm25_compression != FileCompression::None) {
            return invalid("manifest cannot report bm25 compression when has_bm25 is false");
        }
    }
    if (!has_records &&
        (records_bytes != 0 || records_uncompressed_bytes != 0 || records_compression != FileCompression::None)) {
        return invalid("manifest cannot report record payload data when has_records is false");
    }
    // Checksums are required from version 3 and refused before it. Version 2 with checksums fails,
    // and version 3 without them fails.
    if (!checksums) {
        if (format_version >= 3) return invalid("format version " + version + " requires checksums");
        return {};
    }
    if (format_version <= 2) return invalid("checksums require format version 3 or newer");
    return checksums->validate(has_bm25, has_records);
}

// Checks the id's safety itself instead of relying on `validate`, so the returned path cannot
// leave `.snapshots` even for an unvalidated manifest.
Result<std::filesystem::path> PersistedManifest::data_directory(const std::filesystem::path& index_dir) const {
    if (!snapshot_id) return index_dir;
    if (!is_safe_snapshot_id(*snapshot_id)) return invalid("snapshot_id contains unsafe path characters");
    return index_dir / layout::snapshots_directory / *snapshot_id;
}

// ---------------------------------------------------------------------------------
// Writing

std::string manifest_json(const PersistedManifest& m) {
    // The 2 is the indentation step, which gives the two-space member layout the header describes.
    json::Writer writer(2);
    auto text = [&](std::string_view key, std::string_view value) {
        writer.key(key);
        writer.string(value);
    };
    auto number = [&](std::string_view key, std::uint64_t value) {
        writer.key(key);
        writer.unsigned_integer(value);
    };
    auto flag = [&](std::string_view key, bool value) {
        writer.key(key);
        writer.boolean(value);
    };
    // The order below is the persisted order. `snapshot_id` is written only when present, and
    // `checksums` only when present, with its `records` and `bm25` digests each written only when
    // present.
    writer.begin_object();
    number("format_version", m.format_version);
    if (m.snapshot_id) text("snapshot_id", *m.snapshot_id);
    text("created_with", m.created_with);
    text("corpus_id", m.corpus_id);
    number("generation", m.generation);
    number("dimension", m.dimension);
    text("metric", vector_metric_name(m.metric));
    number("vector_count", m.vector_count);
    number("active_chunk_count", m.active_chunk_count);
    text("retrieval_mode", retrieval_mode_name(m.retrieval_mode));
    flag("has_bm25", m.has_bm25);
    flag("has_records", m.has_records);
    text("vector_encoding", vector_encoding_name(m.vector_encoding));
    number("vector_bytes", m.vector_bytes);
    number("chunk_bytes", m.chunk_bytes);
    number("chunk_uncompressed_bytes", m.chunk_uncompressed_bytes);
    text("chunk_compression", file_compression_name(m.chunk_compression));
    number("records_bytes", m.records_bytes);
    number("records_uncompressed_bytes", m.records_uncompressed_bytes);
    text("records_compression", file_compression_name(m.records_compression));
    number("bm25_bytes", m.bm25_bytes);
    number("bm25_uncompressed_bytes", m.bm25_uncompressed_bytes);
    text("bm25_compression", file_compression_name(m.bm25_compression));
    number("tombstone_bytes", m.tombstone_bytes);
    if (m.checksums) {
        const PersistedChecksums& c = *m.checksums;
        writer.key("checksums");
        writer.begin_object();
        text("algorithm", checksum_algorithm_name(c.algorithm));
        text("vectors", c.vectors);
        text("chunks", c.chunks);
        if (c.records) text("records", *c.records);
        if (c.bm25) text("bm25", *c.bm25);
        text("tombstones", c.tombstones);
        writer.end_object();
    }
    text("normalization", m.normalization);
    writer.end_object();
    // Only non-finite doubles make the writer fail, and a manifest has none.
    return std::move(writer).finish().value();
}

// ---------------------------------------------------------------------------------
// Reading

namespace {

// These lists are passed to `unknown_variant` so that its error can name the accepted spellings.
const std::initializer_list<std::string_view> metric_names = {"DotProduct", "Cosine"};
const std::initializer_list<std::string_view> retrieval_mode_names = {"Semantic", "Hybrid"};
const std::initializer_list<std::string_view> encoding_names = {"F32", "F16", "BF16", "I8ScalarQuantized",
                                                                "BinaryQuantized"};
const std::initializer_list<std::string_view> compression_names = {"none", "zstd"};
const std::initializer_list<std::string_view> algorithm_names = {"sha256"};

// Each enum reader follows the same pattern. If the string read failed, it returns a default at
// once. Otherwise it maps the name, or reports it to the reader and returns the default as a
// placeholder for the member.
VectorMetric read_metric(json::Reader& reader) {
    const std::string_view name = reader.read_string_view();
    if (!reader.ok()) return VectorMetric::Cosine;
    if (const auto metric = parse_vector_metric(name)) return *metric;
    reader.unknown_variant(name, metric_names);
    return VectorMetric::Cosine;
}

VectorEncoding read_encoding(json::Reader& reader) {
    const std::string_view name = reader.read_string_view();
    if (!reader.ok()) return VectorEncoding::F32;
    if (const auto encoding = parse_vector_encoding(name)) return *encoding;
    reader.unknown_variant(name, encoding_names);
    return VectorEncoding::F32;
}

// The two modes are matched inline here rather than through a parse helper.
RetrievalMode read_retrieval_mode(json::Reader& reader) {
    const std::string_view name = reader.read_string_view();
    if (!reader.ok()) return RetrievalMode::Hybrid;
    if (name == "Semantic") return RetrievalMode::Semantic;
    if (name == "Hybrid") return RetrievalMode::Hybrid;
    reader.unknown_variant(name, retrieval_mode_names);
    return RetrievalMode::Hybrid;
}

FileCompression read_compression(json::Reader& reader) {
    const std::string_view name = reader.read_string_view();
    if (!reader.ok()) return FileCompression::None;
    if (name == "none") return FileCompression::None;
    if (name == "zstd") return FileCompression::Zstd;
    reader.unknown_variant(name, compression_names);
    return FileCompression::None;
}

// Always returns `Sha256`. A readable name other than "sha256" is only reported to the reader.
ChecksumAlgorithm read_algorithm(json::Reader& reader) {
    const std::string_view name = reader.read_string_view();
    if (reader.ok() && name != "sha256") reader.unknown_variant(name, algorithm_names);
    return ChecksumAlgorithm::Sha256;
}

// Optional members may also be written as null, which reads as absent.
std::optional<std::string> read_optional_string(json::Reader& reader) {
    // Only a JSON null is handled here. Any other token goes to `read_string`, which deals with a
    // value of the wrong type.
    if (reader.peek() == json::Reader::Type::Null) {
        reader.read_null();
        return std::nullopt;
    }
    return reader.read_string();
}

// The `seen` slots 0 to 5 belong to this nested object alone, separate from the manifest's own
// set. Keys that match none of the branches are not read here.
PersistedChecksums read_checksums(json::Reader& reader) {
    PersistedChecksums checksums;
    json::MemberSet seen;
    const json::Container object = reader.begin_object();
    std::string_view key;
    while (reader.next_member(object, key)) {
        if (key == "algorithm") {
            if (seen.see(reader, 0, key)) checksums.algorithm = read_algorithm(reader);
        } else if (key == "vectors") {
            if (seen.see(reader, 1, key)) checksums.vectors = reader.read_string();
        } else if (key == "chunks") {
            if (seen.see(reader, 2, key)) checksums.chunks = reader.read_string();
        } else if (key == "records") {
            if (seen.see(reader, 3, key)) checksums.records = read_optional_string(reader);
        } else if (key == "bm25") {
            if (seen.see(reader, 4, key)) checksums.bm25 = read_optional_string(reader);
        } else if (key == "tombstones") {
            if (seen.see(reader, 5, key)) checksums.tombstones = reader.read_string();
        }
    }
    // Checked after the loop so that members may come in any order. `records` and `bm25` may be
    // missing and then stay absent.
    if (!seen.has(0)) reader.missing_field(object, "algorithm");
    if (!seen.has(1)) reader.missing_field(object, "vectors");
    if (!seen.has(2)) reader.missing_field(object, "chunks");
    if (!seen.has(5)) reader.missing_field(object, "tombstones");
    return checksums;
}

// Member numbers follow the writer's order; required ones are checked after the
// object is read, so a member may appear anywhere.
enum Member : unsigned {
    FormatVersion, SnapshotId, CreatedWith, CorpusIdMember, Generation, Dimension, Metric, VectorCount,
    ActiveChunkCount, RetrievalModeMember, HasBm25, HasRecords, VectorEncodingMember, VectorBytes, ChunkBytes,
    ChunkUncompressedBytes, ChunkCompression, RecordsBytes, RecordsUncompressedBytes, RecordsCompression, Bm25Bytes,
    Bm25UncompressedBytes, Bm25Compression, TombstoneBytes, Checksums, Normalization, MemberCount
};

// Indexed by `Member`, so this array must list its keys in the enum's order. A shift would read
// each value into the wrong field.
constexpr std::array<std::string_view, MemberCount> member_keys = {
    "format_version", "snapshot_id", "created_with", "corpus_id", "generation", "dimension", "metric",
    "vector_count", "active_chunk_count", "retrieval_mode", "has_bm25", "has_records", "vector_encoding",
    "vector_bytes", "chunk_bytes", "chunk_uncompressed_bytes", "chunk_compression", "records_bytes",
    "records_uncompressed_bytes", "records_compression", "bm25_bytes", "bm25_uncompressed_bytes",
    "bm25_compression", "tombstone_bytes", "checksums", "normalization",
};

// 13 of the 26 members are required. The rest keep the struct's defaults when missing. For
// example, a manifest without `has_records` reads as false, and one without `snapshot_id` reads as
// legacy.
constexpr std::array<Member, 13> required_members = {
    FormatVersion, CreatedWith,          Dimension,  Metric,     VectorCount, ActiveChunkCount, HasBm25,
    VectorEncodingMember, VectorBytes, ChunkBytes, Bm25Bytes, TombstoneBytes, Normalization,
};

// Each case stores the value in its field. `MemberCount` is listed only so that the switch covers
// every enumerator; `read_manifest` never passes it.
void read_member(json::Reader& reader, Member member, PersistedManifest& m) {
    switch (member) {
        case FormatVersion: m.format_version = reader.read_u32(); break;
        case SnapshotId: m.snapshot_id = read_optional_string(reader); break;
        case CreatedWith: m.created_with = reader.read_string(); break;
        case CorpusIdMember: m.corpus_id = reader.read_string(); break;
        case Generation: m.generation = reader.read_u64(); break;
        case Dimension: m.dimension = reader.read_u64(); break;
        case Metric: m.metric = read_metric(reader); break;
        case VectorCount: m.vector_count = reader.read_u64(); break;
        case ActiveChunkCount: m.active_chunk_count = reader.read_u64(); break;
        case RetrievalModeMember: m.retrieval_mode = read_retrieval_mode(reader); break;
        case HasBm25: m.has_bm25 = reader.read_bool(); break;
        case HasRecords: m.has_records = reader.read_bool(); break;
        case VectorEncodingMember: m.vector_encoding = read_encoding(reader); break;
        case VectorBytes: m.vector_bytes = reader.read_u64(); break;
        case ChunkBytes: m.chunk_bytes = reader.read_u64(); break;
        case ChunkUncompressedBytes: m.chunk_uncompressed_bytes = reader.read_u64(); break;
        case ChunkCompression: m.chunk_compression = read_compression(reader); break;
        case RecordsBytes: m.records_bytes = reader.read_u64(); break;
        case RecordsUncompressedBytes: m.records_uncompressed_bytes = reader.read_u64(); break;
        case RecordsCompression: m.records_compression = read_compression(reader); break;
        case Bm25Bytes: m.bm25_bytes = reader.read_u64(); break;
        case Bm25UncompressedBytes: m.bm25_uncompressed_bytes = reader.read_u64(); break;
        case Bm25Compression: m.bm25_compression = read_compression(reader); break;
        case TombstoneBytes: m.tombstone_bytes = reader.read_u64(); break;
        // A null `checksums` resets the field to absent, the same as leaving the member out.
        case Checksums:
            if (reader.peek() == json::Reader::Type::Null) {
                reader.read_null();
                m.checksums.reset();
            } else {
                m.checksums = read_checksums(reader);
            }
            break;
        case Normalization: m.normalization = reader.read_string(); break;
        case MemberCount: break;
    }
}

// Each key is compared against all 26 known keys in turn. A key that matches none is ignored.
PersistedManifest read_manifest(json::Reader& reader) {
    PersistedManifest manifest;
    json::MemberSet seen;
    const json::Container object = reader.begin_object();
    std::string_view key;
    while (reader.next_member(object, key)) {
        // `break` stops at the first match, since each key appears once in `member_keys`.
        for (unsigned index = 0; index < MemberCount; ++index) {
            if (member_keys[index] != key) continue;
            // `see` refuses a second occurrence. For a repeated "generation", the value is read
            // only the first time.
            if (seen.see(reader, index, key)) read_member(reader, static_cast<Member>(index), manifest);
            break;
        }
    }
    for (const Member member : required_members) {
        if (!seen.has(member)) reader.missing_field(object, member_keys[member]);
    }
    return manifest;
}

}  // namespace

// Runs `read_manifest` under `json::parse`, which turns the reader's recorded problem into the
// returned `json::Error`.
Result<PersistedManifest, json::Error> parse_manifest(std::string_view text) {
    return json::parse(text, [](json::Reader& reader) { return read_manifest(reader); });
}

TessarinError manifest_parse_error(std::string_view path, const json::Error& error) {
    return errors::InvalidFormat{"could not parse '" + std::string(path) + "': " + error.describe()};
}

// Moves the parsed manifest out on success. On failure the JSON error is wrapped with the path.
Result<PersistedManifest> parse_manifest(std::string_view text, std::string_view path) {
    auto parsed = parse_manifest(text);
    if (!parsed) return manifest_parse_error(path, parsed.error());
    return std::move(parsed).value();
}

}  // namespace tessarin
