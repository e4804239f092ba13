// Class 1 I/O datagrams, the T->O filter and serial-number comparison.
#include <gtest/gtest.h>

#include "Bytes.h"
#include "codec/Cpf.h"
#include "codec/IoDatagram.h"

namespace {

using namespace eipScanner::codec;
using eipTest::Bytes;
using eipTest::concat;
using eipTest::hex;

constexpr uint32_t kDevice = 0x7F000002;  // 127.0.0.2
// The four bytes all differ, so a connection ID decoded in the wrong byte order cannot compare
// equal: on the wire it is 78 56 34 12.
constexpr uint32_t kConnection = 0x12345678;

// A T->O datagram without run/idle header, sequence numbers `encap` and `cip`, data AA BB.
Bytes ttoDatagram(uint32_t connection, uint32_t encap, uint16_t cip) {
    // Multi-byte fields go out low byte first. The fields start at offsets 0 (item count), 2 and 4
    // (address item type and length), 6 (connection ID), 10 (encapsulation sequence), 14 and 16
    // (data item type and length), 18 (CIP sequence) and 20 (data), 22 bytes in all. The
    // BrokenDatagram table patches by these offsets, so a change of layout here must be carried
    // over there.
    return concat({
        {0x02, 0x00},  // item count 2
        {0x02, 0x80},  // sequenced address item
        {0x08, 0x00},  // length 8
        {static_cast<uint8_t>(connection), static_cast<uint8_t>(connection >> 8),
         static_cast<uint8_t>(connection >> 16), static_cast<uint8_t>(connection >> 24)},
        {static_cast<uint8_t>(encap), static_cast<uint8_t>(encap >> 8),
         static_cast<uint8_t>(encap >> 16), static_cast<uint8_t>(encap >> 24)},
        {0xB1, 0x00},  // connected data item
        {0x04, 0x00},  // length 4: sequence count + 2 data bytes
        {static_cast<uint8_t>(cip), static_cast<uint8_t>(cip >> 8)},
        {0xAA, 0xBB},  // data
    });
}

TEST(IoDatagram, GoodTtoODatagramDecodesIdsSequencesAndData) {
    IoDatagram datagram;
    const Bytes bytes = ttoDatagram(kConnection, 7, 0x0102);
    ASSERT_TRUE(decodeIoDatagram(bytes, false, datagram).ok());
    EXPECT_EQ(datagram.connectionId, kConnection);
    EXPECT_EQ(datagram.encapsulationSequence, 7u);
    EXPECT_EQ(datagram.cipSequence, 0x0102);
    // With false passed to the decoder, the bytes after the sequence count are all data, so the
    // header field keeps 0 and AA BB is not taken for part of a header.
    EXPECT_EQ(datagram.runIdleHeader, 0u);
    EXPECT_EQ(hex(datagram.data), "AA BB");
}

TEST(IoDatagram, OtoTDatagramWithRunIdleHeaderAndNoDataIsWhatTheLibrarySends) {
    IoDatagram datagram;
    datagram.connectionId = 0xD0000001;
    datagram.encapsulationSequence = 1;
    datagram.cipSequence = 1;
    datagram.runIdleHeader = kRunIdleRun;
    std::array<uint8_t, 64> buffer{};
    const size_t length = encodeIoDatagram(datagram, true, buffer);
    // The literal bytes pin the wire format. The round trip below could not do that alone, since
    // an encoder and decoder that share the same mistake would still agree with each other.
    const Bytes expected = concat({
        {0x02, 0x00},              // item count 2
        {0x02, 0x80, 0x08, 0x00},  // sequenced address item, 8 bytes
        {0x01, 0x00, 0x00, 0xD0},  // O->T connection ID
        {0x01, 0x00, 0x00, 0x00},  // encapsulation sequence number 1
        {0xB1, 0x00, 0x06, 0x00},  // connected data item, 6 bytes
        {0x01, 0x00},              // CIP sequence count 1
        {0x01, 0x00, 0x00, 0x00},  // run/idle header: run
    });
    EXPECT_EQ(hex(std::span<const uint8_t>(buffer.data(), length)), hex(expected));
    IoDatagram decoded;
    ASSERT_TRUE(
        decodeIoDatagram(std::span<const uint8_t>(buffer.data(), length), true, decoded).ok());
    EXPECT_EQ(decoded, datagram);
}

TEST(IoDatagram, EveryTruncationIsIncomplete) {
    const Bytes bytes = ttoDatagram(kConnection, 7, 1);
    // Stops one short of the full 22 bytes, so each input is a proper prefix of a good datagram.
    // At length 20, for example, the data item announces 4 bytes but 2 are there, which counts as
    // incomplete and not as malformed.
    for (size_t length = 0; length < bytes.size(); ++length) {
        IoDatagram datagram;
        EXPECT_EQ(
            decodeIoDatagram(std::span<const uint8_t>(bytes).first(length), false, datagram).status,
            DecodeStatus::incomplete)
            << length;
    }
}

// One defect: `bytes` overwrite a good datagram from `offset` on, and the rest stays intact.
struct BrokenDatagram {
    const char* name;
    size_t offset;
    Bytes bytes;
};

class IoDatagramBroken : public ::testing::TestWithParam<BrokenDatagram> {};

TEST_P(IoDatagramBroken, IsMalformed) {
    Bytes bytes = ttoDatagram(kConnection, 7, 1);
    // Overwrites in place and never grows the vector, so offset plus patch size must stay within
    // the 22 bytes of the datagram.
    std::copy(GetParam().bytes.begin(), GetParam().bytes.end(),
              bytes.begin() + static_cast<long>(GetParam().offset));
    IoDatagram datagram;
    EXPECT_EQ(decodeIoDatagram(bytes, false, datagram).status, DecodeStatus::malformed);
}

// The last two rows differ in kind: a data item length of 1 cannot hold the 2-byte sequence count,
// while a length of 3 can but leaves one byte of the datagram unclaimed. The names become part of
// the test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, IoDatagramBroken,
    ::testing::Values(BrokenDatagram{"OneItem", 0, {0x01, 0x00}},
                      BrokenDatagram{"ThreeItems", 0, {0x03, 0x00}},
                      BrokenDatagram{"ConnectedAddressInsteadOfSequenced", 2, {0xA1, 0x00}},
                      BrokenDatagram{"SequencedAddressOfFourBytes", 4, {0x04, 0x00}},
                      BrokenDatagram{"UnconnectedDataInsteadOfConnected", 14, {0xB2, 0x00}},
                      BrokenDatagram{"DataItemShorterThanTheSequenceCount", 16, {0x01, 0x00}},
                      BrokenDatagram{"DataItemShorterThanTheBytes", 16, {0x03, 0x00}}),
    [](const auto& param) { return param.param.name; });

TEST(IoDatagram, ExtraBytesAfterTheDataItemAreMalformed) {
    Bytes bytes = ttoDatagram(kConnection, 7, 1);
    // The item lengths still account for 22 bytes while the datagram now has 23.
    bytes.push_back(0x00);
    IoDatagram datagram;
    EXPECT_EQ(decodeIoDatagram(bytes, false, datagram).status, DecodeStatus::malformed);
}

TEST(IoDatagram, RunIdleExpectedButMissingIsMalformed) {
    IoDatagram datagram;
    // 4 bytes of connected data cannot hold sequence count + run/idle header.
    EXPECT_EQ(decodeIoDatagram(ttoDatagram(kConnection, 1, 1), true, datagram).status,
              DecodeStatus::malformed);
}

struct SequenceCase {
    uint32_t candidate;
    uint32_t last;
    bool newer;
};

class SerialNumberArithmetic : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SerialNumberArithmetic, TellsNewerFromStaleAcrossTheWrap) {
    EXPECT_EQ(sequenceIsNewer(GetParam().candidate, GetParam().last), GetParam().newer)
        << GetParam().candidate << " after " << GetParam().last;
}

// The expected values follow the difference candidate - last modulo 2^32: 1 to 0x7FFFFFFF is
// newer, 0 or anything from 0x80000000 up is not. For example, 5 - 0xFFFFFFFD wraps to 8, so 5 is
// newer, while 1 - 2 gives 0xFFFFFFFF, so 1 is stale.
INSTANTIATE_TEST_SUITE_P(Table, SerialNumberArithmetic,
                         ::testing::Values(SequenceCase{2, 1, true},              // next
                                           SequenceCase{1, 1, false},             // repeated
                                           SequenceCase{1, 2, false},             // older
                                           SequenceCase{0, 0xFFFFFFFF, true},     // wraps to 0
                                           SequenceCase{5, 0xFFFFFFFD, true},     // across the wrap
                                           SequenceCase{0xFFFFFFFF, 0, false},    // before the wrap
                                           SequenceCase{0x7FFFFFFF, 0, true},     // half way, newer
                                           SequenceCase{0x80000000, 0, false}));  // undefined: drop

TEST(TtoOFilter, AcceptsOnlyTheDevicesNewerDatagramsForThisConnection) {
    // One filter serves all steps, because it remembers the last accepted sequence number between
    // calls.
    TtoOFilter filter(kDevice, kConnection, false);
    IoDatagram datagram;
    using Verdict = TtoOFilter::Verdict;
    struct Step {
        uint32_t source;
        Bytes bytes;
        Verdict verdict;
    };
    // The order matters, as each verdict depends on the steps before it. After the wrap the last
    // accepted number is 0. The wrong-source and other-connection steps both carry number 1; had
    // either been recorded, the final step with number 1 would come out stale. The three-byte
    // input is a mere prefix of a datagram, yet the filter reports it as malformed and has no
    // separate verdict for incomplete here.
    const Step steps[] = {
        {kDevice, ttoDatagram(kConnection, 0xFFFFFFFE, 1), Verdict::accepted},  // any first one
        {kDevice, ttoDatagram(kConnection, 0xFFFFFFFF, 2), Verdict::accepted},
        {kDevice, ttoDatagram(kConnection, 0xFFFFFFFF, 2), Verdict::stale},     // repeated
        {kDevice, ttoDatagram(kConnection, 0xFFFFFFFE, 1), Verdict::stale},     // older
        {kDevice, ttoDatagram(kConnection, 0x00000000, 3), Verdict::accepted},  // wrapped
        {0x7F000003, ttoDatagram(kConnection, 1, 4), Verdict::wrongSource},
        {kDevice, ttoDatagram(kConnection ^ 1, 1, 4), Verdict::otherConnection},
        {kDevice, Bytes{0x02, 0x00, 0x02}, Verdict::malformed},
        // Rejected datagrams did not move the sequence on: number 1 is still new.
        {kDevice, ttoDatagram(kConnection, 1, 4), Verdict::accepted},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(filter.accept(step.source, step.bytes, datagram), step.verdict)
            << hex(step.bytes);
    }
    // The final accepted step carries CIP sequence count 4, and its decoded fields are left in the
    // caller's datagram.
    EXPECT_EQ(datagram.cipSequence, 4);
}

TEST(Cpf, ListDecodesItemsAsViewsAndRejectsMoreThanEight) {
    // Kept in a named variable because the decoded items are views into these bytes, which must
    // outlive their use.
    const Bytes list = concat({
        {0x02, 0x00},                    // two items
        {0x00, 0x00, 0x00, 0x00},        // null address
        {0xB1, 0x00, 0x02, 0x00, 1, 2},  // connected data, 2 bytes
    });
    CpfList decoded;
    ASSERT_TRUE(decodeCpf(list, decoded).ok());
    ASSERT_EQ(decoded.count, 2u);
    ASSERT_NE(decoded.find(kItemConnectedData), nullptr);
    EXPECT_EQ(hex(decoded.find(kItemConnectedData)->data), "01 02");
    EXPECT_EQ(decoded.find(kItemSequencedAddress), nullptr);
    EXPECT_EQ(decoded.uncountedBytes, 0u);

    Bytes longer = list;
    // A zero-length item header plus one stray byte, 5 bytes beyond the two counted items. The
    // list decoder reports them in uncountedBytes and still succeeds, whereas decodeIoDatagram
    // rejects trailing bytes. The count stays 2 although `decoded` is reused, so a new decode
    // replaces the earlier items.
    longer.insert(longer.end(), {0x01, 0x80, 0x00, 0x00, 0xAA});  // not counted
    ASSERT_TRUE(decodeCpf(longer, decoded).ok());
    EXPECT_EQ(decoded.count, 2u);
    EXPECT_EQ(decoded.uncountedBytes, 5u);

    // Nine complete null address items of 4 bytes each, so nothing but their number can cause the
    // rejection.
    Bytes nine = {0x09, 0x00};
    for (int i = 0; i < 9; ++i) {
        nine.insert(nine.end(), {0x00, 0x00, 0x00, 0x00});
    }
    EXPECT_EQ(decodeCpf(nine, decoded).status, DecodeStatus::malformed);
    // `decoded` held two items from the previous call; a failed decode must not leave them
    // visible.
    EXPECT_EQ(decoded.count, 0u);
}

TEST(Cpf, SocketAddressIsBigEndianSockaddrIn) {
    // Family 2, then port 08 AE, which is 8 * 256 + 174 = 2222, then the address and 8 zero bytes,
    // 16 in all. The high byte comes first here, unlike the item headers and sequence numbers in
    // the other tests.
    const Bytes item = {0x00, 0x02, 0x08, 0xAE, 0x7F, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    SocketAddress address;
    ASSERT_TRUE(decodeSocketAddress(item, address).ok());
    EXPECT_EQ(address, (SocketAddress{2222, 0x7F000002}));
    // Encoding must also restore the family and the zero padding, which the two-field
    // SocketAddress initializer above does not mention.
    EXPECT_EQ(hex(encodeSocketAddress(address)), hex(item));
}

}  // namespace
