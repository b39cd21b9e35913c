// The manifest reader and its validation on arbitrary text: a manifest or an
// error, never a crash; a validated manifest never names a directory outside the
// index directory; and what is read writes back to text that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/format/manifest.h"
#include "fuzz_support.h"

using namespace tessarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_manifest(text);
    if (!parsed) return 0;
    const PersistedManifest& manifest = parsed.value();
    if (manifest.validate()) {
        auto directory = manifest.data_directory("/index");
        FUZZ_CHECK(directory.has_value(), "a valid manifest has no data directory");
        const std::string path = directory.value().lexically_normal().string();
        FUZZ_CHECK(path == "/index" || path.rfind("/index/.snapshots/", 0) == 0, "data directory %s", path.c_str());
        FUZZ_CHECK(path.find("..") == std::string::npos, "data directory %s", path.c_str());
    }
    const std::string written = manifest_json(manifest);
    auto again = parse_manifest(written);
    FUZZ_CHECK(again.has_value(), "a written manifest does not read back");
    FUZZ_CHECK(again.value() == manifest, "the manifest changed through its text");
    FUZZ_CHECK(manifest_json(again.value()) == written, "the text is not stable");
    return 0;
}
