// Loopback addresses and free ports for tests that run in parallel under ctest.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ChildProcess.h"

namespace testsupport {

// 127.a.b.c from a hash of the running test's name (and a tag) and of this process:
// about 16 million addresses, so tests run in parallel by ctest, and the same test
// run at the same time by another build's suite (native and sanitizer suites side
// by side), practically never share one; 127.0.0.x is left to other users.
inline std::string ownLoopbackAddress(const std::string& tag = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name() + "/" + tag + "#" +
                       std::to_string(::getpid());
    uint32_t h = 2166136261u;  // FNV-1a
    for (char ch : name) {
        h = (h ^ static_cast<uint8_t>(ch)) * 16777619u;
    }
    return "127." + std::to_string(1 + h % 250) + "." + std::to_string((h >> 8) & 0xFF) + "." +
           std::to_string(1 + (h >> 16) % 254);
}

// A port of the given socket type that is free on `address` right now, chosen at random
// below the kernel's ephemeral range (32768 and up here): a port the kernel handed out
// for a bind to port 0 could be handed out again to another test's socket before this
// one binds it ("Address already in use" under ctest -j).
inline uint16_t freePort(int type, in_addr_t address) {
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = address;
        a.sin_port = htons(static_cast<uint16_t>(pick(random)));
        if (fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            return ntohs(a.sin_port);
        }
    }
    throw std::runtime_error("no free port");
}

// A UDP port that is free on all addresses right now.
inline uint16_t freeUdpPort() {
    return freePort(SOCK_DGRAM, htonl(INADDR_ANY));
}

// A TCP port that is free on 127.0.0.1 right now.
inline uint16_t freeTcpPort() {
    return freePort(SOCK_STREAM, htonl(INADDR_LOOPBACK));
}

// A TCP port on 127.0.0.1 that refuses connections for as long as this object lives: a
// socket bound to it and never listening holds it. A port that was only looked up as free
// can be bound by a test running in parallel before it is used, and a connect to it then
// times out instead of being refused.
class ClosedTcpPort {
public:
    ClosedTcpPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            throw std::runtime_error("cannot reserve a TCP port");
        }
        port_ = ntohs(a.sin_port);
    }
    [[nodiscard]] uint16_t port() const { return port_; }

private:
    UniqueFd fd_;
    uint16_t port_ = 0;
};

}  // namespace testsupport
