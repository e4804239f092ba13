// morvalin-delivery-load: the bridge's NATS side (nats/Publisher.h) under a synthetic load,
// for fault runs and the JetStream benchmark: --streams devices at --rate messages a
// second each, produced by one thread (as a servicing thread does), delivered by core
// publishing or by JetStream (with a backlog and an optional spool), for --seconds or
// until SIGTERM/SIGINT. Then a bounded stop, and one JSON line on stdout with every
// stream's counters and the process's CPU time. The log goes to stderr.
//
// Message k of stream i (subject <prefix>.d<i>): k (u32 LE), --run (u32 LE), then filler up
// to --payload bytes. A reader checks each (run, k) once and in order per subject.
//
//   morvalin-delivery-load --url nats://127.0.0.1:4222 --prefix load.g1 --streams 2
//       --rate 1000 --seconds 30 --delivery jetstream --spool-dir /var/tmp/spool --run 1
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bridge/delivery/Spool.h"
#include "bridge/nats/Publisher.h"
#include "utils/Logger.h"

namespace {

using namespace std::chrono_literals;
using bridge::nats::Loss;
using bridge::nats::Producer;
using bridge::nats::Publisher;
using bridge::nats::PublisherSettings;
using bridge::nats::StreamCounters;
using bridge::nats::StreamDelivery;
using bridge::nats::StreamHandle;
using Clock = std::chrono::steady_clock;

std::atomic<bool> stopSignal{false};

void onSignal(int /*signal*/) {
    stopSignal.store(true);
}

struct Options {
    std::string url = "nats://127.0.0.1:4222";
    std::string prefix = "load";
    unsigned streams = 1;
    double rate = 1000;
    double seconds = 10;
    bool jetStream = true;
    std::string spoolDir;
    uint64_t spoolMaxMb = 1024;
    size_t backlogKb = 1024;
    uint32_t run = 1;
    size_t payload = 16;
    unsigned stopWaitMs = 3000;
    double progress = 0;  // seconds between progress lines on stderr; 0: none
    bool dumpSpool = false;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "morvalin-delivery-load: %s\n"
                 "options: --url URL --prefix P --streams N --rate HZ --seconds S "
                 "--delivery core|jetstream --spool-dir D --spool-max-mb M --backlog-kb K "
                 "--run R --payload BYTES --stop-wait-ms MS --progress S\n"
                 "       --dump-spool 1 (with --spool-dir, --prefix, --streams): what each "
                 "stream's spool holds, as JSON, and nothing else\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (i + 1 >= argc) {
            usage(("missing value for " + key).c_str());
        }
        const std::string value = argv[++i];
        try {
            if (key == "--url") {
                o.url = value;
            } else if (key == "--prefix") {
                o.prefix = value;
            } else if (key == "--streams") {
                o.streams = static_cast<unsigned>(std::stoul(value));
            } else if (key == "--rate") {
                o.rate = std::stod(value);
            } else if (key == "--seconds") {
                o.seconds = std::stod(value);
            } else if (key == "--delivery") {
                if (value != "core" && value != "jetstream") {
                    usage("--delivery is core or jetstream");
                }
                o.jetStream = value == "jetstream";
            } else if (key == "--spool-dir") {
                o.spoolDir = value;
            } else if (key == "--spool-max-mb") {
                o.spoolMaxMb = std::stoull(value);
            } else if (key == "--backlog-kb") {
                o.backlogKb = std::stoul(value);
            } else if (key == "--run") {
                o.run = static_cast<uint32_t>(std::stoul(value));
            } else if (key == "--payload") {
                o.payload = std::max<size_t>(8, std::stoul(value));
            } else if (key == "--stop-wait-ms") {
                o.stopWaitMs = static_cast<unsigned>(std::stoul(value));
            } else if (key == "--progress") {
                o.progress = std::stod(value);
            } else if (key == "--dump-spool") {
                o.dumpSpool = value == "1";
            } else {
                usage(("unknown option " + key).c_str());
            }
        } catch (const std::logic_error&) {
            usage(("bad value for " + key).c_str());
        }
    }
    if (o.streams == 0 || o.rate <= 0) {
        usage("--streams and --rate must be positive");
    }
    return o;
}

struct LoadStream {
    std::string subject;
    std::shared_ptr<StreamCounters> counters = std::make_shared<StreamCounters>();
    StreamHandle handle;
    uint32_t next = 0;
};

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string json(const std::vector<LoadStream>& streams, const char* event, double wall,
                 double cpu) {
    std::string out = std::string("{\"event\":\"") + event +
                      "\",\"wall_s\":" + std::to_string(wall) +
                      ",\"cpu_s\":" + std::to_string(cpu) + ",\"streams\":[";
    for (size_t i = 0; i < streams.size(); ++i) {
        const StreamCounters::Snapshot s = streams[i].counters->snapshot();
        out += (i == 0 ? "" : ",");
        out += "{\"subject\":\"" + streams[i].subject +
               "\",\"produced\":" + std::to_string(streams[i].next) +
               ",\"offered\":" + std::to_string(s.offered) +
               ",\"published\":" + std::to_string(s.published) +
               ",\"pending\":" + std::to_string(s.pending) + ",\"lost\":{";
        const char* sep = "";
        for (size_t r = 0; r < bridge::nats::kLossReasons; ++r) {
            if (s.lost[r] != 0) {
                out += std::string(sep) + "\"" +
                       std::string(bridge::nats::lossText(static_cast<Loss>(r))) +
                       "\":" + std::to_string(s.lost[r]);
                sep = ",";
            }
        }
        out += "}}";
    }
    return out + "]}";
}

// Each stream's spool as a run left it: {"subject":..,"records":n,"runs":{"1":[first k, last
// k, count]}} per stream, read with the delivery's own reader (it sends them in this order).
int dumpSpools(const Options& o) {
    std::string out = "{\"spools\":[";
    for (unsigned i = 0; i < o.streams; ++i) {
        const std::string subject = o.prefix + ".d" + std::to_string(i);
        const std::string dir = o.spoolDir + "/" + o.prefix + "-d" + std::to_string(i);
        bridge::delivery::Spool spool(dir, subject, o.spoolMaxMb * 1024 * 1024);
        std::string error;
        if (!spool.open(error)) {
            std::fprintf(stderr, "%s: %s\n", dir.c_str(), error.c_str());
            return 1;
        }
        struct Run {
            uint32_t run, first, last;
            uint64_t count;
            bool inOrder;
        };
        std::vector<Run> runs;
        uint64_t records = 0;
        while (spool.next([&](const bridge::delivery::Spool::Loaded& l) {
            uint32_t k = 0;
            uint32_t run = 0;
            if (l.payload.size() >= 8) {
                std::memcpy(&k, l.payload.data(), 4);
                std::memcpy(&run, l.payload.data() + 4, 4);
            }
            if (runs.empty() || runs.back().run != run) {
                runs.push_back({run, k, k, 0, true});
            }
            Run& r = runs.back();
            r.inOrder = r.inOrder && (r.count == 0 || k == r.last + 1);
            r.last = k;
            ++r.count;
            ++records;
            return true;
        })) {
        }
        out += (i == 0 ? "{" : ",{");
        out += "\"subject\":\"" + subject + "\",\"records\":" + std::to_string(records) +
               ",\"runs\":[";
        for (size_t r = 0; r < runs.size(); ++r) {
            out += (r == 0 ? "" : ",");
            out += "{\"run\":" + std::to_string(runs[r].run) +
                   ",\"first\":" + std::to_string(runs[r].first) +
                   ",\"last\":" + std::to_string(runs[r].last) +
                   ",\"count\":" + std::to_string(runs[r].count) +
                   ",\"contiguous\":" + (runs[r].inOrder ? "true" : "false") + "}";
        }
        out += "]}";
    }
    std::cout << out << "]}" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    eipScanner::utils::Logger::setSink(
        [](eipScanner::utils::LogLevel /*level*/, std::string_view text) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
        });
    if (o.dumpSpool) {
        return dumpSpools(o);
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    PublisherSettings settings;
    settings.url = o.url;
    settings.stopWait = std::chrono::milliseconds(o.stopWaitMs);
    settings.jetStream = o.jetStream;
    std::unique_ptr<Publisher> publisher = Publisher::connect(settings);
    if (!publisher) {
        return 1;
    }
    std::vector<LoadStream> streams(o.streams);
    for (unsigned i = 0; i < o.streams; ++i) {
        LoadStream& s = streams[i];
        s.subject = o.prefix + ".d" + std::to_string(i);
        StreamDelivery d;
        d.jetStream = o.jetStream;
        d.name = o.prefix + "-d" + std::to_string(i);
        d.backlogBytes = o.backlogKb * 1024;
        d.spoolDir = o.spoolDir;
        d.spoolMaxBytes = o.spoolMaxMb * 1024 * 1024;
        d.messagesPerSecond = o.rate;
        d.messageBytes = o.payload;
        try {
            s.handle = publisher->addStream(s.subject, "binary", s.counters, d);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    // Eight seconds of the whole load, as a servicing thread's ring holds.
    const auto ringBytes = static_cast<size_t>(
        std::clamp(o.rate * o.streams * static_cast<double>(o.payload + 16) * 8.0, 1e6, 256e6));
    Producer& producer = publisher->addProducer(ringBytes);
    publisher->run();

    const auto began = Clock::now();
    const double cpuBegan = cpuSeconds();
    // One tick a millisecond at most (a servicing thread's pace), each with its share of
    // the rate per stream.
    const double tickSeconds = std::max(1.0 / o.rate, 0.001);
    const auto interval = std::chrono::duration<double>(tickSeconds);
    double owed = 0;
    auto tick = Clock::now();
    auto nextProgress = began + std::chrono::duration<double>(o.progress);
    const auto end = began + std::chrono::duration<double>(o.seconds);
    std::vector<uint8_t> filler(o.payload, 0x5A);
    while (!stopSignal.load() && Clock::now() < end) {
        owed += o.rate * tickSeconds;
        const auto n = static_cast<uint64_t>(owed);
        owed -= static_cast<double>(n);
        for (uint64_t m = 0; m < n; ++m) {
            for (LoadStream& s : streams) {
                const uint32_t k = s.next++;
                (void)producer.offer(s.handle, o.payload, static_cast<uint32_t>(o.payload),
                                     [&](std::span<uint8_t> out) {
                                         std::memcpy(out.data(), &k, 4);
                                         std::memcpy(out.data() + 4, &o.run, 4);
                                         std::memcpy(out.data() + 8, filler.data(), o.payload - 8);
                                         return o.payload;
                                     });
            }
        }
        tick += std::chrono::duration_cast<Clock::duration>(interval);
        const auto now = Clock::now();
        if (o.progress > 0 && now >= nextProgress) {
            std::fprintf(
                stderr, "%s\n",
                json(streams, "progress", std::chrono::duration<double>(now - began).count(),
                     cpuSeconds() - cpuBegan)
                    .c_str());
            nextProgress += std::chrono::duration<double>(o.progress);
        }
        if (tick > now) {
            std::this_thread::sleep_until(tick);
        }
    }
    const double flowWall = std::chrono::duration<double>(Clock::now() - began).count();
    publisher->stop();
    std::cout << json(streams, "stopped", flowWall, cpuSeconds() - cpuBegan) << std::endl;
    return 0;
}
