#include "EncapsulationStream.h"

#include <cstring>

#include "codec/CipStatus.h"

namespace eipScanner {

void EncapsulationStream::consume() noexcept {
    if (taken_ != 0) {
        std::memmove(buffer_.data(), buffer_.data() + taken_, buffered_ - taken_);
        buffered_ -= taken_;
        taken_ = 0;
    }
}

std::span<uint8_t> EncapsulationStream::space() noexcept {
    consume();
    return std::span<uint8_t>(buffer_.data() + buffered_, buffer_.size() - buffered_);
}

codec::DecodeResult EncapsulationStream::next(codec::EncapsulationHeader& header,
                                              std::span<const uint8_t>& data) {
    consume();
    const codec::DecodeResult result = codec::splitEncapsulationMessage(
        std::span<const uint8_t>(buffer_.data(), buffered_), header, data);
    if (result.ok()) {
        taken_ = codec::kEncapsulationHeaderSize + data.size();
    }
    return result;
}

EncapsulationRequest makeEncapsulationRequest(uint16_t command, uint32_t sessionHandle,
                                              uint64_t contextNumber,
                                              std::span<const uint8_t> data) {
    codec::EncapsulationHeader header;
    header.command = command;
    header.sessionHandle = sessionHandle;
    for (size_t i = 0; i < header.senderContext.size(); ++i) {
        header.senderContext[i] = static_cast<uint8_t>(contextNumber >> (8 * i));
    }
    EncapsulationRequest request;
    request.command = command;
    request.context = header.senderContext;
    request.message = codec::encodeEncapsulationMessage(header, data);
    return request;
}

ReplyMatch matchReply(const codec::EncapsulationHeader& header, const EncapsulationRequest& request,
                      uint32_t sessionHandle) noexcept {
    if (header.command != request.command || header.senderContext != request.context) {
        return ReplyMatch::unrelated;
    }
    if (header.status != codec::kEncapsulationSuccess) {
        return ReplyMatch::refused;
    }
    if (sessionHandle != 0 && header.sessionHandle != sessionHandle) {
        return ReplyMatch::otherSession;
    }
    return ReplyMatch::reply;
}

const char* encapsulationCommandName(uint16_t command) noexcept {
    switch (command) {
        case codec::kCommandRegisterSession:
            return "RegisterSession";
        case codec::kCommandUnRegisterSession:
            return "UnRegisterSession";
        case codec::kCommandSendRRData:
            return "SendRRData";
        default:
            return "encapsulation request";
    }
}

std::string replyFailure(ReplyMatch match, const codec::EncapsulationHeader& header,
                         const std::string& peer) {
    if (match == ReplyMatch::refused) {
        return std::string(encapsulationCommandName(header.command)) + " refused by " + peer +
               ": " + codec::describeEncapsulationStatus(header.status);
    }
    return std::string(encapsulationCommandName(header.command)) + " reply from " + peer +
           " for another session handle";
}

std::string registerSessionProblem(uint32_t sessionHandle, std::span<const uint8_t> data,
                                   const std::string& peer) {
    const codec::DecodeResult result = codec::decodeRegisterSessionReplyData(data);
    if (!result.ok()) {
        return "RegisterSession reply from " + peer + " not understood: " + result.reason;
    }
    if (sessionHandle == 0) {
        return "RegisterSession reply from " + peer + " without a session handle";
    }
    return {};
}

}  // namespace eipScanner
