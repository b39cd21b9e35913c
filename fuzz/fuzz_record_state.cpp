// The record state JSON reader on arbitrary text: a state or an error, never a
// crash; the record check runs on whatever it read; and a state that writes back
// to JSON reads back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/model/record_store.h"
#include "core/format/records_file.h"
#include "fuzz_support.h"

using namespace tessarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_persisted_record_state(text);
    if (!parsed) return 0;
    (void)RecordStore::validate(parsed.value().record_store);
    auto written = to_json(parsed.value());
    if (!written) return 0;  // a non-finite float has no JSON form
    auto again = parse_persisted_record_state(written.value());
    FUZZ_CHECK(again.has_value(), "written state does not read back: %s", written.value().c_str());
    FUZZ_CHECK(again.value() == parsed.value(), "the state changed through its JSON: %s", written.value().c_str());
    auto rewritten = to_json(again.value());
    FUZZ_CHECK(rewritten && rewritten.value() == written.value(), "the JSON is not stable");
    return 0;
}
