#include "bridge/delivery/Spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "bridge/delivery/SpoolRecord.h"
#include "utils/Logger.h"

namespace bridge::delivery {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;
namespace fs = std::filesystem;

namespace {

// Segment numbers of a fresh spool start here, so that a stop can write what was in
// memory in front of the oldest segment (number - 1).
constexpr uint64_t kFirstSegment = uint64_t{1} << 40;
constexpr uint64_t kMaxSegmentBytes = uint64_t{8} * 1024 * 1024;
constexpr uint64_t kMinSegmentBytes = uint64_t{64} * 1024;
constexpr size_t kWriteChunk = size_t{64} * 1024;
constexpr size_t kReadWindow = size_t{64} * 1024;
constexpr auto kSyncEvery = std::chrono::seconds(1);

std::string errnoText(int error) {
    return std::error_code(error, std::system_category()).message();
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool readAt(int fd, uint64_t offset, std::vector<uint8_t>& out, size_t size) {
    out.resize(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n =
            ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return true;
}

void syncDirectory(const std::string& directory) {
    const eipScanner::net::Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
        (void)::fsync(dir.get());
    }
}

}  // namespace

Spool::Spool(std::string directory, std::string subject, uint64_t maxBytes)
    : directory_(std::move(directory)),
      subject_(std::move(subject)),
      maxBytes_(maxBytes),
      segmentBytes_(std::clamp<uint64_t>(maxBytes / 8, kMinSegmentBytes, kMaxSegmentBytes)) {}

Spool::~Spool() {
    flush();
}

std::string Spool::pathOf(uint64_t number) const {
    char name[32];
    std::snprintf(name, sizeof name, "%016" PRIx64 ".seg", number);
    return directory_ + "/" + name;
}

bool Spool::open(std::string& error) {
    std::error_code ec;
    fs::create_directories(directory_, ec);
    if (ec) {
        error = "cannot create spool directory " + directory_ + ": " + ec.message();
        return false;
    }
    std::vector<uint64_t> numbers;
    for (const auto& item : fs::directory_iterator(directory_, ec)) {
        const std::string name = item.path().filename().string();
        if (name.ends_with(".tmp")) {
            fs::remove(item.path(), ec);  // a write-back that did not finish
            continue;
        }
        if (name.size() != 20 || !name.ends_with(".seg")) {
            continue;
        }
        uint64_t number = 0;
        if (std::sscanf(name.c_str(), "%16" SCNx64, &number) == 1) {
            numbers.push_back(number);
        }
    }
    if (ec) {
        error = "cannot read spool directory " + directory_ + ": " + ec.message();
        return false;
    }
    std::sort(numbers.begin(), numbers.end());
    for (const uint64_t number : numbers) {
        Segment segment;
        segment.number = number;
        if (scan(segment)) {
            segments_.push_back(segment);
            unloaded_ += segment.records;
            bytes_ += segment.size;
        }
    }
    return true;  // what it holds (unloaded()) is logged by the owner, with the device's name
}

// Counts the intact records of an existing segment; a torn or damaged record ends it.
bool Spool::scan(Segment& segment) {
    const std::string path = pathOf(segment.number);
    const eipScanner::net::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        Logger(LogLevel::WARNING) << "Spool " << path << ": cannot open (" << errnoText(errno)
                                  << "); skipped";
        return false;
    }
    struct stat st {};
    (void)::fstat(fd.get(), &st);
    const auto fileSize = static_cast<uint64_t>(st.st_size);
    std::vector<uint8_t> window;
    readAt(fd.get(), 0, window, static_cast<size_t>(std::min<uint64_t>(fileSize, kReadWindow)));
    const HeaderResult header = decodeHeader(window);
    if (header.status != DecodeStatus::Ok || header.subject != subject_) {
        Logger(LogLevel::WARNING) << "Spool " << path << ": not a spool segment of subject "
                                  << subject_ << "; left as it is";
        return false;
    }
    uint64_t offset = header.consumed;
    uint64_t windowAt = 0;
    while (offset < fileSize) {
        if (offset - windowAt + kRecordOverhead + kMaxRecordBody > window.size() &&
            windowAt + window.size() < fileSize) {
            windowAt = offset;
            readAt(fd.get(), windowAt, window,
                   static_cast<size_t>(
                       std::min<uint64_t>(fileSize - windowAt, kReadWindow + kMaxRecordBody)));
        }
        const RecordResult r =
            decodeRecord(std::span<const uint8_t>(window).subspan(offset - windowAt));
        if (r.status != DecodeStatus::Ok) {
            Logger(LogLevel::WARNING)
                << "Spool " << path << ": "
                << (r.status == DecodeStatus::NeedMore ? "torn" : "damaged") << " record at byte "
                << offset << " skipped with the " << fileSize - offset << " bytes after it; "
                << segment.records << " intact records before it";
            break;
        }
        offset += r.consumed;
        ++segment.records;
    }
    segment.size = offset;
    segment.readOffset = header.consumed;
    return true;
}

bool Spool::startSegment() {
    flush();
    if (writeFd_.valid()) {
        (void)::fdatasync(writeFd_.get());
        writeFd_.reset();
    }
    Segment segment;
    segment.number = segments_.empty() ? kFirstSegment : segments_.back().number + 1;
    const std::string path = pathOf(segment.number);
    writeFd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
    if (!writeFd_.valid()) {
        if (!failedOnce_) {
            Logger(LogLevel::ERROR) << "Spool " << path << ": cannot create (" << errnoText(errno)
                                    << "); check spool_dir";
            failedOnce_ = true;
        }
        return false;
    }
    syncDirectory(directory_);
    writeBuffer_.clear();
    encodeHeader(writeBuffer_, subject_);
    segment.size = writeBuffer_.size();
    segment.readOffset = writeBuffer_.size();
    segments_.push_back(segment);
    bytes_ += segment.size;
    return true;
}

Spool::Append Spool::append(MessageKey key, std::span<const uint8_t> payload) {
    const uint64_t size = kRecordOverhead + payload.size();
    if (bytes_ + size > maxBytes_) {
        return Append::Full;
    }
    if (!writeFd_.valid() || segments_.back().size >= segmentBytes_) {
        if (!startSegment()) {
            return Append::Failed;
        }
    }
    encodeRecord(writeBuffer_, key.epoch, key.counter, payload);
    ++bufferedRecords_;
    Segment& segment = segments_.back();
    segment.size += size;
    ++segment.records;
    ++unloaded_;
    bytes_ += size;
    if (writeBuffer_.size() >= kWriteChunk) {
        flush();
    }
    return Append::Ok;
}

void Spool::flush() {
    if (!writeFd_.valid()) {
        return;
    }
    if (!writeBuffer_.empty()) {
        if (!writeAll(writeFd_.get(), writeBuffer_.data(), writeBuffer_.size())) {
            // Nothing of the buffer counts as spooled: the file is cut back to what was
            // there before, and the records are the caller's to count (takeLost()).
            const int error = errno;
            if (!failedOnce_) {
                Logger(LogLevel::ERROR) << "Spool " << directory_ << ": write failed ("
                                        << errnoText(error) << "); check spool_dir's disk";
                failedOnce_ = true;
            }
            Segment& segment = segments_.back();
            const uint64_t before = segment.size - writeBuffer_.size();
            (void)::ftruncate(writeFd_.get(), static_cast<off_t>(before));
            bytes_ -= writeBuffer_.size();
            segment.size = before;
            segment.records -= bufferedRecords_;
            unloaded_ -= bufferedRecords_;
            lost_ += bufferedRecords_;
            if (before == 0) {  // not even the header: the segment is no segment
                writeFd_.reset();
                std::error_code ec;
                fs::remove(pathOf(segment.number), ec);
                segments_.pop_back();
            }
        }
        writeBuffer_.clear();
        bufferedRecords_ = 0;
        dirty_ = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (dirty_ && now - lastSync_ >= kSyncEvery) {
        (void)::fdatasync(writeFd_.get());
        lastSync_ = now;
        dirty_ = false;
    }
}

bool Spool::next(const std::function<bool(const Loaded&)>& take) {
    auto it = std::find_if(segments_.begin(), segments_.end(),
                           [](const Segment& s) { return s.handedOut < s.records; });
    if (it == segments_.end()) {
        return false;
    }
    Segment& segment = *it;
    const bool writing = writeFd_.valid() && &segment == &segments_.back();
    if (writing) {
        flush();
    }
    // The window must hold the whole record; records are at most kRecordOverhead +
    // kMaxRecordBody bytes.
    const bool inWindow =
        readBufferSegment_ == segment.number && segment.readOffset >= readBufferOffset_ &&
        segment.readOffset - readBufferOffset_ + kRecordOverhead <= readBuffer_.size();
    RecordResult r;
    if (inWindow) {
        r = decodeRecord(
            std::span<const uint8_t>(readBuffer_).subspan(segment.readOffset - readBufferOffset_));
    }
    if (!inWindow || r.status == DecodeStatus::NeedMore) {
        const eipScanner::net::Fd fd(::open(pathOf(segment.number).c_str(), O_RDONLY | O_CLOEXEC));
        readBuffer_.clear();
        if (fd.valid()) {
            readAt(fd.get(), segment.readOffset, readBuffer_,
                   static_cast<size_t>(std::min<uint64_t>(segment.size - segment.readOffset,
                                                          kReadWindow + kMaxRecordBody)));
        }
        readBufferSegment_ = segment.number;
        readBufferOffset_ = segment.readOffset;
        r = decodeRecord(readBuffer_);
    }
    if (r.status != DecodeStatus::Ok) {
        // Changed under us since it was written or scanned: the rest of it is gone.
        Logger(LogLevel::ERROR) << "Spool " << pathOf(segment.number)
                                << ": unreadable record at byte " << segment.readOffset << "; "
                                << segment.records - segment.handedOut << " records lost";
        lost_ += segment.records - segment.handedOut;
        unloaded_ -= segment.records - segment.handedOut;
        segment.records = segment.handedOut;
        return false;
    }
    Loaded loaded;
    loaded.key = MessageKey{r.record.epoch, r.record.counter};
    loaded.payload = r.record.body;
    loaded.segment = segment.number;
    loaded.lastOfSegment = segment.handedOut + 1 == segment.records;
    if (!take(loaded)) {
        return false;
    }
    segment.readOffset += r.consumed;
    ++segment.handedOut;
    --unloaded_;
    if (loaded.lastOfSegment && writing) {
        // Its last record is out: appends go to a new segment from here on.
        flush();
        (void)::fdatasync(writeFd_.get());
        writeFd_.reset();
    }
    return true;
}

void Spool::released(uint64_t number) {
    const auto it = std::find_if(segments_.begin(), segments_.end(),
                                 [number](const Segment& s) { return s.number == number; });
    if (it == segments_.end()) {
        return;
    }
    if (writeFd_.valid() && &*it == &segments_.back()) {
        writeFd_.reset();
    }
    std::error_code ec;
    fs::remove(pathOf(number), ec);
    bytes_ -= it->size;
    segments_.erase(it);
}

bool Spool::writeBack(const std::vector<Loaded>& pending) {
    flush();
    if (writeFd_.valid()) {
        writeFd_.reset();
    }
    // Segments whose records were all handed out are covered by `pending` (or were
    // acknowledged); at most one is partly handed out; the rest are untouched.
    std::vector<uint64_t> covered;
    const Segment* partial = nullptr;
    const Segment* firstUntouched = nullptr;
    for (const Segment& s : segments_) {
        if (s.handedOut == s.records) {
            covered.push_back(s.number);
        } else if (s.handedOut > 0 && partial == nullptr && firstUntouched == nullptr) {
            partial = &s;
        } else if (firstUntouched == nullptr) {
            firstUntouched = &s;
        }
    }
    if (pending.empty() && partial == nullptr) {
        return true;
    }
    uint64_t target = kFirstSegment;
    if (partial != nullptr) {
        target = partial->number;
    } else if (firstUntouched != nullptr) {
        target = firstUntouched->number - 1;
    } else if (!covered.empty()) {
        target = covered.back();
    }
    std::vector<uint8_t> bytes;
    encodeHeader(bytes, subject_);
    for (const Loaded& l : pending) {
        encodeRecord(bytes, l.key.epoch, l.key.counter, l.payload);
    }
    if (partial != nullptr) {
        const eipScanner::net::Fd fd(::open(pathOf(partial->number).c_str(), O_RDONLY | O_CLOEXEC));
        std::vector<uint8_t> rest;
        if (fd.valid()) {
            readAt(fd.get(), partial->readOffset, rest,
                   static_cast<size_t>(partial->size - partial->readOffset));
        }
        bytes.insert(bytes.end(), rest.begin(), rest.end());
    }
    const std::string temporary = directory_ + "/writeback.tmp";
    {
        const eipScanner::net::Fd fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
        if (!fd.valid() || !writeAll(fd.get(), bytes.data(), bytes.size()) ||
            ::fdatasync(fd.get()) != 0) {
            Logger(LogLevel::ERROR) << "Spool " << directory_ << ": cannot write " << temporary
                                    << " (" << errnoText(errno) << ")";
            return false;
        }
    }
    if (::rename(temporary.c_str(), pathOf(target).c_str()) != 0) {
        Logger(LogLevel::ERROR) << "Spool " << directory_ << ": cannot rename " << temporary << " ("
                                << errnoText(errno) << ")";
        return false;
    }
    syncDirectory(directory_);
    std::error_code ec;
    for (const uint64_t number : covered) {
        if (number != target) {
            fs::remove(pathOf(number), ec);
        }
    }
    syncDirectory(directory_);
    return true;
}

}  // namespace bridge::delivery
