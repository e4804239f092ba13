// The stream's answer to a publish as a hostile server may send it: the parser takes any
// bytes without reading past them, and what it gives back holds its promises (a
// description bounded and printable, a refusal without a sequence, nothing else for
// what is not one of the two shapes); the same bytes as a reply subject give a number
// only when the subject is exactly "<inbox>.<digits>".
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "bridge/delivery/PubAck.h"

using namespace bridge::delivery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const PubAck ack = parsePubAck(text);
    FUZZ_CHECK(ack.description.size() <= kMaxDescription);
    for (const char c : ack.description) {
        FUZZ_CHECK(c >= ' ' && c <= '~');
    }
    switch (ack.kind) {
        case PubAck::Kind::Stored:
            FUZZ_CHECK(ack.description.empty() && ack.code == 0 && ack.errorCode == 0);
            FUZZ_CHECK(text.find("\"seq\"") != std::string_view::npos);
            break;
        case PubAck::Kind::Refused:
            FUZZ_CHECK(ack.sequence == 0 && !ack.duplicate);
            FUZZ_CHECK(text.find("\"error\"") != std::string_view::npos);
            break;
        case PubAck::Kind::Malformed:
            FUZZ_CHECK(ack.sequence == 0 && ack.code == 0 && ack.errorCode == 0);
            break;
    }
    // Parsing is a pure function of the bytes.
    const PubAck again = parsePubAck(text);
    FUZZ_CHECK(again.kind == ack.kind && again.sequence == ack.sequence &&
               again.description == ack.description);

    constexpr std::string_view kInbox = "_INBOX.abc.7";
    const auto number = replyNumber(text, kInbox);
    if (number) {
        FUZZ_CHECK(text.substr(0, kInbox.size()) == kInbox && text[kInbox.size()] == '.');
        FUZZ_CHECK(std::to_string(*number).size() <= text.size() - kInbox.size() - 1);
    }
    const std::string subject = std::string(kInbox) + "." + std::to_string(size * 1000003ULL);
    FUZZ_CHECK(replyNumber(subject, kInbox) == size * 1000003ULL);
    return 0;
}
