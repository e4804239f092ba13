// The delivery's pure parts: the spool's record and header codec, message IDs, the
// backlog ring, and the stream's answers (PubAck, reply subject).
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/delivery/Backlog.h"
#include "bridge/delivery/MessageId.h"
#include "bridge/delivery/PubAck.h"
#include "bridge/delivery/SpoolRecord.h"

namespace {

using namespace bridge::delivery;

// Checks the byte formats and in-memory rules that message delivery rests on, with no server or
// file involved. Records and headers are encoded into a growing byte vector and decoded from spans
// of it, where NeedMore means the input stops early and Malformed means more bytes cannot help. A
// message is known by an epoch and a counter, and that key runs through the spool records, the
// text IDs and the backlog tests. The last tests feed server replies and reply subjects to the
// parsers, mostly to pin down what must be refused.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> out;
    for (const int b : list) {
        out.push_back(static_cast<uint8_t>(b));
    }
    return out;
}

// This value is what tells CRC-32C (Castagnoli) from the common CRC-32, which gives 0xCBF43926 for
// the same nine digits.
TEST(SpoolRecord, Crc32cMatchesTheStandardCheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(crc32c(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())),
              0xE3069283U);
}

TEST(SpoolRecord, EncodesTheDocumentedLayout) {
    std::vector<uint8_t> out;
    encodeRecord(out, 0x0102030405060708ULL, 0x0A0B0C0DU, bytes({0xEE, 0xFF}));
    ASSERT_EQ(out.size(), kRecordOverhead + 2);
    // The 18 bytes are 4 of length, 8 of epoch, 4 of counter and 2 of body, with the integers
    // little-endian. What follows the body is covered here only by the size check above.
    const std::vector<uint8_t> fixed(out.begin(), out.begin() + 18);
    EXPECT_EQ(fixed, bytes({0x02, 0, 0, 0,                                   // body length 2
                            0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // epoch
                            0x0D, 0x0C, 0x0B, 0x0A,                          // counter
                            0xEE, 0xFF}));                                   // body
}

TEST(SpoolRecord, DecodesWhatItEncodedAndConsumesExactlyOneRecord) {
    std::vector<uint8_t> out;
    encodeRecord(out, 7, 9, bytes({1, 2, 3}));
    // Encoding appends to the vector, so two records now lie back to back. The second has no body,
    // which is valid and must not be taken for the end of the data.
    encodeRecord(out, 7, 10, {});
    const RecordResult first = decodeRecord(out);
    ASSERT_EQ(first.status, DecodeStatus::Ok);
    EXPECT_EQ(first.record.epoch, 7U);
    EXPECT_EQ(first.record.counter, 9U);
    EXPECT_EQ(std::vector<uint8_t>(first.record.body.begin(), first.record.body.end()),
              bytes({1, 2, 3}));
    // The consumed count is the only way to find the next record, so an error of one byte in it
    // would misread everything that follows.
    const RecordResult second = decodeRecord(std::span(out).subspan(first.consumed));
    ASSERT_EQ(second.status, DecodeStatus::Ok);
    EXPECT_EQ(second.record.counter, 10U);
    EXPECT_TRUE(second.record.body.empty());
    EXPECT_EQ(first.consumed + second.consumed, out.size());
}

TEST(SpoolRecord, ARecordCutAtAnyPointNeedsMoreAndNeverDecodes) {
    std::vector<uint8_t> out;
    encodeRecord(out, 1, 2, bytes({9, 8, 7, 6, 5}));
    // The cuts run from empty input to one byte short of the whole record, so a partly written
    // tail is told apart from damage.
    for (size_t cut = 0; cut < out.size(); ++cut) {
        EXPECT_EQ(decodeRecord(std::span(out).first(cut)).status, DecodeStatus::NeedMore)
            << "cut at " << cut;
    }
}

TEST(SpoolRecord, AnyFlippedBitMakesTheRecordMalformedOrIncomplete) {
    std::vector<uint8_t> good;
    encodeRecord(good, 1, 2, bytes({9, 8, 7}));
    // Bit i lies in byte i / 8 at position i % 8: i = 35 flips bit 3 of byte 4, in the epoch. A
    // flip in the length can also make the record seem longer than the data, which is why the test
    // demands only that the result is not Ok.
    for (size_t i = 0; i < good.size() * 8; ++i) {
        std::vector<uint8_t> bad = good;
        bad[i / 8] ^= static_cast<uint8_t>(1U << (i % 8));
        const DecodeStatus s = decodeRecord(bad).status;
        EXPECT_NE(s, DecodeStatus::Ok) << "bit " << i;
    }
}

TEST(SpoolRecord, ALengthBeyondTheMaximumIsMalformedWithoutReadingOn) {
    // Little-endian, this is 1 + 65536. With only the four length bytes present, the verdict has
    // to come from the length alone; NeedMore would leave a reader waiting for a body it can never
    // accept.
    const auto huge = bytes({0x01, 0x00, 0x01, 0x00});  // 65537 bytes
    EXPECT_EQ(decodeRecord(huge).status, DecodeStatus::Malformed);
}

TEST(SpoolRecord, HeaderNamesItsSubjectAndRejectsForeignFiles) {
    std::vector<uint8_t> out;
    encodeHeader(out, "plant.a.b");
    const HeaderResult h = decodeHeader(out);
    ASSERT_EQ(h.status, DecodeStatus::Ok);
    EXPECT_EQ(h.subject, "plant.a.b");
    EXPECT_EQ(h.consumed, out.size());
    EXPECT_EQ(decodeHeader(std::span(out).first(5)).status, DecodeStatus::NeedMore);
    const std::string text = "not a spool file at all";
    EXPECT_EQ(
        decodeHeader(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).status,
        DecodeStatus::Malformed);
}

TEST(MessageId, RoundTripsAndHasAFixedShape) {
    // The extra byte holds the terminating zero, which the string comparisons below rely on.
    char text[kMessageIdMax + 1];
    for (const MessageKey key : {MessageKey{1, 0}, MessageKey{0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFU},
                                 MessageKey{0x0123456789ABCDEFULL, 0x1A2B}}) {
        const size_t n = formatMessageId(key, text);
        EXPECT_EQ(std::string(text).size(), n);
        // The epoch is padded to 16 hex digits, so the dash stays at index 16 even for epoch 1.
        // The counter is not padded: 0x1A2B is written as 1a2b.
        EXPECT_EQ(text[16], '-');
        EXPECT_EQ(parseMessageId(text), key) << text;
    }
    formatMessageId(MessageKey{0x0123456789ABCDEFULL, 0x1A2B}, text);
    EXPECT_STREQ(text, "0123456789abcdef-1a2b");
}

TEST(MessageId, RefusesWhatItDoesNotWrite) {
    // In order: empty, no dash, no counter, upper-case hex, wrong separator, nine counter digits
    // where 32 bits need at most eight, and a character that is not hex. Being this strict leaves
    // one spelling for a key.
    for (const char* bad :
         {"", "0123456789abcdef", "0123456789abcdef-", "0123456789ABCDEF-1", "0123456789abcdef_1",
          "0123456789abcdef-123456789", "x123456789abcdef-1"}) {
        EXPECT_FALSE(parseMessageId(bad).has_value()) << bad;
    }
}

// Two runs that drew the same epoch could give different messages the same ID, and JetStream would
// discard the later one as a duplicate. Among 10,000 uniform 64-bit draws a repeat is practically
// impossible, so a failure points at the generator.
TEST(MessageId, EpochsDrawnAreDistinct) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 10000; ++i) {
        seen.insert(drawEpoch());
    }
    EXPECT_EQ(seen.size(), 10000U);
}

// The fill is the low byte of k, so 258 fills with 2; comparisons must narrow the counter in the
// same way.
std::vector<uint8_t> payloadOf(uint32_t k, size_t size) {
    std::vector<uint8_t> p(size, static_cast<uint8_t>(k));
    return p;
}

TEST(Backlog, KeepsOrderThroughWrapsAndGrowthAndRefusesPastItsBound) {
    Backlog b(64 * 1024 + 16);  // the smallest bound it takes: one largest entry
    uint32_t pushed = 0;
    uint32_t popped = 0;
    // Sizes vary so that entries wrap at every possible offset.
    for (int round = 0; round < 2000; ++round) {
        const size_t size = static_cast<size_t>(1 + (round * 37) % 300);
        // A round adds at most seven entries and removes up to three, so the ring fills and then
        // starts to refuse. The number advances only after a successful push, so a refused one is
        // tried again next round and the counters stay without gaps.
        while (b.push(MessageKey{5, pushed}, payloadOf(pushed, size))) {
            ++pushed;
            if (pushed % 7 == 0) {
                break;
            }
        }
        for (int k = 0; k < 3 && !b.empty(); ++k) {
            const Backlog::Entry e = b.front();
            ASSERT_EQ(e.key.counter, popped);
            ASSERT_FALSE(e.payload.empty());
            ASSERT_EQ(e.payload[0], static_cast<uint8_t>(popped));
            b.popFront();
            ++popped;
        }
        ASSERT_LE(b.bytesUsed(), b.bound());
    }
    while (!b.empty()) {
        ASSERT_EQ(b.front().key.counter, popped++);
        b.popFront();
    }
    EXPECT_EQ(popped, pushed);
    // Guards against passing on too little traffic: 5000 entries of at least 17 bytes come to
    // 85,000, more than the bound of 65,552, so the ring must have wrapped.
    EXPECT_GT(pushed, 5000U);
}

TEST(Backlog, TheSendPositionAndTheStatesSurviveGrowth) {
    Backlog b(1 << 20);
    for (uint32_t k = 0; k < 10; ++k) {
        ASSERT_TRUE(b.push(MessageKey{1, k}, payloadOf(k, 10)));
    }
    for (int i = 0; i < 4; ++i) {
        Backlog::Entry e = b.nextUnsent();
        Backlog::State s = e.state;
        s.outstanding = 1;
        // The state is a copy until update writes it back. Reading the next unsent entry does not
        // move the send position; markSent does.
        b.update(e, s);
        b.markSent();
    }
    for (uint32_t k = 10; k < 5000; ++k) {  // grows several times
        ASSERT_TRUE(b.push(MessageKey{1, k}, payloadOf(k, 10)));
    }
    EXPECT_EQ(b.sentCount(), 4U);
    EXPECT_EQ(b.nextUnsent().key.counter, 4U);
    // The search covers only the first sentCount entries, here counters 0 to 3. That is why
    // counter 7 is not found below although the backlog holds it.
    const Backlog::Entry third = b.find(MessageKey{1, 2}, b.sentCount());
    ASSERT_TRUE(third.valid);
    EXPECT_EQ(third.state.outstanding, 1);
    EXPECT_FALSE(b.find(MessageKey{1, 7}, b.sentCount()).valid);  // not sent yet
    // Removing the front entry, which was sent, also lowers the sent count. Otherwise the send
    // position would skip counter 4.
    b.popFront();
    EXPECT_EQ(b.sentCount(), 3U);
    // Rewinding makes everything still held unsent again. Counter 0 is gone, so sending restarts
    // at 1.
    b.rewindSend();
    EXPECT_EQ(b.nextUnsent().key.counter, 1U);
}

TEST(Backlog, EntriesCostTheirPayloadPlusSixteenBytes) {
    Backlog b(1 << 20);
    for (uint32_t k = 0; k < 1000; ++k) {
        ASSERT_TRUE(b.push(MessageKey{1, k}, payloadOf(k, 10)));
    }
    EXPECT_EQ(b.bytesUsed(), 1000U * 26);
}

struct AckCase {
    const char* name;
    const char* json;
    PubAck::Kind kind;
    uint64_t sequence;
    bool duplicate;
    // Taken from err_code, not from code, and 0 when the reply has no err_code.
    int errorCode;
    // Kept as it stands in the JSON, with escapes not decoded, so an escaped quote keeps its
    // backslash.
    const char* description;
};

// An error key decides the result even beside a stream, and text inside a nested value or a string
// does not count as a key. Anything doubtful must be Malformed, since reading it as Stored would
// confirm a message the stream may not hold.
TEST(PubAck, ReadsTheTwoShapesByTheirTopLevelKeysAndNothingElse) {
    using K = PubAck::Kind;
    const AckCase cases[] = {
        {"stored", R"({"stream":"PLANT","seq":12})", K::Stored, 12, false, 0, ""},
        {"duplicate", R"({"stream":"PLANT","seq":12,"duplicate":true})", K::Stored, 12, true, 0,
         ""},
        {"domain and spaces", " { \"stream\" : \"P\" , \"domain\":\"hub\", \"seq\" : 3 }\r\n",
         K::Stored, 3, false, 0, ""},
        {"keys in any order", R"({"seq":7,"stream":"P"})", K::Stored, 7, false, 0, ""},
        {"unknown keys skipped", R"({"a":[1,{"b":[true,null,-1.5e3]}],"stream":"S","seq":2})",
         K::Stored, 2, false, 0, ""},
        {"a stream named error", R"({"stream":"error","seq":1})", K::Stored, 1, false, 0, ""},
        {"refused", R"({"error":{"code":503,"err_code":10077,"description":"no leader"}})",
         K::Refused, 0, false, 10077, "no leader"},
        {"refused beside a stream", R"({"stream":"P","error":{"code":400,"description":"x"}})",
         K::Refused, 0, false, 0, "x"},
        {"a description naming seq", R"({"error":{"err_code":1,"description":"\"seq\":5"}})",
         K::Refused, 0, false, 1, R"(\"seq\":5)"},
        {"no stream", R"({"seq":12})", K::Malformed, 0, false, 0, ""},
        {"no sequence", R"({"stream":"P"})", K::Malformed, 0, false, 0, ""},
        {"empty", "", K::Malformed, 0, false, 0, ""},
        {"empty object", "{}", K::Malformed, 0, false, 0, ""},
        {"not an object", R"(["stream","seq"])", K::Malformed, 0, false, 0, ""},
        {"cut short", R"({"stream":"P","seq":1)", K::Malformed, 0, false, 0, ""},
        {"trailing bytes", R"({"stream":"P","seq":1}x)", K::Malformed, 0, false, 0, ""},
        {"sequence too large", R"({"stream":"P","seq":99999999999999999999})", K::Malformed, 0,
         false, 0, ""},
        {"negative sequence", R"({"stream":"P","seq":-1})", K::Malformed, 0, false, 0, ""},
        {"fractional sequence", R"({"stream":"P","seq":1.5})", K::Malformed, 0, false, 0, ""},
        {"sequence twice", R"({"stream":"P","seq":1,"seq":2})", K::Malformed, 0, false, 0, ""},
        {"a raw newline in a string", "{\"stream\":\"P\nQ\",\"seq\":1}", K::Malformed, 0, false, 0,
         ""},
        {"an escape at the end", R"({"stream":"P\)", K::Malformed, 0, false, 0, ""},
        {"too deep", R"({"a":[[[[[[[[[[1]]]]]]]]]],"stream":"P","seq":1})", K::Malformed, 0, false,
         0, ""},
    };
    for (const AckCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PubAck ack = parsePubAck(c.json);
        EXPECT_EQ(ack.kind, c.kind);
        EXPECT_EQ(ack.sequence, c.sequence);
        EXPECT_EQ(ack.duplicate, c.duplicate);
        EXPECT_EQ(ack.errorCode, c.errorCode);
        EXPECT_EQ(ack.description, c.description);
    }
}

TEST(PubAck, TheDescriptionIsBoundedAndPrintable) {
    // The b's are a separate string because a hex escape takes every hex digit after it, so a b
    // right after \xa9 would become part of it. The description is 504 bytes long, enough to be
    // cut.
    const std::string json =
        "{\"error\":{\"code\":500,\"description\":\"a\x7f\xc3\xa9" + std::string(500, 'b') + "\"}}";
    const PubAck ack = parsePubAck(json);
    ASSERT_EQ(ack.kind, PubAck::Kind::Refused);
    EXPECT_EQ(ack.code, 500);
    ASSERT_EQ(ack.description.size(), kMaxDescription);
    // Replacement works byte by byte: the delete character gives one question mark and the
    // two-byte UTF-8 letter gives two.
    EXPECT_EQ(ack.description.substr(0, 5), "a???b");
}

TEST(PubAck, ReplyNumberTakesOnlyTheInboxAndDigits) {
    const std::string_view inbox = "_INBOX.k3j.4";
    EXPECT_EQ(replyNumber("_INBOX.k3j.4.0", inbox), 0U);
    EXPECT_EQ(replyNumber("_INBOX.k3j.4.1234567890123456789", inbox), 1234567890123456789ULL);
    // The 20-digit number would fit in 64 bits but is refused, while 19 digits pass; no 19-digit
    // number can overflow. The inbox ending in 41 shares the whole prefix, so the dot after it
    // must be checked too.
    for (const char* wrong :
         {"_INBOX.k3j.4", "_INBOX.k3j.4.", "_INBOX.k3j.4.12a", "_INBOX.k3j.4.-1", "_INBOX.k3j.41.2",
          "_INBOX.k3j.5.2", "_INBOX.k3j.4.12345678901234567890", "_INBOX.k3j.4x2", "", "2"}) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(replyNumber(wrong, inbox).has_value());
    }
}

}  // namespace
