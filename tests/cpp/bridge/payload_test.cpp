// The two message formats subscribers depend on byte for byte, and the receive
// handler's debug text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "bridge/Payload.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pins the bridge's binary and JSON message layouts and its receive debug text to exact expected
// output. One table feeds the same sequence and data to both message builders, and separate tests
// cover lengths, timestamps, a 300-byte packet and reused buffers. The helpers binary and json
// build into a fresh buffer on each call, which also makes them the reference for the reuse test.
// A second table does the same for the debug text.
struct PayloadCase {
    const char* name;
    uint16_t sequence;
    Bytes data;
    Bytes binary;
    std::string json;  // with the timestamp 1700000000
};

class Payload : public ::testing::TestWithParam<PayloadCase> {};

// Ten digits long, which the expected JSON lengths further down depend on.
constexpr std::time_t kTimestamp = 1700000000;

// Starts from an empty buffer, so no earlier content can influence the result.
Bytes binary(uint16_t sequence, const Bytes& data) {
    Bytes out;
    bridge::buildBinaryPayload(out, sequence, data);
    return out;
}

std::string json(std::time_t timestamp, uint16_t sequence, const Bytes& data) {
    std::string out;
    bridge::buildJsonPayload(out, timestamp, sequence, data);
    return out;
}

TEST_P(Payload, binaryIsTheSequenceLittleEndianThenTheData) {
    EXPECT_EQ(binary(GetParam().sequence, GetParam().data), GetParam().binary);
}

TEST_P(Payload, jsonIsOneLineWithFixedKeysAndLowerCaseHex) {
    EXPECT_EQ(json(kTimestamp, GetParam().sequence, GetParam().data), GetParam().json);
}

// 4660 is 0x1234, so its bytes appear as 34 12; a big-endian writer would fail that row. With no
// data the binary message is still two bytes long and the JSON keeps an empty data string. The
// zero bytes in the last row must be kept as data and not end the message.
INSTANTIATE_TEST_SUITE_P(
    Examples, Payload,
    ::testing::Values(
        PayloadCase{"threeBytes",
                    7,
                    {0x01, 0xAB, 0xFF},
                    {0x07, 0x00, 0x01, 0xAB, 0xFF},
                    R"({"timestamp":1700000000,"sequence":7,"size":3,"data":"01abff"})"},
        PayloadCase{"highSequenceByte",
                    4660,
                    {0x0A},
                    {0x34, 0x12, 0x0A},
                    R"({"timestamp":1700000000,"sequence":4660,"size":1,"data":"0a"})"},
        PayloadCase{"noData",
                    65535,
                    {},
                    {0xFF, 0xFF},
                    R"({"timestamp":1700000000,"sequence":65535,"size":0,"data":""})"},
        PayloadCase{"sequenceZeroAndEdgeBytes",
                    0,
                    {0x00, 0x0A, 0xA0, 0xFF},
                    {0x00, 0x00, 0x00, 0x0A, 0xA0, 0xFF},
                    R"({"timestamp":1700000000,"sequence":0,"size":4,"data":"000aa0ff"})"}),
    [](const ::testing::TestParamInfo<PayloadCase>& p) { return std::string(p.param.name); });

// Keys and punctuation take 44 characters and the timestamp 10. The first example adds 1 for the
// sequence, 1 for the size and 6 hex digits: 62. The others add 4 + 1 + 2 and 5 + 1 + 0, giving 61
// and 60.
TEST(PayloadLengths, theWorkedExamplesHaveTheirDocumentedSizes) {
    EXPECT_EQ(json(kTimestamp, 7, Bytes{0x01, 0xAB, 0xFF}).size(), 62U);
    EXPECT_EQ(json(kTimestamp, 4660, Bytes{0x0A}).size(), 61U);
    EXPECT_EQ(json(kTimestamp, 65535, Bytes{}).size(), 60U);
}

// Zero is written as one digit, and a time before 1970 keeps its minus sign.
TEST(PayloadJson, timestampIsASignedDecimalWithoutPadding) {
    EXPECT_EQ(json(0, 1, Bytes{0x10}), R"({"timestamp":0,"sequence":1,"size":1,"data":"10"})");
    EXPECT_EQ(json(-1, 1, Bytes{}), R"({"timestamp":-1,"sequence":1,"size":0,"data":""})");
}

TEST(PayloadJson, aLargePacketKeepsDecimalNumbersAndTwoDigitsPerByte) {
    // More than 256 bytes, so every byte value occurs and the size needs three digits.
    Bytes data(300);
    std::string hex;
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i);
        static constexpr char kDigits[] = "0123456789abcdef";
        // The mask matters once i passes 255: 299 is 0x12B, and without it the shift would give
        // 18, beyond the 16 digits. With it the result is 2, then b, matching the byte stored
        // above.
        hex += kDigits[(i & 0xFFU) >> 4U];
        hex += kDigits[i & 0x0FU];
    }
    EXPECT_EQ(json(kTimestamp, 300, data),
              R"({"timestamp":1700000000,"sequence":300,"size":300,"data":")" + hex + R"("})");
    const Bytes message = binary(300, data);
    // Two sequence bytes plus 300 of data. Fatal on a mismatch, since the checks below index into
    // the message. 300 is 0x012C, hence 2C before 01.
    ASSERT_EQ(message.size(), 302U);
    EXPECT_EQ(message[0], 0x2C);
    EXPECT_EQ(message[1], 0x01);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), message.begin() + 2));
}

// The publisher keeps one buffer per format: each message replaces the last one whole,
// also when it is shorter, and the buffer stops growing once it has the packet size.
TEST(PayloadBuffer, aReusedBufferHoldsExactlyTheLatestMessage) {
    Bytes out;
    std::string text;
    bridge::buildBinaryPayload(out, 1, Bytes(40, 0xEE));
    bridge::buildJsonPayload(text, kTimestamp, 1, Bytes(40, 0xEE));
    // Taken after the 40-byte messages, so these are the capacities that later messages of that
    // size must leave unchanged.
    const size_t binaryCapacity = out.capacity();
    const size_t textCapacity = text.capacity();
    // Shorter than the message before: any byte left over from it would show in the comparisons.
    bridge::buildBinaryPayload(out, 7, Bytes{0x01, 0xAB, 0xFF});
    bridge::buildJsonPayload(text, kTimestamp, 7, Bytes{0x01, 0xAB, 0xFF});
    EXPECT_EQ(out, (Bytes{0x07, 0x00, 0x01, 0xAB, 0xFF}));
    EXPECT_EQ(text, R"({"timestamp":1700000000,"sequence":7,"size":3,"data":"01abff"})");
    // Back to the first size. Sequences 1 and 2 both have one digit, so the JSON is again 137
    // characters and needs no more room than before.
    bridge::buildBinaryPayload(out, 2, Bytes(40, 0x11));
    bridge::buildJsonPayload(text, kTimestamp, 2, Bytes(40, 0x11));
    EXPECT_EQ(out.capacity(), binaryCapacity);
    EXPECT_EQ(text.capacity(), textCapacity);
    // Compared with a message built in a new buffer: reuse must make no difference to the content.
    EXPECT_EQ(out, binary(2, Bytes(40, 0x11)));
    EXPECT_EQ(text, json(kTimestamp, 2, Bytes(40, 0x11)));
}

struct DebugCase {
    const char* name;
    // 64 bits wide, unlike the 16-bit sequence; the last row uses the largest value to show that
    // it is printed without truncation.
    uint64_t ordinal;
    uint16_t sequence;
    Bytes data;
    std::string text;
};

class ReceiveDebugText : public ::testing::TestWithParam<DebugCase> {};

// The space follows the last byte too, so trimming it would break the match; an empty packet ends
// right after data=.
TEST_P(ReceiveDebugText, countsSequenceSizeAndEveryByteFollowedByASpace) {
    EXPECT_EQ(
        bridge::makeReceiveDebugText(GetParam().ordinal, GetParam().sequence, GetParam().data),
        GetParam().text);
}

// Sequences are printed in decimal and bytes as two lower-case hex digits: 0x0F gives 0f, with its
// leading zero.
INSTANTIATE_TEST_SUITE_P(
    Examples, ReceiveDebugText,
    ::testing::Values(DebugCase{"tenthPacket",
                                10,
                                513,
                                {0x01, 0xAB, 0x00},
                                "EIP RX [10] seq=513 size=3 data=01 ab 00 "},
                      DebugCase{"emptyPacket", 1, 42, {}, "EIP RX [1] seq=42 size=0 data="},
                      DebugCase{"edgeBytes",
                                2,
                                0,
                                {0x00, 0x0F, 0xA0, 0xFF},
                                "EIP RX [2] seq=0 size=4 data=00 0f a0 ff "},
                      DebugCase{"highSequenceAndOrdinal",
                                18446744073709551615ULL,
                                65535,
                                {0x10},
                                "EIP RX [18446744073709551615] seq=65535 size=1 data=10 "}),
    [](const ::testing::TestParamInfo<DebugCase>& p) { return std::string(p.param.name); });

}  // namespace
