// `stream <port> <count> <api_us> <size>`: cyclic T->O data to 127.0.0.1:<port> on
// <count> connections that no Forward Open made and no O->T keeps alive. The
// benchmarks feed a bare receiver the same datagrams a bridge gets.
#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <vector>

#include "device.h"
#include "internal.h"

namespace devsim {

namespace {

constexpr uint64_t kMaxStreamApiUs = 10'000'000;

}  // namespace

void Device::openStreams(const std::vector<std::string>& words) {
    if (words.size() != 5) {
        emit("error usage: stream <port> <count> <api_us> <size>");
        return;
    }
    const auto port = parseNumber(words[1], 0xFFFF);
    const auto count = parseNumber(words[2], kMaxConnections);
    const auto api = parseNumber(words[3], kMaxStreamApiUs);
    const auto size = parseNumber(words[4], wire::kMaxT2oData);
    if (!port || *port == 0 || !count || !api || *api == 0 || !size ||
        connections_.size() + *count > kMaxConnections) {
        emit("error usage: stream <port> <count> <api_us> <size>");
        return;
    }
    const auto now = Clock::now();
    for (uint64_t i = 0; i < *count; ++i) {
        Connection c;
        c.o2tId = nextO2TId_++;
        c.t2oId = c.o2tId ^ 0x5A5A0000U;
        c.destination.sin_family = AF_INET;
        c.destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        c.destination.sin_port = htons(static_cast<uint16_t>(*port));
        c.t2oSize = static_cast<uint16_t>(*size);
        c.t2oApi = std::chrono::microseconds(*api);
        // Nothing answers: the O->T time-out is out of reach.
        c.o2tTimeout = std::chrono::hours(24 * 365);
        c.lastO2T = now;
        c.nextDue = now + c.t2oApi;
        c.scratch.resize(c.t2oSize);
        connections_.emplace(c.o2tId, std::move(c));
    }
    emit("ok");
}

}  // namespace devsim
