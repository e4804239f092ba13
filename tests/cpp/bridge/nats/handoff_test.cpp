// The hand-off ring on its own: records come out as they went in, in order and byte for
// byte, across wrap-arounds, and a full ring refuses instead of waiting; one producer and
// one consumer thread at full speed (which is what the thread sanitizer is to see).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/nats/HandOff.h"

namespace {

using bridge::nats::HandOffRing;

// Record k: stream k % 7, payload of size k % 300 with bytes (k + i) & 0xFF.
size_t sizeOf(uint32_t k) {
    return k % 300;
}

bool offer(HandOffRing& ring, uint32_t k) {
    const auto room = ring.reserve(sizeOf(k));
    if (!room) {
        return false;
    }
    for (size_t i = 0; i < sizeOf(k); ++i) {
        (*room)[i] = static_cast<uint8_t>((k + i) & 0xFFU);
    }
    ring.commit(k % 7, k, sizeOf(k));
    return true;
}

::testing::AssertionResult isRecord(const bridge::nats::Record& r, uint32_t k) {
    if (r.stream != k % 7 || r.dataBytes != k || r.payload.size() != sizeOf(k)) {
        return ::testing::AssertionFailure()
               << "record " << r.dataBytes << " (stream " << r.stream << ", " << r.payload.size()
               << " bytes) where record " << k << " was due";
    }
    for (size_t i = 0; i < r.payload.size(); ++i) {
        if (r.payload[i] != static_cast<uint8_t>((k + i) & 0xFFU)) {
            return ::testing::AssertionFailure() << "record " << k << " byte " << i << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(HandOffRing, TakesAnEmptyPayload) {
    HandOffRing ring(4096);
    ASSERT_TRUE(offer(ring, 0));  // record 0 has no payload bytes
    const auto record = ring.front();
    ASSERT_TRUE(record);
    EXPECT_TRUE(isRecord(*record, 0));
}

TEST(HandOffRing, RoundsItsCapacityToAPowerOfTwoWithinItsLimits) {
    EXPECT_EQ(HandOffRing(1).capacity(), HandOffRing::kMinCapacity);
    EXPECT_EQ(HandOffRing(5000).capacity(), 8192u);
    EXPECT_EQ(HandOffRing(65536).capacity(), 65536u);
}

TEST(HandOffRing, GivesBackEveryRecordInOrderByteForByteAcrossManyWrapArounds) {
    HandOffRing ring(4096);
    uint32_t written = 0;
    uint32_t read = 0;
    std::mt19937 random(7);
    while (read < 20'000) {
        // A few in, a few out: the ring wraps around about every 25 records.
        for (unsigned n = random() % 8; n > 0 && offer(ring, written); --n) {
            ++written;
        }
        for (unsigned n = random() % 8; n > 0; --n) {
            const auto record = ring.front();
            if (!record) {
                break;
            }
            ASSERT_TRUE(isRecord(*record, read));
            ring.pop();
            ++read;
        }
    }
    EXPECT_GE(written, read);
}

TEST(HandOffRing, WhenFullRefusesAndTakesMoreOnceTheConsumerHasCaughtUp) {
    HandOffRing ring(4096);
    uint32_t k = 0;
    while (offer(ring, 1000 + k)) {  // 1000 + k: records of 100 bytes and more
        ++k;
    }
    ASSERT_GT(k, 0u);
    EXPECT_LE(k * HandOffRing::footprint(100), 4096u);
    EXPECT_FALSE(ring.reserve(ring.capacity())) << "larger than the whole ring";
    EXPECT_GT(ring.bytesWaiting(), 4096u - HandOffRing::footprint(400));
    ASSERT_TRUE(ring.front());
    ring.pop();
    // 1300: a record as large as the one taken (100 bytes).
    EXPECT_TRUE(offer(ring, 1300)) << "room again after one record was taken";
    for (uint32_t i = 1; i < k; ++i) {
        const auto record = ring.front();
        ASSERT_TRUE(record);
        ASSERT_TRUE(isRecord(*record, 1000 + i));
        ring.pop();
    }
    const auto last = ring.front();
    ASSERT_TRUE(last);
    EXPECT_TRUE(isRecord(*last, 1300));
    ring.pop();
    EXPECT_FALSE(ring.front());
    EXPECT_EQ(ring.bytesWaiting(), 0u);
}

TEST(HandOffRing, OneProducerAndOneConsumerThreadSeeEveryRecordOnceInOrder) {
    constexpr uint32_t kRecords = 300'000;
    HandOffRing ring(16384);
    uint64_t refused = 0;
    std::thread producer([&] {
        for (uint32_t k = 0; k < kRecords;) {
            if (offer(ring, k)) {
                ++k;
            } else {
                ++refused;
                std::this_thread::yield();
            }
        }
    });
    uint32_t next = 0;
    bool inOrder = true;
    while (next < kRecords && inOrder) {
        const auto record = ring.front();
        if (!record) {
            std::this_thread::yield();
            continue;
        }
        inOrder = isRecord(*record, next);
        ring.pop();
        ++next;
    }
    producer.join();
    EXPECT_TRUE(inOrder) << "at record " << next - 1;
    EXPECT_EQ(next, kRecords);
    EXPECT_FALSE(ring.front());
    // The producer outran the consumer at times: the full ring was exercised too.
    RecordProperty("refused", static_cast<int>(std::min<uint64_t>(refused, 1U << 30)));
}

}  // namespace
