// Encapsulation sessions on TCP: accepting, reading, replying, closing.
#include "device.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "internal.h"

namespace devsim {

void Device::acceptSessions() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        Fd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                        SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            return;
        }
        if (sessions_.size() >= kMaxSessions || peer.sin_family != AF_INET) {
            continue;
        }
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Session s;
        s.id = nextSessionId_++;
        s.fd = std::move(fd);
        s.peer = peer;
        sessions_.emplace(s.id, std::move(s));
    }
}

void Device::readSession(Session& s) {
    std::array<uint8_t, 8192> buffer;
    const uint64_t id = s.id;
    for (int round = 0; round < 8; ++round) {  // bounded, so one peer cannot starve the rest
        ssize_t n = ::recv(s.fd.get(), buffer.data(), buffer.size(), 0);
        if (n == 0) {
            closeSession(id, false, "peer closed");
            return;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            closeSession(id, false, errnoText(errno));
            return;
        }
        s.in.insert(s.in.end(), buffer.begin(), buffer.begin() + n);
        // Split the stream into encapsulation messages; a message may arrive in pieces.
        size_t used = 0;
        while (s.in.size() - used >= wire::kEncapHeaderSize && !s.closeAfterFlush) {
            auto header = wire::decodeEncapHeader(wire::Bytes(s.in).subspan(used));
            if (header->length > kMaxEncapData) {
                reply(s, *header, wire::encap_status::kInvalidLength);
                s.closeAfterFlush = true;
                break;
            }
            size_t total = wire::kEncapHeaderSize + header->length;
            if (s.in.size() - used < total) {
                break;
            }
            std::vector<uint8_t> message(s.in.begin() + static_cast<std::ptrdiff_t>(used),
                                         s.in.begin() + static_cast<std::ptrdiff_t>(used + total));
            used += total;
            s.lastActivity = Clock::now();
            dispatch(s, std::move(message));
        }
        s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(used));
        if (s.closeAfterFlush) {
            s.in.clear();
            return;
        }
    }
}

void Device::writeSession(Session& s) {
    while (!s.out.empty()) {
        ssize_t n = ::send(s.fd.get(), s.out.data(), s.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                s.out.clear();
                s.closeAfterFlush = true;
            }
            return;
        }
        s.out.erase(s.out.begin(), s.out.begin() + n);
    }
}

void Device::closeSession(uint64_t id, bool reset, const std::string& reason) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        return;
    }
    Session& s = it->second;
    if (reset) {
        linger l{1, 0};  // close with RST
        ::setsockopt(s.fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (!s.out.empty()) {
        writeSession(s);  // best effort: what fits in the socket goes before the FIN
    }
    size_t before = connections_.size();
    if (!s.keepConnections) {
        dropConnectionsOf(id);
    }
    if (s.handle != 0) {
        emit("event session-closed handle=" + hex(s.handle, 8) + " peer=" + endpoint(s.peer) +
             " connections=" + std::to_string(before - connections_.size()) + " reason=" + reason);
    }
    sessions_.erase(it);
}

void Device::closeInactiveSessions(Clock::time_point now) {
    if (options_.inactivityTimeout.count() == 0) {
        return;
    }
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        auto current = it++;
        Session& s = current->second;
        if (!s.closeAfterFlush && now - s.lastActivity >= options_.inactivityTimeout) {
            // Like a real adapter: the TCP connection goes, the Class 1 connections stay.
            s.keepConnections = true;
            closeSession(current->first, false, "inactivity");
        }
    }
}

void Device::dropConnectionsOf(uint64_t sessionId) {
    std::erase_if(connections_,
                  [&](const auto& entry) { return entry.second.sessionId == sessionId; });
}

void Device::dispatch(Session& s, std::vector<uint8_t> message) {
    if (delay_.count() > 0 || !s.delayed.empty()) {
        if (s.delayed.size() >= kMaxDelayed) {
            s.closeAfterFlush = true;
            return;
        }
        s.delayed.push_back({Clock::now() + delay_, std::move(message)});
        return;
    }
    handleMessage(s, message);
}

void Device::reply(Session& s, const wire::EncapHeader& request, uint32_t status,
                   wire::Bytes data) {
    wire::EncapHeader h = request;
    h.status = status;
    h.session = s.handle != 0 ? s.handle : request.session;
    h.options = 0;
    if (s.out.size() + s.held.size() > kMaxOutput) {
        s.closeAfterFlush = true;  // the peer does not read its replies
        return;
    }
    wire::encodeEncap(Clock::now() < s.holdUntil ? s.held : s.out, h, data);
}

void Device::handleMessage(Session& s, const std::vector<uint8_t>& message) {
    auto header = wire::decodeEncapHeader(message);
    if (!header) {
        return;
    }
    wire::Bytes data = wire::Bytes(message).subspan(wire::kEncapHeaderSize);
    switch (header->command) {
        case wire::command::kNop:
            return;  // no reply (CIP Vol. 2, 2-4.1)
        case wire::command::kRegisterSession: {
            wire::Reader r(data);
            uint16_t version = 0;
            uint16_t flags = 0;
            if (!r.u16(version) || !r.u16(flags) || r.remaining() != 0) {
                reply(s, *header, wire::encap_status::kInvalidLength);
                return;
            }
            if (version != 1) {
                // Answer with the version we support (CIP Vol. 2, 2-4.4.2).
                std::vector<uint8_t> supported;
                wire::Writer w(supported);
                w.u16(1);
                w.u16(0);
                wire::EncapHeader h = *header;
                h.session = 0;
                h.status = wire::encap_status::kUnsupportedProtocol;
                if (s.out.size() <= kMaxOutput) {
                    wire::encodeEncap(s.out, h, supported);
                }
                return;
            }
            if (s.handle != 0) {
                reply(s, *header, wire::encap_status::kInvalidCommand);
                return;
            }
            s.handle = nextHandle_++;
            reply(s, *header, wire::encap_status::kSuccess, data);
            emit("event session-open handle=" + hex(s.handle, 8) + " peer=" + endpoint(s.peer));
            return;
        }
        case wire::command::kUnRegisterSession:
            // The target closes the TCP connection (CIP Vol. 2, 2-4.5); done by the loop.
            if (s.handle != 0 && header->session == s.handle) {
                s.closeAfterFlush = true;
                s.closeReason = "unregistered";
            }
            return;
        case wire::command::kSendRRData:
            handleSendRRData(s, *header, data);
            return;
        case wire::command::kListIdentity: {
            // Needs no session (CIP Vol. 2, 2-4.2); the reply carries the request's context.
            if (s.out.size() <= kMaxOutput) {
                const auto out = identityReply(header->context, header->session);
                s.out.insert(s.out.end(), out.begin(), out.end());
            }
            return;
        }
        default:
            reply(s, *header, wire::encap_status::kInvalidCommand);
            return;
    }
}

}  // namespace devsim
