// One stream's spool: the part of its backlog that outgrew memory, in append-only
// segment files of its own directory (SpoolRecord.h has the format). Records go in at
// the tail and come back out in order at the head; a segment is deleted once every
// record in it has been acknowledged, so a crash at any moment leaves at worst records
// that were already delivered (the stream drops them again by their message IDs).
//
// Written data reaches the page cache at once (it survives a killed process) and the
// disk within about a second (fdatasync at most once a second: a power loss costs at
// most the last second). When the spool is full, new records are refused: the oldest
// data is kept, and the gap is one stretch at the end of the outage.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bridge/delivery/Backlog.h"
#include "net/Fd.h"

namespace bridge::delivery {

class Spool {
public:
    // `directory` is this stream's own; it is created if missing. `maxBytes` bounds
    // the files' total size.
    Spool(std::string directory, std::string subject, uint64_t maxBytes);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    Spool(Spool&&) = delete;
    Spool& operator=(Spool&&) = delete;

    // Creates the directory and reads what an earlier run left there (one log line per
    // torn or damaged segment). False with `error` set when the directory is unusable.
    bool open(std::string& error);

    enum class Append { Ok, Full, Failed };
    Append append(MessageKey key, std::span<const uint8_t> payload);
    // Writes what append() buffered; fdatasync when the last one is a second old.
    void flush();

    // Records not yet handed out by next().
    uint64_t unloaded() const noexcept { return unloaded_; }
    uint64_t bytesOnDisk() const noexcept { return bytes_; }
    // Records the spool had taken and then lost (a failed write, a record damaged on
    // disk), since the last call; the caller counts them as lost.
    uint64_t takeLost() noexcept { return std::exchange(lost_, 0); }
    const std::string& directory() const noexcept { return directory_; }

    // Hands the oldest record not yet handed out to `take`, which returns false to
    // keep it (no room): then it is offered again next time. `lastOfSegment` is true
    // for a segment's last record: the caller tells released() when it is acknowledged.
    struct Loaded {
        MessageKey key;
        std::span<const uint8_t> payload;
        uint64_t segment = 0;
        bool lastOfSegment = false;
    };
    bool next(const std::function<bool(const Loaded&)>& take);

    // Every record of this segment is acknowledged: the file goes.
    void released(uint64_t segment);

    // At stop: writes `pending` (the backlog's unacknowledged entries, oldest first) in
    // front of what the spool still holds, replacing the segments whose records are
    // all among them. Returns false (and logs why) if it could not.
    bool writeBack(const std::vector<Loaded>& pending);

private:
    struct Segment {
        uint64_t number = 0;
        uint64_t size = 0;  // bytes in the file (the valid part, when read back)
        uint64_t records = 0;
        uint64_t readOffset = 0;  // the next record to hand out
        uint64_t handedOut = 0;
    };
    std::string pathOf(uint64_t number) const;
    bool scan(Segment& segment);
    bool startSegment();
    bool fill(Segment& segment);

    const std::string directory_;
    const std::string subject_;
    const uint64_t maxBytes_;
    const uint64_t segmentBytes_;
    std::deque<Segment> segments_;
    eipScanner::net::Fd writeFd_;
    std::vector<uint8_t> writeBuffer_;
    uint64_t bytes_ = 0;
    uint64_t unloaded_ = 0;
    uint64_t bufferedRecords_ = 0;  // in writeBuffer_, not yet written
    uint64_t lost_ = 0;
    bool dirty_ = false;
    std::chrono::steady_clock::time_point lastSync_{};
    // Read-back: a window of the head segment's file.
    std::vector<uint8_t> readBuffer_;
    uint64_t readBufferSegment_ = 0;
    uint64_t readBufferOffset_ = 0;  // file offset of readBuffer_[0]
    bool failedOnce_ = false;
};

}  // namespace bridge::delivery
