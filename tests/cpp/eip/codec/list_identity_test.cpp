// ListIdentity: the request with its reply delay, and the decoding of good, truncated and
// hostile replies.
#include <gtest/gtest.h>

#include <string>

#include "Bytes.h"
#include "codec/ListIdentity.h"

namespace {

using namespace eipScanner::codec;
using eipTest::Bytes;
using eipTest::concat;
using eipTest::hex;

// A reply from a device at 0.0.0.0 (the sender's address), port 44818.
Bytes identityItem(const std::string& name, Bytes tail = {}) {
    Bytes item = concat({
        {0x01, 0x00},                                      // encapsulation protocol version 1
        {0x00, 0x02, 0xAF, 0x12, 0x00, 0x00, 0x00, 0x00},  // AF_INET, port 44818, 0.0.0.0
        {0, 0, 0, 0, 0, 0, 0, 0},                          // sin_zero
        {0x39, 0x30},                                      // vendor 12345
        {0x0C, 0x00},                                      // device type 12
        {0x4D, 0x00},                                      // product code 77
        {0x02, 0x05},                                      // revision 2.5
        {0x34, 0x00},                                      // status 0x0034
        {0x4E, 0x61, 0xBC, 0x00},                          // serial 0x00BC614E
        {static_cast<uint8_t>(name.size())},               // name length
    });
    item.insert(item.end(), name.begin(), name.end());
    item.push_back(0x03);  // state: operational
    item.insert(item.end(), tail.begin(), tail.end());
    return item;
}

Bytes reply(const std::vector<Bytes>& items, uint16_t command = 0x0063, uint32_t status = 0) {
    Bytes data = {static_cast<uint8_t>(items.size()), 0x00};
    for (const Bytes& item : items) {
        data.push_back(0x0C);
        data.push_back(0x00);
        data.push_back(static_cast<uint8_t>(item.size()));
        data.push_back(static_cast<uint8_t>(item.size() >> 8));
        data.insert(data.end(), item.begin(), item.end());
    }
    EncapsulationHeader header;
    header.command = command;
    header.status = status;
    header.senderContext = {0xE8, 0x03, 0, 0, 0, 0, 0, 0};
    return encodeEncapsulationMessage(header, data);
}

TEST(ListIdentityRequest, CarriesTheMaximumReplyDelayInTheSenderContext) {
    const auto request = encodeListIdentityRequest(1500, 0x0102030405060708);
    EXPECT_EQ(hex(request), hex(concat({
                                {0x63, 0x00},                          // ListIdentity
                                {0x00, 0x00},                          // no data
                                {0x00, 0x00, 0x00, 0x00},              // no session
                                {0x00, 0x00, 0x00, 0x00},              // status
                                {0xDC, 0x05},                          // 1500 ms
                                {0x08, 0x07, 0x06, 0x05, 0x04, 0x03},  // the tag
                                {0x00, 0x00, 0x00, 0x00},              // options
                            })));
}

TEST(ListIdentityReply, DecodesEveryFieldOfTheIdentityItem) {
    ListIdentityReply decoded;
    ASSERT_TRUE(decodeListIdentityReply(reply({identityItem("Sensor 5")}), decoded).ok());
    ASSERT_EQ(decoded.identities.size(), 1U);
    const CipIdentity& id = decoded.identities[0];
    EXPECT_EQ(id.protocolVersion, 1);
    EXPECT_EQ(id.socketAddress, (SocketAddress{44818, 0}));
    EXPECT_EQ(id.vendorId, 12345);
    EXPECT_EQ(id.deviceType, 12);
    EXPECT_EQ(id.productCode, 77);
    EXPECT_EQ(id.revisionMajor, 2);
    EXPECT_EQ(id.revisionMinor, 5);
    EXPECT_EQ(id.status, 0x0034);
    EXPECT_EQ(id.serialNumber, 0x00BC614EU);
    EXPECT_EQ(id.productName, "Sensor 5");
    EXPECT_EQ(id.state, 3);
    EXPECT_EQ(id.extraBytes, 0U);
    EXPECT_EQ(decoded.header.senderContext[0], 0xE8);
}

TEST(ListIdentityReply, FieldsOfLaterRevisionsAfterTheStateAreKeptCountedNotDecoded) {
    ListIdentityReply decoded;
    ASSERT_TRUE(
        decodeListIdentityReply(reply({identityItem("x", {0x12, 0x34, 0x01})}), decoded).ok());
    EXPECT_EQ(decoded.identities[0].extraBytes, 3U);
    EXPECT_EQ(decoded.identities[0].state, 3);
}

TEST(ListIdentityReply, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
    const Bytes whole = reply({identityItem("Sensor 5")});
    for (size_t length = 0; length < whole.size(); ++length) {
        ListIdentityReply decoded;
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_FALSE(decodeListIdentityReply(cut, decoded).ok()) << length;
        EXPECT_TRUE(decoded.identities.empty());
    }
}

struct BadReply {
    const char* name;
    Bytes bytes;
    const char* reason;
};

class ListIdentityBadReply : public ::testing::TestWithParam<BadReply> {};

TEST_P(ListIdentityBadReply, IsRefusedNamingWhy) {
    ListIdentityReply decoded;
    const DecodeResult result = decodeListIdentityReply(GetParam().bytes, decoded);
    EXPECT_FALSE(result.ok());
    EXPECT_STREQ(result.reason, GetParam().reason);
}

Bytes withItemLength(Bytes message, uint16_t length) {
    message[24 + 4] = static_cast<uint8_t>(length);
    message[24 + 5] = static_cast<uint8_t>(length >> 8);
    return message;
}

Bytes nameLengthOver(Bytes message) {
    message[24 + 6 + 32] = 0xFF;  // name length byte: 255, far past the item
    return message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListIdentityBadReply,
    ::testing::Values(
        BadReply{"AnotherCommand", reply({identityItem("a")}, 0x0065), "not a ListIdentity reply"},
        BadReply{"ErrorStatus", reply({identityItem("a")}, 0x0063, 0x0001),
                 "ListIdentity reply with an error status"},
        BadReply{"NoItems", reply({}), "ListIdentity reply without an identity item"},
        BadReply{"NameRunsPastTheItem", nameLengthOver(reply({identityItem("abc")})),
                 "product name longer than the identity item"},
        BadReply{"ItemShorterThanItsFields", reply({Bytes(10, 0)}),
                 "identity item shorter than its fixed fields"},
        BadReply{"ItemLengthShorterThanTheItem", withItemLength(reply({identityItem("")}), 10),
                 "bytes after the ListIdentity reply's last item"},
        BadReply{"BytesAfterTheLength", concat({reply({identityItem("a")}), {0x00}}),
                 "bytes after the ListIdentity reply's length"},
        BadReply{"ImpossibleItemCount",
                 [] {
                     Bytes m = reply({identityItem("a")});
                     m[24] = 0xFF;
                     return m;
                 }(),
                 "CPF item count above 8"}),
    [](const auto& param) { return param.param.name; });

TEST(ListIdentityReply, AnItemCutBeforeItsStateIsNamed) {
    Bytes item = identityItem("abc");
    item.pop_back();  // no state byte
    ListIdentityReply decoded;
    const DecodeResult result = decodeListIdentityReply(reply({item}), decoded);
    EXPECT_STREQ(result.reason, "identity item ends before its state byte");
}

TEST(ListIdentityReply, EncodedIdentitiesDecodeToTheSame) {
    CipIdentity identity;
    identity.protocolVersion = 1;
    identity.socketAddress = {44818, 0x7F000002};
    identity.vendorId = 1;
    identity.productCode = 0xFFFF;
    identity.serialNumber = 0xFFFFFFFF;
    identity.productName = std::string(255, 'n');
    identity.state = 0xFF;
    const std::vector<CipIdentity> two{identity, identity};
    ListIdentityReply decoded;
    ASSERT_TRUE(decodeListIdentityReply(encodeListIdentityReply({}, two), decoded).ok());
    EXPECT_EQ(decoded.identities, two);
}

}  // namespace
