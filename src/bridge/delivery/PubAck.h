// The stream's answers to a publish, as they come back on the delivery's inbox: pure
// functions over the bytes, bounded, no allocation but the error's description (at most
// kMaxDescription printable bytes). What the server sends is hostile input: anything
// that is not one of the two documented shapes is Malformed, never a guess.
//
//   {"stream":"PLANT","seq":12}                    stored (",\"duplicate\":true" when
//                                                  it had the message already; a
//                                                  "domain" may follow)
//   {"error":{"code":503,"err_code":10077,"description":"..."}}  refused (a "stream"
//                                                  or "seq" beside it changes nothing)
//
// Only the top-level keys count: a stream named "error" or a description that mentions
// "seq" reads as what it is. Keys may come in any order; unknown keys are skipped
// (strings, numbers, literals, and objects or arrays up to kMaxDepth deep).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge::delivery {

struct PubAck {
    enum class Kind : uint8_t { Stored, Refused, Malformed };
    Kind kind = Kind::Malformed;
    uint64_t sequence = 0;  // Stored: the stream's sequence of the message
    bool duplicate = false;
    int code = 0;             // Refused: error.code (the HTTP-like status), 0 when absent
    int errorCode = 0;        // Refused: error.err_code (JetStream's own), 0 when absent
    std::string description;  // Refused: error.description, bytes outside ' '..'~' as '?'
};

constexpr size_t kMaxDescription = 200;
constexpr int kMaxDepth = 8;

PubAck parsePubAck(std::string_view data);

// The send number of a reply subject "<inbox>.<number>" (1 to 19 decimal digits, the
// inbox exactly), or nothing.
std::optional<uint64_t> replyNumber(std::string_view subject, std::string_view inbox) noexcept;

}  // namespace bridge::delivery
