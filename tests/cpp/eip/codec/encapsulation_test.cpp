// The encapsulation header, RegisterSession and SendRRData framing.
#include <gtest/gtest.h>

#include "Bytes.h"
#include "codec/Encapsulation.h"

namespace {

using eipScanner::codec::DecodeStatus;
using eipScanner::codec::EncapsulationHeader;
using namespace eipScanner::codec;
using eipTest::Bytes;
using eipTest::concat;
using eipTest::hex;

// RegisterSession request with sender context 01..08.
const Bytes kRegisterSession = concat({
    {0x65, 0x00},                                      // command RegisterSession
    {0x04, 0x00},                                      // length 4
    {0x00, 0x00, 0x00, 0x00},                          // session handle 0 (none yet)
    {0x00, 0x00, 0x00, 0x00},                          // status 0
    {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},  // sender context
    {0x00, 0x00, 0x00, 0x00},                          // options 0
    {0x01, 0x00},                                      // protocol version 1
    {0x00, 0x00},                                      // option flags 0
});

TEST(Encapsulation, RegisterSessionRequestHasVersionOneAndNoFlags) {
    EncapsulationHeader header;
    header.command = kCommandRegisterSession;
    header.senderContext = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto data = encodeRegisterSessionData();
    EXPECT_EQ(hex(encodeEncapsulationMessage(header, data)), hex(kRegisterSession));
}

TEST(Encapsulation, UnRegisterSessionIsAHeaderWithTheHandleAndNoData) {
    EncapsulationHeader header;
    header.command = kCommandUnRegisterSession;
    header.sessionHandle = 0x11223344;
    const Bytes expected = concat({
        {0x66, 0x00},                                      // command UnRegisterSession
        {0x00, 0x00},                                      // length 0
        {0x44, 0x33, 0x22, 0x11},                          // session handle
        {0x00, 0x00, 0x00, 0x00},                          // status
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // sender context
        {0x00, 0x00, 0x00, 0x00},                          // options
    });
    EXPECT_EQ(hex(encodeEncapsulationMessage(header, {})), hex(expected));
}

TEST(Encapsulation, HeaderDecodesEveryField) {
    EncapsulationHeader header;
    ASSERT_TRUE(decodeEncapsulationHeader(kRegisterSession, header).ok());
    EXPECT_EQ(header.command, kCommandRegisterSession);
    EXPECT_EQ(header.length, 4);
    EXPECT_EQ(header.sessionHandle, 0u);
    EXPECT_EQ(header.status, 0u);
    EXPECT_EQ(header.senderContext, (SenderContext{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Encapsulation, EveryTruncationOfAMessageIsIncompleteNeverMalformed) {
    for (size_t length = 0; length < kRegisterSession.size(); ++length) {
        EncapsulationHeader header;
        std::span<const uint8_t> data;
        const auto result = splitEncapsulationMessage(
            std::span<const uint8_t>(kRegisterSession).first(length), header, data);
        EXPECT_EQ(result.status, DecodeStatus::incomplete) << "prefix of " << length << " bytes";
    }
}

TEST(Encapsulation, TwoMessagesInOneBufferSplitOneAtATime) {
    const Bytes stream = concat({kRegisterSession, kRegisterSession});
    EncapsulationHeader header;
    std::span<const uint8_t> data;
    ASSERT_TRUE(splitEncapsulationMessage(stream, header, data).ok());
    EXPECT_EQ(data.size(), 4u);
    EXPECT_EQ(data.data(), stream.data() + 24);  // a view, nothing copied
}

TEST(Encapsulation, OptionsOtherThanZeroAreMalformed) {
    Bytes message = kRegisterSession;
    message[20] = 0x01;  // options = 1
    EncapsulationHeader header;
    EXPECT_EQ(decodeEncapsulationHeader(message, header).status, DecodeStatus::malformed);
}

TEST(Encapsulation, LengthAtTheMaximumIsAcceptedAndOneMoreIsNot) {
    Bytes header(24, 0);
    header[2] = 0xE7;  // 65511 = 0xFFE7
    header[3] = 0xFF;
    EncapsulationHeader decoded;
    EXPECT_TRUE(decodeEncapsulationHeader(header, decoded).ok());
    header[2] = 0xE8;  // 65512
    EXPECT_EQ(decodeEncapsulationHeader(header, decoded).status, DecodeStatus::malformed);
}

TEST(Encapsulation, RegisterSessionReplyDataIsChecked) {
    struct Case {
        Bytes data;
        DecodeStatus status;
    };
    const Case cases[] = {
        {{0x01, 0x00, 0x00, 0x00}, DecodeStatus::ok},               // version 1, flags 0
        {{0x01, 0x00, 0x00}, DecodeStatus::incomplete},             // truncated
        {{}, DecodeStatus::incomplete},                             // nothing
        {{0x02, 0x00, 0x00, 0x00}, DecodeStatus::malformed},        // version 2
        {{0x01, 0x00, 0x00, 0x00, 0x00}, DecodeStatus::malformed},  // one byte too many
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeRegisterSessionReplyData(c.data).status, c.status) << hex(c.data);
    }
}

TEST(Encapsulation, SendRRDataPrefixIsCipInterfaceAndTimeout) {
    const Bytes cpf = {0x00, 0x00};  // an empty CPF list
    EXPECT_EQ(hex(encodeSendRRDataData(0x000A, cpf)),
              hex(concat({
                  {0x00, 0x00, 0x00, 0x00},  // interface handle 0 (CIP)
                  {0x0A, 0x00},              // timeout
                  {0x00, 0x00},              // CPF item count 0
              })));
    std::span<const uint8_t> view;
    EXPECT_EQ(decodeSendRRDataReplyData(Bytes{0x00, 0x00, 0x00, 0x00, 0x00}, view).status,
              DecodeStatus::incomplete);
    EXPECT_EQ(decodeSendRRDataReplyData(Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, view).status,
              DecodeStatus::malformed);  // interface handle 1 is not CIP
}

}  // namespace
