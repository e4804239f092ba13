// The NATS protocol codec of the delivery's connection: what the server sends, parsed
// within bounds (hostile input), and what we send, byte for byte.
#include "bridge/nats/wire/Protocol.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bridge::nats::wire::appendConnect;
using bridge::nats::wire::appendHpubWithId;
using bridge::nats::wire::ConnectFields;
using bridge::nats::wire::endpointText;
using bridge::nats::wire::headerStatus;
using bridge::nats::wire::hpubWithIdSize;
using bridge::nats::wire::Parsed;
using bridge::nats::wire::parseInfo;
using bridge::nats::wire::ParseLimits;
using bridge::nats::wire::parseServerOp;
using bridge::nats::wire::parseServerUrl;
using bridge::nats::wire::ServerOp;
using Result = Parsed::Result;
using Kind = ServerOp::Kind;

// Checks the NATS codec from both directions: server bytes go through parseServerOp and parseInfo,
// and the output of appendConnect and appendHpubWithId is compared with exact text. Two tables
// drive parameterized tests, one for server operations and one for server URLs; each row names the
// expected outcome, and the detailed fields count only when parsing succeeds. The Hpub test joins
// the two directions by turning a written message into its server form and parsing it again. The
// cases share no mutable state, so they may run in any order.
struct OpCase {
    const char* name;
    std::string bytes;
    // Rows that expect More or Invalid stop here: the defaults below are never compared for them.
    Result result;
    Kind kind = Kind::Ok;
    // Bytes the parser takes from the front of the input, line end and payload included. For PING
    // followed by PONG it is 6, so the second operation stays for the next call.
    size_t used = 0;
    std::string subject{}, reply{}, headers{}, payload{}, text{};
    // Comes last, so a message row has to fill in all five strings, empty or not, before its sid.
    uint64_t sid = 0;
};

class ServerOps : public ::testing::TestWithParam<OpCase> {};

TEST_P(ServerOps, ParseAsTheProtocolSays) {
    const OpCase& c = GetParam();
    ParseLimits limits;
    // Small bounds let short literals cross them: a 70-byte line is over 64, and a declared size
    // of 33 is one over 32.
    limits.maxControlLine = 64;
    limits.maxMessage = 32;
    const Parsed p = parseServerOp(c.bytes, limits);
    // Fatal on a mismatch, because the operation's fields mean something only when the result is
    // Op. The parser's own reason is printed with the failure.
    ASSERT_EQ(p.result, c.result) << p.why;
    if (c.result != Result::Op) {
        // An incomplete or refused input must report nothing consumed, so a caller can keep its
        // buffer and try again once more bytes have arrived.
        EXPECT_EQ(p.used, 0U);
        return;
    }
    EXPECT_EQ(p.op.kind, c.kind);
    EXPECT_EQ(p.used, c.used);
    EXPECT_EQ(p.op.subject, c.subject);
    EXPECT_EQ(p.op.reply, c.reply);
    EXPECT_EQ(p.op.headers, c.headers);
    EXPECT_EQ(p.op.payload, c.payload);
    EXPECT_EQ(p.op.text, c.text);
    EXPECT_EQ(p.op.sid, c.sid);
}

// 79 bytes with its CRLF. The line is complete, so it shows that the bound also holds for a
// finished line, while the row of 70 x's shows it for one that has not ended: that must be
// Invalid, not More, or a buffer could grow without limit.
const std::string kLongLine = "INFO {" + std::string(70, ' ') + "}\r\n";

// The expected lengths add up line, payload and both CRLFs: msg_with_reply is 15 + 2 + 3 + 2 = 22.
// In HMSG the first size is the header block and the second the total, so 16 16 means 16 header
// bytes and an empty payload. Sizes are judged from the control line alone: 33 is refused before a
// payload byte arrives. The final function turns each row's name into the test's name, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerOps,
    ::testing::Values(
        OpCase{"ping", "PING\r\nPONG\r\n", Result::Op, Kind::Ping, 6},
        OpCase{"pong_lower_case", "pong\r\n", Result::Op, Kind::Pong, 6},
        OpCase{"ok", "+OK\r\n", Result::Op, Kind::Ok, 5},
        OpCase{"err_quoted", "-ERR 'Authorization Violation'\r\n", Result::Op, Kind::Err, 32, "",
               "", "", "", "Authorization Violation"},
        OpCase{"info", "INFO {\"headers\":true}\r\n", Result::Op, Kind::Info, 23, "", "", "", "",
               "{\"headers\":true}"},
        OpCase{"msg_with_reply", "MSG a.b 7 r.1 3\r\nabc\r\n", Result::Op, Kind::Msg, 22, "a.b",
               "r.1", "", "abc", "", 7},
        OpCase{"msg_tabs_no_reply", "MSG\ta\t12\t0\r\n\r\n", Result::Op, Kind::Msg, 14, "a", "", "",
               "", "", 12},
        OpCase{"hmsg_no_responders", "HMSG _I.1.5 3 16 16\r\nNATS/1.0 503\r\n\r\n\r\n", Result::Op,
               Kind::Msg, 39, "_I.1.5", "", "NATS/1.0 503\r\n\r\n", "", "", 3},
        OpCase{"msg_payload_may_hold_crlf", "MSG a 1 4\r\n\r\n\r\n\r\n", Result::Op, Kind::Msg, 17,
               "a", "", "", "\r\n\r\n", "", 1},
        // Not complete yet: nothing taken.
        OpCase{"line_not_ended", "PIN", Result::More},
        OpCase{"payload_not_all_there", "MSG a 1 10\r\nabc", Result::More},
        OpCase{"trailing_crlf_not_there", "MSG a 1 3\r\nabc", Result::More},
        // Hostile or broken: the connection goes.
        OpCase{"unknown_op", "HELLO\r\n", Result::Invalid},
        OpCase{"ping_with_junk", "PING x\r\n", Result::Invalid},
        OpCase{"msg_size_not_a_number", "MSG a 1 3x\r\nabc\r\n", Result::Invalid},
        OpCase{"msg_size_negative", "MSG a 1 -3\r\nabc\r\n", Result::Invalid},
        OpCase{"msg_size_overflows", "MSG a 1 99999999999999999999\r\n", Result::Invalid},
        OpCase{"msg_too_few_fields", "MSG a 3\r\n", Result::Invalid},
        OpCase{"msg_too_many_fields", "MSG a 1 r x 3\r\nabc\r\n", Result::Invalid},
        OpCase{"msg_over_the_bound", "MSG a 1 33\r\n", Result::Invalid},
        OpCase{"payload_not_followed_by_crlf", "MSG a 1 3\r\nabcde", Result::Invalid},
        OpCase{"header_larger_than_message", "HMSG a 1 9 3\r\n", Result::Invalid},
        OpCase{"control_line_over_the_bound", kLongLine, Result::Invalid},
        OpCase{"unended_line_over_the_bound", std::string(70, 'x'), Result::Invalid}),
    [](const auto& param) { return std::string(param.param.name); });

// Zero means no status. A 503 in a later header line does not count, a four-digit number is not
// cut down to 503, and another protocol name in front makes the line no status line at all.
TEST(HeaderStatus, ReadsTheStatusOfTheFirstLineOnly) {
    EXPECT_EQ(headerStatus("NATS/1.0 503\r\n\r\n"), 503);
    EXPECT_EQ(headerStatus("NATS/1.0 408 Request Timeout\r\n\r\n"), 408);
    EXPECT_EQ(headerStatus("NATS/1.0\r\nStatus: 503\r\n\r\n"), 0);
    EXPECT_EQ(headerStatus("NATS/1.0 5030\r\n\r\n"), 0);
    EXPECT_EQ(headerStatus("HTTP/1.1 503\r\n\r\n"), 0);
    EXPECT_EQ(headerStatus(""), 0);
}

TEST(Info, TakesWhatTheConnectionNeedsAndSkipsTheRest) {
    const auto info =
        parseInfo(R"({"server_id":"N1","version":"2.9.10","headers":true,"max_payload":1048576,)"
                  R"("tls_required":true,"nested":{"a":[1,{"b":null}]},)"
                  R"("connect_urls":["10.0.0.1:4222","[::1]:4223","bad\"escape:1"],"ldm":false})");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->headers);
    EXPECT_TRUE(info->tlsRequired);
    // The document has no such key, so an absent flag reads as false rather than failing the
    // parse.
    EXPECT_FALSE(info->tlsAvailable);
    EXPECT_EQ(info->maxPayload, 1048576U);
    // The entry with an escaped quote is dropped and the other two keep their order; one such
    // address does not cost the whole INFO.
    EXPECT_EQ(info->connectUrls, (std::vector<std::string>{"10.0.0.1:4222", "[::1]:4223"}));
    // These refuse the whole document: empty or unclosed text, a known key with the wrong type or
    // a negative size, an array at the top, and text after the closing brace.
    for (const char* broken : {"", "{", "{\"headers\":1}", "{\"connect_urls\":[1]}", "[]",
                               "{\"max_payload\":-1}", "{} x"}) {
        EXPECT_FALSE(parseInfo(broken)) << broken;
    }
}

TEST(Connect, EscapesEveryStringItWrites) {
    std::string out;
    ConnectFields f;
    f.name = "morvalin";
    f.version = "1.3.2";
    f.user = "plant";
    f.password = "p\"w\\x\x01";
    appendConnect(out, f);
    EXPECT_EQ(out,
              "CONNECT {\"verbose\":false,\"pedantic\":false,\"tls_required\":false,\"name\":"
              "\"morvalin\",\"lang\":\"C++\",\"version\":\"1.3.2\",\"protocol\":1,\"headers\":"
              "true,\"no_responders\":true,\"user\":\"plant\",\"pass\":\"p\\\"w\\\\x\\u0001\"}"
              "\r\n");
    // appendConnect adds to what is there, so without this the user key of the first message would
    // still be found below.
    out.clear();
    ConnectFields token;
    token.token = "s3cret";
    token.tlsRequired = true;
    appendConnect(out, token);
    EXPECT_NE(out.find("\"tls_required\":true"), std::string::npos);
    // The closing brace in the pattern shows that nothing follows the token. With user left empty,
    // its key is not written at all.
    EXPECT_NE(out.find(",\"auth_token\":\"s3cret\"}"), std::string::npos);
    EXPECT_EQ(out.find("\"user\""), std::string::npos);
}

TEST(Hpub, WritesTheMessageIdHeaderAndItsSizesExactly) {
    // The leading x must survive, which shows that the function appends instead of replacing the
    // buffer.
    std::string out = "x";
    // Ends in CRLF itself, so only the declared sizes can tell where the payload stops.
    const std::vector<uint8_t> payload = {'a', 'b', '\r', '\n'};
    appendHpubWithId(out, "plant.press", "_INBOX.q.0.17", "0123abcd", payload);
    // 35 bytes: 10 for the version line, 23 for the ID line and 2 for the blank line. With the 4
    // payload bytes the control line must therefore say 35 39.
    const std::string header = "NATS/1.0\r\nNats-Msg-Id: 0123abcd\r\n\r\n";
    EXPECT_EQ(out, "xHPUB plant.press _INBOX.q.0.17 " + std::to_string(header.size()) + " " +
                       std::to_string(header.size() + 4) + "\r\n" + header + "ab\r\n\r\n");
    // One less than the buffer, because the x was there before. The predicted size has to match
    // the written bytes exactly.
    EXPECT_EQ(hpubWithIdSize("plant.press", "_INBOX.q.0.17", "0123abcd", 4), out.size() - 1);
    // What we write, the server's side of the parser reads back as one message.
    const std::string asServer =
        "HMSG plant.press 9 " + out.substr(std::string_view("xHPUB plant.press ").size());
    // The swapped prefix puts a sid after the subject, as HMSG has it; reply, sizes, header and
    // payload are the bytes written above, unchanged.
    const Parsed p = parseServerOp(asServer, ParseLimits{});
    ASSERT_EQ(p.result, Result::Op) << p.why;
    EXPECT_EQ(p.op.headers, header);
    EXPECT_EQ(p.op.payload, "ab\r\n");
}

// Credentials stay out of the text, the default port 4222 is filled in, and the brackets are put
// back around a host that the parser stores without them.
TEST(Endpoint, NamesHostAndPortWithIPv6InBrackets) {
    std::string error;
    EXPECT_EQ(endpointText(*parseServerUrl("nats://u:p@[::1]:4333", error)), "[::1]:4333");
    EXPECT_EQ(endpointText(*parseServerUrl("tls://nats.example", error)), "nats.example:4222");
}

struct UrlCase {
    const char* name;
    const char* text;
    // When false, the fields below are not compared; only a non-empty error text is required.
    bool readable;
    bool tls = false;
    const char* host = "";
    uint16_t port = 0;
    const char* user = "";
    const char* password = "";
    const char* token = "";
};

class ServerUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ServerUrls, ReadLikeTheCoreConnectionReadsThem) {
    const UrlCase& c = GetParam();
    std::string error;
    const auto url = parseServerUrl(c.text, error);
    ASSERT_EQ(url.has_value(), c.readable) << error;
    if (!c.readable) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->token, c.token);
}

// Credentials end at the last @ and split at their first colon: a@b:c@d@h:2 gives user a@b,
// password c@d and host h. By the same rule the comma row connects to h2 and everything between
// the first colon and the last @ becomes the password. Without a colon, or with nothing after it,
// the text is a token. Secrets are taken literally, so %41 is not decoded and / ? # do not end the
// host part.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerUrls,
    ::testing::Values(
        UrlCase{"plain", "nats://127.0.0.1:4222", true, false, "127.0.0.1", 4222},
        UrlCase{"default_port", "nats://host", true, false, "host", 4222},
        UrlCase{"no_scheme", " host:5000 ", true, false, "host", 5000},
        UrlCase{"tls_upper_case", "TLS://h:1", true, true, "h", 1},
        UrlCase{"user_password_last_at", "nats://a@b:c@d@h:2", true, false, "h", 2, "a@b", "c@d"},
        UrlCase{"password_with_colon", "nats://u:a:b@h", true, false, "h", 4222, "u", "a:b"},
        UrlCase{"secret_with_url_syntax", "nats://tok/en,x?#%41@h", true, false, "h", 4222, "", "",
                "tok/en,x?#%41"},
        UrlCase{"token", "nats://tok@h", true, false, "h", 4222, "", "", "tok"},
        UrlCase{"empty_password_is_a_token", "nats://tok:@h", true, false, "h", 4222, "", "",
                "tok"},
        UrlCase{"password_alone_sends_nothing", "nats://:pw@h", true, false, "h", 4222},
        UrlCase{"ipv6", "nats://[::1]:4333", true, false, "::1", 4333},
        // One URL, as the core connection's client reads it: a comma is not a list.
        UrlCase{"comma_is_not_a_list", "nats://u:p@h1:4222,nats://u:p@h2:4223", true, false, "h2",
                4223, "u", "p@h1:4222,nats://u:p"},
        UrlCase{"bad_scheme", "http://h", false}, UrlCase{"bad_port", "nats://h:99999", false},
        UrlCase{"port_not_a_number", "nats://h:x", false},
        UrlCase{"no_host", "nats://:4222", false},
        UrlCase{"unclosed_ipv6", "nats://[::1:4222", false}, UrlCase{"empty", "  ", false}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
