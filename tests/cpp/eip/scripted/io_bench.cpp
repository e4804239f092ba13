// Prints figures, asserts nothing: T->O packets per second one ConnectionManager carries,
// and many managers side by side in one process, each on its own thread and UDP port.
// A blaster thread sends pre-built T->O datagrams from 127.0.0.1 with sendmmsg at a
// paced rate; the listeners copy the data as the bridge does.
//   eip_io_bench [rate-per-second] [seconds] [managers]
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ConnectionManager.h"
#include "ScriptedTarget.h"
#include "codec/IoDatagram.h"

using namespace std::chrono_literals;
using eipScanner::ConnectionManager;
using eipScanner::ConnectionParameters;
using eipScanner::SessionInfo;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long rssKib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Target {
    uint16_t port;
    uint32_t t2oId;
};

// Sends `rate` datagrams per second in total, spread over the targets, for `seconds`.
uint64_t blast(const std::vector<Target>& targets, uint64_t rate, double seconds, size_t dataSize) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    constexpr size_t kBatch = 64;
    std::vector<std::vector<uint8_t>> buffers(kBatch, std::vector<uint8_t>(64 + dataSize));
    std::vector<uint8_t> data(dataSize, 0x5A);
    std::vector<sockaddr_in> addresses(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> messages(kBatch);
    std::vector<uint32_t> sequence(targets.size(), 0);
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    uint64_t sent = 0;
    size_t next = 0;
    while (Clock::now() < end) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const auto due = static_cast<uint64_t>(elapsed * static_cast<double>(rate));
        if (sent >= due) {
            std::this_thread::sleep_for(200us);
            continue;
        }
        const size_t count = std::min<uint64_t>(kBatch, due - sent);
        for (size_t i = 0; i < count; ++i) {
            const size_t t = next++ % targets.size();
            eipScanner::codec::IoDatagram datagram;
            datagram.connectionId = targets[t].t2oId;
            datagram.encapsulationSequence = ++sequence[t];
            datagram.cipSequence = static_cast<uint16_t>(sequence[t]);
            datagram.data = data;
            const size_t length = eipScanner::codec::encodeIoDatagram(datagram, false, buffers[i]);
            addresses[i] = sockaddr_in{};
            addresses[i].sin_family = AF_INET;
            addresses[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addresses[i].sin_port = htons(targets[t].port);
            iov[i] = iovec{buffers[i].data(), length};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = &addresses[i];
            messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), 0);
        if (n > 0) {
            sent += static_cast<uint64_t>(n);
        }
    }
    ::close(fd);
    return sent;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t rate = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    const size_t managers = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    constexpr size_t kDataSize = 32;

    eipTest::ScriptedTarget target;
    auto session = std::make_shared<SessionInfo>("127.0.0.1", target.tcpPort());
    const long rssBefore = rssKib();

    struct Worker {
        std::unique_ptr<ConnectionManager> manager = std::make_unique<ConnectionManager>();
        std::atomic<uint64_t> delivered{0};
        double cpu = 0;
        uint64_t calls = 0;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<Target> targets;
    for (size_t i = 0; i < managers; ++i) {
        auto worker = std::make_unique<Worker>();
        ConnectionParameters record;
        record.originatorVendorId = 0x0156;
        record.originatorSerialNumber = 0x12345;
        record.connectionTimeoutMultiplier = 7;
        record.o2tRPI = 10000;
        record.t2oRPI = 10000;
        record.o2tNetworkConnectionParams = 0x4800;
        record.t2oNetworkConnectionParams = 0x4800 | kDataSize;
        record.transportTypeTrigger = 0x01;
        record.o2tRealTimeFormat = true;
        record.connectionPath = {0x20, 0x04, 0x24, 0x04, 0x2C, 0x02, 0x2C, 0x01};
        record.t2oPort = eipTest::freeUdpPort();
        auto io = worker->manager->forwardOpen(session, record);
        Worker* w = worker.get();
        io.lock()->setReceiveDataListener(
            [w](uint32_t, uint16_t, const std::vector<uint8_t>& data) {
                const std::vector<uint8_t> copy(data);  // what the bridge does
                w->delivered.fetch_add(copy.empty() ? 0 : 1, std::memory_order_relaxed);
            });
        targets.push_back(Target{record.t2oPort, target.forwardOpens().back().t2oConnectionId});
        workers.push_back(std::move(worker));
    }
    std::atomic<bool> stop{false};
    for (auto& worker : workers) {
        Worker* w = worker.get();
        w->thread = std::thread([w, &stop] {
            const double cpuStart = cpuSeconds(RUSAGE_THREAD);
            while (!stop.load() && w->manager->hasOpenConnections()) {
                w->manager->handleConnections(1ms);
                ++w->calls;
            }
            w->cpu = cpuSeconds(RUSAGE_THREAD) - cpuStart;
        });
    }
    const double processCpuStart = cpuSeconds(RUSAGE_SELF);
    const auto start = Clock::now();
    const uint64_t sent = blast(targets, rate, seconds, kDataSize);
    std::this_thread::sleep_for(200ms);  // let the last ones arrive
    stop = true;
    for (auto& worker : workers) {
        worker->thread.join();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t delivered = 0;
    double cpu = 0;
    size_t open = 0;
    for (const auto& worker : workers) {
        delivered += worker->delivered.load();
        cpu += worker->cpu;
        open += worker->manager->hasOpenConnections() ? 1U : 0U;
    }
    std::printf("managers %zu, offered %llu packets/s for %.1f s (%zu data bytes)\n", managers,
                static_cast<unsigned long long>(rate), seconds, kDataSize);
    std::printf(
        "sent %llu, delivered %llu (%.3f%% lost), %.0f delivered/s\n",
        static_cast<unsigned long long>(sent), static_cast<unsigned long long>(delivered),
        sent ? 100.0 * static_cast<double>(sent - delivered) / static_cast<double>(sent) : 0.0,
        static_cast<double>(delivered) / seconds);
    std::printf(
        "servicing threads: %.2f CPU s in total (%.1f%% of one core), %.2f us CPU per packet\n",
        cpu, 100.0 * cpu / wall, delivered ? 1e6 * cpu / static_cast<double>(delivered) : 0.0);
    std::printf("process CPU incl. blaster %.2f s; connections still open %zu of %zu\n",
                cpuSeconds(RUSAGE_SELF) - processCpuStart, open, managers);
    std::printf("max RSS %ld KiB (before the managers %ld KiB)\n", rssKib(), rssBefore);
    return 0;
}
