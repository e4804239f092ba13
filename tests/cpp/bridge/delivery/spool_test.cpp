// The spool on a temporary directory: order across segments and restarts, a torn last
// record after a crash, a full spool, and writing the in-memory backlog back at stop.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JetStreamFixture.h"
#include "LogCapture.h"
#include "bridge/delivery/Spool.h"

namespace {

using namespace bridge::delivery;
using testsupport::LogCapture;
using testsupport::TempDir;
namespace fs = std::filesystem;

constexpr const char* kSubject = "plant.line.dev";

// Ties each payload to its counter: the first four bytes are k in little-endian order and the
// other six are fixed. For example, k = 300 gives 44, 1, 0, 0 and then 1 to 6, so a payload paired
// with the wrong key shows up in a comparison.
std::vector<uint8_t> body(uint32_t k) {
    return {static_cast<uint8_t>(k),
            static_cast<uint8_t>(k >> 8),
            static_cast<uint8_t>(k >> 16),
            static_cast<uint8_t>(k >> 24),
            1,
            2,
            3,
            4,
            5,
            6};
}

// Holds its own copy of the payload, so a record can still be compared after the callback that
// delivered it has returned and its segment has been released.
struct Taken {
    MessageKey key;
    std::vector<uint8_t> payload;
};

// Everything still in the spool, in order (handed out and released as it goes).
std::vector<Taken> readAll(Spool& spool) {
    std::vector<Taken> out;
    std::vector<uint64_t> done;
    // The callback returns true to take each record, and the loop ends when next() returns false.
    // Segment numbers are noted at each segment's last record and released only after the loop,
    // once all the payloads have been copied.
    while (spool.next([&](const Spool::Loaded& l) {
        out.push_back({l.key, std::vector<uint8_t>(l.payload.begin(), l.payload.end())});
        if (l.lastOfSegment) {
            done.push_back(l.segment);
        }
        return true;
    })) {
    }
    for (const uint64_t s : done) {
        spool.released(s);
    }
    return out;
}

std::vector<std::string> segmentFiles(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        files.push_back(e.path().string());
    }
    // Directory iteration has no defined order, so sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(Spool, GivesBackInOrderAcrossSegmentsAndAcrossARestart) {
    TempDir dir;
    const std::string path = dir.path() + "/dev";
    constexpr uint32_t kCount = 20000;  // about 600 KB: several 64 KiB segments
    {
        // The 1 MiB limit is well above what the records need, so no append should be refused. The
        // enclosing block destroys this spool before another one opens the same directory.
        Spool spool(path, kSubject, 1 << 20);
        std::string error;
        ASSERT_TRUE(spool.open(error)) << error;
        for (uint32_t k = 0; k < kCount; ++k) {
            ASSERT_EQ(spool.append(MessageKey{42, k}, body(k)), Spool::Append::Ok);
        }
        EXPECT_EQ(spool.unloaded(), kCount);
    }  // a process that ends here: the next one finds it all
    EXPECT_GT(segmentFiles(path).size(), 3U);
    Spool again(path, kSubject, 1 << 20);
    std::string error;
    ASSERT_TRUE(again.open(error)) << error;
    ASSERT_EQ(again.unloaded(), kCount);
    const std::vector<Taken> all = readAll(again);
    ASSERT_EQ(all.size(), kCount);
    for (uint32_t k = 0; k < kCount; ++k) {
        ASSERT_EQ(all[k].key, (MessageKey{42, k}));
        ASSERT_EQ(all[k].payload, body(k));
    }
    EXPECT_TRUE(segmentFiles(path).empty());  // all released
}

TEST(Spool, ATornLastRecordIsSkippedWithOneLineAndTheRestKept) {
    TempDir dir;
    const std::string path = dir.path() + "/dev";
    {
        Spool spool(path, kSubject, 1 << 20);
        std::string error;
        ASSERT_TRUE(spool.open(error));
        for (uint32_t k = 0; k < 100; ++k) {
            spool.append(MessageKey{1, k}, body(k));
        }
    }
    const std::vector<std::string> files = segmentFiles(path);
    // A hundred of these small records fit in one segment, so the file cut below is the one that
    // holds the last record.
    ASSERT_EQ(files.size(), 1U);
    // A crash in the middle of the last record's write.
    ASSERT_EQ(::truncate(files[0].c_str(), static_cast<off_t>(fs::file_size(files[0]) - 7U)), 0);

    // The capture has to be in place before open(), because the torn record is reported before any
    // record is read back.
    LogCapture log;
    Spool after(path, kSubject, 1 << 20);
    std::string error;
    ASSERT_TRUE(after.open(error));
    // The seven bytes cut off are fewer than the ten of a payload, so only the last record is
    // damaged: counters 0 to 98 survive and 99 is lost.
    EXPECT_EQ(after.unloaded(), 99U);
    size_t torn = 0;
    for (const auto& line : log.lines()) {
        torn += line.find("torn record at byte") != std::string::npos ? 1U : 0U;
    }
    EXPECT_EQ(torn, 1U);
    const std::vector<Taken> all = readAll(after);
    ASSERT_EQ(all.size(), 99U);
    EXPECT_EQ(all.back().key.counter, 98U);
}

TEST(Spool, AFullSpoolRefusesNewRecordsAndKeepsTheOldest) {
    TempDir dir;
    Spool spool(dir.path() + "/dev", kSubject, 64 * 1024);
    std::string error;
    ASSERT_TRUE(spool.open(error));
    uint32_t accepted = 0;
    // The counter goes up only after an accepted append, so at the end it is both the number of
    // records stored and the key of the first one refused.
    while (spool.append(MessageKey{1, accepted}, body(accepted)) == Spool::Append::Ok) {
        ++accepted;
    }
    // The loop stops on any result other than Ok; asking again with the same record shows that the
    // reason is a full spool.
    EXPECT_EQ(spool.append(MessageKey{1, accepted}, body(accepted)), Spool::Append::Full);
    EXPECT_LE(spool.bytesOnDisk(), 64U * 1024);
    const std::vector<Taken> all = readAll(spool);
    ASSERT_EQ(all.size(), accepted);
    EXPECT_EQ(all.front().key.counter, 0U);
}

TEST(Spool, WriteBackPutsTheBacklogInFrontOfWhatIsLeftAndNothingTwice) {
    TempDir dir;
    const std::string path = dir.path() + "/dev";
    {
        Spool spool(path, kSubject, 1 << 20);
        std::string error;
        ASSERT_TRUE(spool.open(error));
        for (uint32_t k = 100; k < 200; ++k) {
            spool.append(MessageKey{1, k}, body(k));
        }
        // The backlog took 100..129 from the spool; 100..109 were acknowledged.
        std::vector<Taken> loaded;
        for (int i = 0; i < 30; ++i) {
            spool.next([&](const Spool::Loaded& l) {
                loaded.push_back({l.key, std::vector<uint8_t>(l.payload.begin(), l.payload.end())});
                return true;
            });
        }
        // Pending at stop: messages 90..99 that never left memory, and 110..129.
        std::vector<std::vector<uint8_t>> keep;
        // Filled only once keep is complete, so keep no longer reallocates and any view of its
        // payloads held here stays valid.
        std::vector<Spool::Loaded> pending;
        for (uint32_t k = 90; k < 100; ++k) {
            keep.push_back(body(k));
        }
        for (uint32_t k = 110; k < 130; ++k) {
            keep.push_back(body(k));
        }
        for (const auto& p : keep) {
            // One byte is enough to recover the counter because those used here, 90 to 129, are
            // all below 256.
            const uint32_t k = p[0];
            pending.push_back(Spool::Loaded{MessageKey{1, k}, p, 0, false});
        }
        ASSERT_TRUE(spool.writeBack(pending));
    }
    Spool after(path, kSubject, 1 << 20);
    std::string error;
    ASSERT_TRUE(after.open(error));
    const std::vector<Taken> all = readAll(after);
    std::vector<uint32_t> counters;
    for (const auto& t : all) {
        counters.push_back(t.key.counter);
    }
    std::vector<uint32_t> expected;
    for (uint32_t k = 90; k < 100; ++k) {
        expected.push_back(k);
    }
    // Joins the written-back 110 to 129 with 130 to 199, which were never loaded. Comparing whole
    // lists also catches a duplicate, a wrong order or a return of the acknowledged 100 to 109.
    for (uint32_t k = 110; k < 200; ++k) {
        expected.push_back(k);
    }
    EXPECT_EQ(counters, expected);
}

}  // namespace
