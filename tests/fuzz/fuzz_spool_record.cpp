// A spool segment as a crash or a damaged disk may leave it: the header and the records
// after it are decoded until the first that is not intact. Every record decoded must
// re-encode to exactly its bytes and decode again to the same; a record cut short
// never decodes.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "FuzzCheck.h"
#include "bridge/delivery/SpoolRecord.h"

using namespace bridge::delivery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const HeaderResult header = decodeHeader(bytes);
    size_t at = 0;
    if (header.status == DecodeStatus::Ok) {
        FUZZ_CHECK(header.consumed <= size);
        std::vector<uint8_t> again;
        encodeHeader(again, header.subject);
        FUZZ_CHECK(again.size() == header.consumed);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin()));
        at = header.consumed;
    }
    while (at < size) {
        const std::span<const uint8_t> rest = bytes.subspan(at);
        const RecordResult r = decodeRecord(rest);
        if (r.status != DecodeStatus::Ok) {
            break;
        }
        FUZZ_CHECK(r.consumed >= kRecordOverhead && r.consumed <= rest.size());
        FUZZ_CHECK(r.record.body.size() <= kMaxRecordBody);
        std::vector<uint8_t> encoded;
        encodeRecord(encoded, r.record.epoch, r.record.counter, r.record.body);
        FUZZ_CHECK(encoded.size() == r.consumed);
        FUZZ_CHECK(std::equal(encoded.begin(), encoded.end(), rest.begin()));
        const RecordResult again = decodeRecord(encoded);
        FUZZ_CHECK(again.status == DecodeStatus::Ok && again.consumed == r.consumed);
        FUZZ_CHECK(again.record.epoch == r.record.epoch &&
                   again.record.counter == r.record.counter);
        // Cut one byte short, the same record is incomplete.
        FUZZ_CHECK(
            decodeRecord(std::span<const uint8_t>(encoded).first(encoded.size() - 1)).status ==
            DecodeStatus::NeedMore);
        at += r.consumed;
    }
    return 0;
}
