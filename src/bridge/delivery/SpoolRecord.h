// The spool's file format: pure encoders and decoders over byte spans, no I/O.
//
// A segment file is a header followed by records, appended in order:
//   header: "MVSPOOL1" (8 bytes), subject length (u16), subject bytes, CRC-32C (u32) of
//           everything before it
//   record: body length N (u32), ID epoch (u64), ID counter (u32), N body bytes,
//           CRC-32C (u32) of everything before it in the record
// All integers little-endian. A crash can tear the last record (the file ends inside
// it); a damaged disk can change any byte. The decoders tell "not enough bytes" from
// "malformed" and never read outside the span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::delivery {

// CRC-32C (Castagnoli), as iSCSI and ext4 use it; `crc` continues an earlier value.
uint32_t crc32c(std::span<const uint8_t> bytes, uint32_t crc = 0) noexcept;

// The largest record body accepted: far above any message of a Class 1 packet
// (binary 511 bytes, JSON about 1100), so a damaged length cannot make the reader
// allocate much.
constexpr size_t kMaxRecordBody = size_t{64} * 1024;
constexpr size_t kRecordOverhead = 4 + 8 + 4 + 4;
constexpr size_t kMaxSubject = 4096;

struct SpoolRecord {
    uint64_t epoch = 0;
    uint32_t counter = 0;
    std::span<const uint8_t> body;  // a view into the decoded span
};

enum class DecodeStatus {
    Ok,         // a whole, intact record (or header)
    NeedMore,   // the span ends inside it: a torn tail if the file ends here
    Malformed,  // a length out of range or a checksum that does not match
};

struct RecordResult {
    DecodeStatus status = DecodeStatus::NeedMore;
    SpoolRecord record;
    size_t consumed = 0;  // bytes of the record when Ok
};

// Appends one encoded record to `out`. The body must not exceed kMaxRecordBody.
void encodeRecord(std::vector<uint8_t>& out, uint64_t epoch, uint32_t counter,
                  std::span<const uint8_t> body);

// The record at the start of `bytes`.
RecordResult decodeRecord(std::span<const uint8_t> bytes) noexcept;

struct HeaderResult {
    DecodeStatus status = DecodeStatus::NeedMore;
    std::string_view subject;  // a view into the decoded span
    size_t consumed = 0;
};

void encodeHeader(std::vector<uint8_t>& out, std::string_view subject);
HeaderResult decodeHeader(std::span<const uint8_t> bytes) noexcept;

}  // namespace bridge::delivery
