// Forward Open and Forward Close: request bytes for given records, the library's
// additions and checks, and the decoding of good and broken replies.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Bytes.h"
#include "ConnectionParameters.h"
#include "codec/CipStatus.h"
#include "codec/Encapsulation.h"
#include "codec/ForwardOpen.h"
#include "codec/IoDatagram.h"

namespace {

using namespace eipScanner::codec;
using eipScanner::ConnectionParameters;
using eipTest::Bytes;
using eipTest::concat;
using eipTest::hex;

// The bridge's record with the default instances 4, 2, 1 and T->O size `t2oSize`.
ConnectionParameters bridgeRecord(std::vector<uint8_t> path, uint16_t t2oSize) {
    ConnectionParameters record;
    record.o2tNetworkConnectionId = 0;
    record.t2oNetworkConnectionId = 0x12345678;  // as the manager would propose it
    record.connectionSerialNumber = 0x1234;      // as the manager would pick it
    record.originatorVendorId = 0x0156;
    record.originatorSerialNumber = 0x12345;
    record.connectionTimeoutMultiplier = 5;
    record.o2tRPI = 2000;
    record.o2tNetworkConnectionParams = 0x4800;
    record.t2oRPI = 2000;
    record.t2oNetworkConnectionParams = 0x4800 | t2oSize;
    record.transportTypeTrigger = 0x01;
    record.o2tRealTimeFormat = true;
    record.t2oRealTimeFormat = false;
    record.connectionPath = std::move(path);
    return record;
}

Bytes forwardOpenBytes(uint8_t t2oSizeLow, uint8_t t2oSizeHigh, Bytes path) {
    return concat({
        {0x54},                                   // service Forward Open
        {0x02, 0x20, 0x06, 0x24, 0x01},           // 2 words: Connection Manager, instance 1
        {0x00},                                   // priority/time tick
        {0x00},                                   // time-out ticks
        {0x00, 0x00, 0x00, 0x00},                 // O->T connection ID (target's choice)
        {0x78, 0x56, 0x34, 0x12},                 // T->O connection ID proposed
        {0x34, 0x12},                             // connection serial number
        {0x56, 0x01},                             // originator vendor ID 0x0156
        {0x45, 0x23, 0x01, 0x00},                 // originator serial 0x12345
        {0x05},                                   // time-out multiplier 5
        {0x00, 0x00, 0x00},                       // reserved
        {0xD0, 0x07, 0x00, 0x00},                 // O->T RPI 2000 us
        {0x06, 0x48},                             // O->T 0x4800 + 2 sequence + 4 run/idle
        {0xD0, 0x07, 0x00, 0x00},                 // T->O RPI 2000 us
        {t2oSizeLow, t2oSizeHigh},                // T->O 0x4800 | (size + 2 sequence)
        {0x01},                                   // transport class 1, cyclic, client
        {static_cast<uint8_t>(path.size() / 2)},  // connection path size, words
        path,
    });
}

TEST(ForwardOpenRequest, DefaultRecordGoesOnTheWireWithTheClass1Additions) {
    const Bytes path = {0x20, 0x04, 0x24, 0x04, 0x2C, 0x02, 0x2C, 0x01};
    const auto request = makeForwardOpenRequest(bridgeRecord(path, 0));
    EXPECT_EQ(hex(encodeForwardOpenRequest(request)), hex(forwardOpenBytes(0x02, 0x48, path)));
}

TEST(ForwardOpenRequest, OtherInstancesAndSize100GoOnTheWireAsGiven) {
    const Bytes path = {0x20, 0x04, 0x24, 0x01, 0x2C, 0x65, 0x2C, 0x64};
    const auto request = makeForwardOpenRequest(bridgeRecord(path, 100));
    // T->O 0x4864 + 2 = 0x4866
    EXPECT_EQ(hex(encodeForwardOpenRequest(request)), hex(forwardOpenBytes(0x66, 0x48, path)));
}

TEST(ForwardOpenRequest, RunIdleHeaderInTtoOAddsFourBytesThere) {
    auto record = bridgeRecord({0x20, 0x04, 0x24, 0x04, 0x2C, 0x02, 0x2C, 0x01}, 10);
    record.t2oRealTimeFormat = true;
    record.o2tRealTimeFormat = false;
    const auto request = makeForwardOpenRequest(record);
    EXPECT_EQ(request.o2tParameters, 0x4802);
    EXPECT_EQ(request.t2oParameters, 0x4800 + 10 + 2 + 4);
}

TEST(ForwardOpenRequest, NonClass1TransportAddsNothing) {
    auto record = bridgeRecord({0x20, 0x04, 0x24, 0x04, 0x2C, 0x02, 0x2C, 0x01}, 10);
    record.transportTypeTrigger = 0x00;  // class 0
    const auto request = makeForwardOpenRequest(record);
    EXPECT_EQ(request.o2tParameters, 0x4800);
    EXPECT_EQ(request.t2oParameters, 0x480A);
}

TEST(ForwardOpenRequest, ZeroPathSizeIsDerivedAndAMatchingOneIsKept) {
    auto record = bridgeRecord({0x20, 0x04, 0x24, 0x04, 0x2C, 0x02, 0x2C, 0x01}, 0);
    record.connectionPathSize = 4;
    const Bytes encoded = encodeForwardOpenRequest(makeForwardOpenRequest(record));
    EXPECT_EQ(encoded[6 + 35], 4);  // path size byte after the 35 fixed bytes
}

TEST(ForwardOpenRequest, EncodedRequestDecodesToTheSameValues) {
    const auto request =
        makeForwardOpenRequest(bridgeRecord({0x20, 0x04, 0x24, 0x01, 0x2C, 0x65, 0x2C, 0x64}, 7));
    ForwardOpenRequest decoded;
    ASSERT_TRUE(decodeForwardOpenRequest(encodeForwardOpenRequest(request), decoded).ok());
    EXPECT_EQ(decoded, request);
}

struct InvalidRecord {
    const char* name;
    void (*change)(ConnectionParameters&);
    const char* message;  // a part of what()
};

class ForwardOpenInvalidRecord : public ::testing::TestWithParam<InvalidRecord> {};

TEST_P(ForwardOpenInvalidRecord, ThrowsInvalidArgumentWithAClearMessage) {
    auto record = bridgeRecord({0x20, 0x04, 0x24, 0x04, 0x2C, 0x02, 0x2C, 0x01}, 0);
    GetParam().change(record);
    try {
        (void)makeForwardOpenRequest(record);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForwardOpenInvalidRecord,
    ::testing::Values(
        InvalidRecord{"TtoOSizeThatOverflowsWithTheSequenceCount",
                      [](ConnectionParameters& r) { r.t2oNetworkConnectionParams = 0x4800 | 510; },
                      "T\u2192O connection size 510 plus 2 bytes"},
        InvalidRecord{"TtoOSizeAtTheFieldMaximum",
                      [](ConnectionParameters& r) { r.t2oNetworkConnectionParams = 0x4800 | 511; },
                      "exceeds 511 bytes"},
        InvalidRecord{"OtoTSizeThatOverflowsWithRunIdle",
                      [](ConnectionParameters& r) { r.o2tNetworkConnectionParams = 0x4800 | 506; },
                      "O\u2192T connection size 506 plus 6 bytes"},
        InvalidRecord{"ParametersWiderThan16Bits",
                      [](ConnectionParameters& r) { r.t2oNetworkConnectionParams = 0x14800; },
                      "do not fit the 16-bit word"},
        InvalidRecord{"MultiplierAboveSeven",
                      [](ConnectionParameters& r) { r.connectionTimeoutMultiplier = 8; },
                      "multiplier 8 is above 7"},
        InvalidRecord{"OtoTRpiOfZero", [](ConnectionParameters& r) { r.o2tRPI = 0; },
                      "O\u2192T RPI of 0"},
        InvalidRecord{"TtoORpiOfZero", [](ConnectionParameters& r) { r.t2oRPI = 0; },
                      "T\u2192O RPI of 0"},
        InvalidRecord{"OddPath", [](ConnectionParameters& r) { r.connectionPath.push_back(0x00); },
                      "not a whole number of 16-bit words"},
        InvalidRecord{"EmptyPath", [](ConnectionParameters& r) { r.connectionPath.clear(); },
                      "connection path is empty"},
        InvalidRecord{"PathLongerThan255Words",
                      [](ConnectionParameters& r) { r.connectionPath.assign(512, 0x00); },
                      "longer than 255 words"},
        InvalidRecord{"PathSizeThatContradictsThePath",
                      [](ConnectionParameters& r) { r.connectionPathSize = 3; },
                      "path size 3 words does not match the 8-byte"}),
    [](const auto& param) { return param.param.name; });

TEST(ForwardOpenRequest, LargestSizesThatFitAreAccepted) {
    auto record = bridgeRecord({0x20, 0x04, 0x24, 0x04, 0x2C, 0x02, 0x2C, 0x01}, 509);
    record.o2tNetworkConnectionParams = 0x4800 | 505;
    const auto request = makeForwardOpenRequest(record);
    EXPECT_EQ(request.t2oParameters & 0x1FF, 511);
    EXPECT_EQ(request.o2tParameters & 0x1FF, 511);
}

// The bridge's record for a Large Forward Open: the same flags 16 bits higher.
ConnectionParameters largeRecord(uint16_t t2oSize) {
    auto record = bridgeRecord({0x20, 0x04, 0x24, 0x04, 0x2C, 0x02, 0x2C, 0x01}, 0);
    record.o2tNetworkConnectionParams = 0x48000000;
    record.t2oNetworkConnectionParams = 0x48000000U | t2oSize;
    return record;
}

TEST(LargeForwardOpenRequest, GoesOnTheWireWith32BitParametersAndService0x5B) {
    const Bytes path = {0x20, 0x04, 0x24, 0x04, 0x2C, 0x02, 0x2C, 0x01};
    const Bytes expected = concat({
        {0x5B},                          // service Large Forward Open
        {0x02, 0x20, 0x06, 0x24, 0x01},  // 2 words: Connection Manager, instance 1
        {0x00, 0x00},                    // priority/time tick, time-out ticks
        {0x00, 0x00, 0x00, 0x00},        // O->T connection ID (target's choice)
        {0x78, 0x56, 0x34, 0x12},        // T->O connection ID proposed
        {0x34, 0x12},                    // connection serial number
        {0x56, 0x01},                    // originator vendor ID 0x0156
        {0x45, 0x23, 0x01, 0x00},        // originator serial 0x12345
        {0x05},                          // time-out multiplier 5
        {0x00, 0x00, 0x00},              // reserved
        {0xD0, 0x07, 0x00, 0x00},        // O->T RPI 2000 us
        {0x06, 0x00, 0x00, 0x48},        // O->T 0x48000000 + 2 sequence + 4 run/idle
        {0xD0, 0x07, 0x00, 0x00},        // T->O RPI 2000 us
        {0x7A, 0x05, 0x00, 0x48},        // T->O 0x48000000 | (1400 + 2) = 0x4800057A
        {0x01},                          // transport class 1, cyclic, client
        {0x04},                          // connection path size, words
        path,
    });
    const auto request = makeForwardOpenRequest(largeRecord(1400), true);
    EXPECT_EQ(hex(encodeForwardOpenRequest(request)), hex(expected));
    ForwardOpenRequest decoded;
    ASSERT_TRUE(decodeForwardOpenRequest(expected, decoded).ok());
    EXPECT_EQ(decoded, request);
    EXPECT_TRUE(decoded.large);
    EXPECT_EQ(connectionSize(decoded.t2oParameters, true), 1402U);
}

TEST(LargeForwardOpenRequest, AcceptsUpToOneUnfragmentedDatagramAndRefusesMore) {
    // 1500 - 20 (IPv4) - 8 (UDP) - 18 (CPF framing) = 1454 bytes on the wire.
    EXPECT_EQ(eipScanner::kMaxUnfragmentedConnectionSize, 1454U);
    EXPECT_EQ(kMaxIoDatagramSize, 1472U);
    const auto request = makeForwardOpenRequest(largeRecord(1452), true);
    EXPECT_EQ(request.t2oParameters, 0x48000000U | 1454U);
    try {
        (void)makeForwardOpenRequest(largeRecord(1453), true);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "T\u2192O connection size 1453 plus 2 bytes of Class 1 headers exceeds 1454 "
                  "bytes, the most one UDP datagram carries without IP fragmentation on Ethernet "
                  "(1500-byte MTU)");
    }
}

TEST(ForwardCloseRequest, CarriesTheConnectionTripleAndPath) {
    ForwardCloseRequest request;
    request.connectionSerialNumber = 0x1234;
    request.originatorVendorId = 0x0156;
    request.originatorSerialNumber = 0x12345;
    request.connectionPath = {0x20, 0x04, 0x24, 0x04, 0x2C, 0x02, 0x2C, 0x01};
    const Bytes expected = concat({
        {0x4E},                                            // service Forward Close
        {0x02, 0x20, 0x06, 0x24, 0x01},                    // Connection Manager, instance 1
        {0x00},                                            // priority/time tick
        {0x00},                                            // time-out ticks
        {0x34, 0x12},                                      // connection serial number
        {0x56, 0x01},                                      // originator vendor ID
        {0x45, 0x23, 0x01, 0x00},                          // originator serial number
        {0x04},                                            // path size, words
        {0x00},                                            // reserved
        {0x20, 0x04, 0x24, 0x04, 0x2C, 0x02, 0x2C, 0x01},  // connection path
    });
    const Bytes encoded = encodeForwardCloseRequest(request);
    EXPECT_EQ(hex(encoded), hex(expected));
    ForwardCloseRequest decoded;
    ASSERT_TRUE(decodeForwardCloseRequest(encoded, decoded).ok());
    EXPECT_EQ(decoded, request);
}

TEST(UnconnectedRequest, ForwardOpenCpfCarriesTheTtoOSocketAddressAfterTheData) {
    const Bytes request = {0x54, 0x02, 0x20, 0x06, 0x24, 0x01};
    const Bytes expected = concat({
        {0x03, 0x00},              // item count 3
        {0x00, 0x00, 0x00, 0x00},  // null address item, length 0
        {0xB2, 0x00, 0x06, 0x00},  // unconnected data item, length 6
        request,                   //
        {0x01, 0x80, 0x10, 0x00},  // T->O socket address item, length 16
        {0x00, 0x02},              // sin_family 2, big-endian
        {0x08, 0xAF},              // sin_port 2223, big-endian
        {0x00, 0x00, 0x00, 0x00},  // sin_addr 0
        {0, 0, 0, 0, 0, 0, 0, 0},  // sin_zero
    });
    EXPECT_EQ(hex(encodeUnconnectedCpf(request, SocketAddress{2223, 0})), hex(expected));
}

// ---- replies -------------------------------------------------------------------------

// The SendRRData reply data of a successful Forward Open, with an O->T socket address.
const Bytes kGoodReply = concat({
    {0x00, 0x00, 0x00, 0x00},  // interface handle
    {0x00, 0x00},              // timeout
    {0x03, 0x00},              // item count 3
    {0x00, 0x00, 0x00, 0x00},  // null address item
    {0xB2, 0x00, 0x1E, 0x00},  // unconnected data item, 30 bytes
    {0xD4, 0x00},              // reply to Forward Open, reserved
    {0x00, 0x00},              // general status 0, no additional status
    {0x01, 0x00, 0x00, 0xD0},  // O->T connection ID 0xD0000001
    {0x78, 0x56, 0x34, 0x12},  // T->O connection ID 0x12345678
    {0x34, 0x12},              // connection serial number
    {0x56, 0x01},              // originator vendor ID
    {0x45, 0x23, 0x01, 0x00},  // originator serial number
    {0xD0, 0x07, 0x00, 0x00},  // O->T API 2000
    {0xE8, 0x03, 0x00, 0x00},  // T->O API 1000
    {0x00, 0x00},              // application reply size 0, reserved
    {0x00, 0x80, 0x10, 0x00},  // O->T socket address item
    {0x00, 0x02, 0x08, 0xAE},  // AF_INET, port 2222
    {0x7F, 0x00, 0x00, 0x02},  // 127.0.0.2
    {0, 0, 0, 0, 0, 0, 0, 0},  // sin_zero
});

// The whole chain the manager runs over a Forward Open reply.
DecodeResult decodeForwardOpenReplyChain(std::span<const uint8_t> bytes, ForwardOpenReply& reply,
                                         UnconnectedReply& unconnected, CipReply& cip) {
    std::span<const uint8_t> cpf;
    DecodeResult result = decodeSendRRDataReplyData(bytes, cpf);
    if (result.ok()) {
        result = decodeUnconnectedReply(cpf, unconnected);
    }
    if (result.ok()) {
        result = decodeCipReply(unconnected.message, cip);
    }
    if (result.ok()) {
        result = decodeForwardOpenReplyData(cip.data, reply);
    }
    return result;
}

TEST(ForwardOpenReply, GoodReplyDecodesIdsIntervalsAndSocketAddress) {
    ForwardOpenReply reply;
    UnconnectedReply unconnected;
    CipReply cip;
    ASSERT_TRUE(decodeForwardOpenReplyChain(kGoodReply, reply, unconnected, cip).ok());
    EXPECT_EQ(cip.service, kServiceForwardOpen);
    EXPECT_EQ(cip.generalStatus, 0);
    EXPECT_EQ(reply.o2tConnectionId, 0xD0000001u);
    EXPECT_EQ(reply.t2oConnectionId, 0x12345678u);
    EXPECT_EQ(reply.connectionSerialNumber, 0x1234);
    EXPECT_EQ(reply.originatorVendorId, 0x0156);
    EXPECT_EQ(reply.originatorSerialNumber, 0x12345u);
    EXPECT_EQ(reply.o2tApi, 2000u);
    EXPECT_EQ(reply.t2oApi, 1000u);
    ASSERT_TRUE(unconnected.o2tAddress.has_value());
    EXPECT_EQ(*unconnected.o2tAddress, (SocketAddress{2222, 0x7F000002}));
    EXPECT_FALSE(unconnected.t2oAddress.has_value());
}

TEST(ForwardOpenReply, EveryTruncationFailsAndNeverDecodes) {
    // Cutting the socket address item off entirely leaves a valid reply without it, so
    // the item count is what makes each prefix wrong.
    for (size_t length = 0; length < kGoodReply.size(); ++length) {
        ForwardOpenReply reply;
        UnconnectedReply unconnected;
        CipReply cip;
        const auto result = decodeForwardOpenReplyChain(
            std::span<const uint8_t>(kGoodReply).first(length), reply, unconnected, cip);
        EXPECT_FALSE(result.ok()) << "prefix of " << length << " bytes decoded";
    }
}

struct BrokenReply {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;  // written at offset
    DecodeStatus status;
};

class ForwardOpenBrokenReply : public ::testing::TestWithParam<BrokenReply> {};

TEST_P(ForwardOpenBrokenReply, IsRejected) {
    Bytes bytes = kGoodReply;
    const BrokenReply& broken = GetParam();
    std::copy(broken.bytes.begin(), broken.bytes.end(),
              bytes.begin() + static_cast<long>(broken.offset));
    ForwardOpenReply reply;
    UnconnectedReply unconnected;
    CipReply cip;
    EXPECT_EQ(decodeForwardOpenReplyChain(bytes, reply, unconnected, cip).status, broken.status);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForwardOpenBrokenReply,
    ::testing::Values(
        BrokenReply{"ItemCountTooHigh", 6, {0x04, 0x00}, DecodeStatus::incomplete},
        BrokenReply{"ItemCountHostile", 6, {0xFF, 0xFF}, DecodeStatus::malformed},
        BrokenReply{"ItemLengthBeyondTheEnd", 14, {0xFF, 0xFF}, DecodeStatus::incomplete},
        BrokenReply{"ItemLengthShort", 14, {0x1D, 0x00}, DecodeStatus::incomplete},
        BrokenReply{"FirstItemNotNullAddress", 8, {0xA1, 0x00}, DecodeStatus::malformed},
        BrokenReply{"SecondItemNotUnconnectedData", 12, {0xB1, 0x00}, DecodeStatus::malformed},
        BrokenReply{"InterfaceNotCip", 0, {0x01}, DecodeStatus::malformed},
        BrokenReply{"ReplyBitMissing", 16, {0x54}, DecodeStatus::malformed},
        BrokenReply{"AdditionalStatusBeyondTheEnd", 19, {0xFF}, DecodeStatus::incomplete},
        BrokenReply{"ApplicationReplyBeyondTheEnd", 44, {0x10}, DecodeStatus::incomplete},
        BrokenReply{"SocketAddressFamilyNotInet", 50, {0x00, 0x0A}, DecodeStatus::malformed},
        BrokenReply{"SocketAddressItemShort", 48, {0x0F, 0x00}, DecodeStatus::malformed}),
    [](const auto& param) { return param.param.name; });

// Some adapters echo the originator's T->O socket address item after a refusal without
// counting it: the status must still be read, and the uncounted bytes only counted.
TEST(ForwardOpenReply, BytesAfterTheLastCountedItemAreCountedAndIgnored) {
    const Bytes refusal = concat({
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // interface handle, timeout
        {0x02, 0x00},                          // item count 2
        {0x00, 0x00, 0x00, 0x00},              // null address item
        {0xB2, 0x00, 0x08, 0x00},              // unconnected data item, 8 bytes
        {0xD4, 0x00, 0x01, 0x02},              // Forward Open reply, status 0x01, 2 words
        {0x27, 0x01, 0x02, 0x00},              // 0x0127, expected size 2
        {0x01, 0x80, 0x10, 0x00},              // uncounted T->O socket address item
        {0x00, 0x02, 0x08, 0xAE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    });
    std::span<const uint8_t> cpf;
    ASSERT_TRUE(decodeSendRRDataReplyData(refusal, cpf).ok());
    UnconnectedReply unconnected;
    ASSERT_TRUE(decodeUnconnectedReply(cpf, unconnected).ok());
    EXPECT_EQ(unconnected.uncountedBytes, 20u);
    EXPECT_FALSE(unconnected.t2oAddress.has_value());  // not decoded: not counted
    CipReply cip;
    ASSERT_TRUE(decodeCipReply(unconnected.message, cip).ok());
    EXPECT_EQ(cip.generalStatus, 0x01);
    EXPECT_EQ(cip.additionalStatus, (std::vector<uint16_t>{0x0127, 0x0002}));

    // The same in a success reply: an item the count leaves out is not used.
    Bytes success = kGoodReply;
    success[6] = 0x02;
    ForwardOpenReply reply;
    ASSERT_TRUE(decodeForwardOpenReplyChain(success, reply, unconnected, cip).ok());
    EXPECT_EQ(unconnected.uncountedBytes, 20u);
    EXPECT_FALSE(unconnected.o2tAddress.has_value());
    EXPECT_EQ(reply.t2oApi, 1000u);
}

TEST(ForwardOpenReply, RefusalDecodesStatusWordsWithoutSuccessData) {
    const Bytes message = {
        0xD4, 0x00,  // reply to Forward Open
        0x01,        // general status: connection failure
        0x02,        // two additional status words
        0x27, 0x01,  // extended status 0x0127
        0x02, 0x00,  // expected size 2
        0x34, 0x12, 0x56, 0x01, 0x45, 0x23, 0x01, 0x00, 0x00, 0x00,  // unsuccessful data
    };
    CipReply reply;
    ASSERT_TRUE(decodeCipReply(message, reply).ok());
    EXPECT_EQ(reply.generalStatus, 0x01);
    EXPECT_EQ(reply.additionalStatus, (std::vector<uint16_t>{0x0127, 0x0002}));
    EXPECT_EQ(reply.data.size(), 10u);
}

TEST(ForwardCloseReply, GoodReplyDecodesAndTruncationsDoNot) {
    const Bytes data = {
        0x34, 0x12,              // connection serial number
        0x56, 0x01,              // originator vendor ID
        0x45, 0x23, 0x01, 0x00,  // originator serial number
        0x01, 0x00,              // application reply: 1 word, reserved
        0xAA, 0xBB,              // application reply
    };
    ForwardCloseReply reply;
    ASSERT_TRUE(decodeForwardCloseReplyData(data, reply).ok());
    EXPECT_EQ(reply.connectionSerialNumber, 0x1234);
    EXPECT_EQ(reply.applicationReply, (Bytes{0xAA, 0xBB}));
    for (size_t length = 0; length < data.size(); ++length) {
        EXPECT_EQ(
            decodeForwardCloseReplyData(std::span<const uint8_t>(data).first(length), reply).status,
            DecodeStatus::incomplete);
    }
    Bytes longer = data;
    longer.push_back(0x00);
    EXPECT_EQ(decodeForwardCloseReplyData(longer, reply).status, DecodeStatus::malformed);
}

// ---- error texts ---------------------------------------------------------------------

struct StatusText {
    uint8_t general;
    std::vector<uint16_t> additional;
    const char* text;
};

class ForwardOpenRefusalText : public ::testing::TestWithParam<StatusText> {};

TEST_P(ForwardOpenRefusalText, NamesTheStatusInHex) {
    EXPECT_EQ(describeCipError("Forward Open refused", GetParam().general, GetParam().additional),
              GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForwardOpenRefusalText,
    ::testing::Values(
        StatusText{0x01,
                   {0x0100},
                   "Forward Open refused: general status 0x01, extended status 0x0100 "
                   "(connection in use or duplicate Forward Open)"},
        StatusText{0x01,
                   {0x0127, 0x0002},
                   "Forward Open refused: general status 0x01, extended status 0x0127 (invalid "
                   "O\u2192T size; the device may expect O\u2192T packets without the run/idle "
                   "header (heartbeat)), additional status 0x0002 (expected size 2)"},
        StatusText{0x01,
                   {0x0128, 0x000A},
                   "Forward Open refused: general status 0x01, extended status 0x0128 (invalid "
                   "T\u2192O size), additional status 0x000A (expected size 10)"},
        StatusText{0x01,
                   {0x0315},
                   "Forward Open refused: general status 0x01, extended status 0x0315 (invalid "
                   "segment in connection path)"},
        StatusText{
            0x01, {0x0999}, "Forward Open refused: general status 0x01, extended status 0x0999"},
        StatusText{0x01, {}, "Forward Open refused: general status 0x01 (connection failure)"},
        StatusText{0x08, {}, "Forward Open refused: general status 0x08 (service not supported)"},
        StatusText{0x04,
                   {0x0000},
                   "Forward Open refused: general status 0x04 (path segment error), additional "
                   "status 0x0000"}));

TEST(CipStatusNames, EveryRequiredExtendedStatusHasAName) {
    const std::vector<uint16_t> required = {0x0100, 0x0103, 0x0106, 0x0107, 0x0108, 0x0109,
                                            0x0111, 0x0113, 0x0114, 0x0127, 0x0128, 0x0315};
    for (const uint16_t status : required) {
        EXPECT_FALSE(extendedStatusName(status).empty()) << std::hex << status;
    }
    EXPECT_EQ(extendedStatusName(0x0107), "connection not found");
    EXPECT_EQ(describeEncapsulationStatus(0x0069),
              "encapsulation status 0x0069 (unsupported encapsulation protocol revision)");
    EXPECT_EQ(describeEncapsulationStatus(0x1234), "encapsulation status 0x1234");
}

}  // namespace
