// What the two kinds of session share about their TCP stream: the bytes read so far, split
// into whole messages, the requests they send, and how a message answers the request in
// flight. SessionInfo waits on it; AsyncSession is driven by a readiness loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/Encapsulation.h"

namespace eipScanner {

class EncapsulationStream {
public:
    // Room to read into; never empty (the buffer holds a whole message and more).
    std::span<uint8_t> space() noexcept;
    void filled(size_t count) noexcept { buffered_ += count; }
    void clear() noexcept { buffered_ = 0; }

    // Takes the next whole message off the front: ok (header and data, which views the
    // stream, valid until the next call of next() or space()), incomplete, or malformed.
    codec::DecodeResult next(codec::EncapsulationHeader& header, std::span<const uint8_t>& data);

private:
    void consume() noexcept;

    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(codec::kEncapsulationHeaderSize +
                                                        codec::kMaxEncapsulationDataLength + 4096);
    size_t buffered_ = 0;  // bytes received and not yet consumed
    size_t taken_ = 0;     // bytes of the message next() returned last, consumed at the next call
};

// One request in flight: its command and the sender context its reply must echo.
struct EncapsulationRequest {
    uint16_t command = 0;
    codec::SenderContext context{};
    std::vector<uint8_t> message;  // the whole message as sent
};

// A request with `command`, `data` and the sender context made from `contextNumber`.
EncapsulationRequest makeEncapsulationRequest(uint16_t command, uint32_t sessionHandle,
                                              uint64_t contextNumber,
                                              std::span<const uint8_t> data);

enum class ReplyMatch {
    reply,         // the reply to the request
    unrelated,     // another command or sender context: a late reply, or unasked for
    refused,       // the reply, with a non-zero encapsulation status
    otherSession,  // the reply, for another session handle
};
// What `header` is to `request` on a session with `sessionHandle` (0 while registering).
ReplyMatch matchReply(const codec::EncapsulationHeader& header, const EncapsulationRequest& request,
                      uint32_t sessionHandle) noexcept;

// "RegisterSession", "SendRRData", ... for error texts.
const char* encapsulationCommandName(uint16_t command) noexcept;
// The error text for a refused or foreign reply from `peer` (ReplyMatch refused or
// otherSession).
std::string replyFailure(ReplyMatch match, const codec::EncapsulationHeader& header,
                         const std::string& peer);
// Checks a RegisterSession reply (the handle its header gave, and its data); "" when
// good, else the reason.
std::string registerSessionProblem(uint32_t sessionHandle, std::span<const uint8_t> data,
                                   const std::string& peer);

}  // namespace eipScanner
