// The control interface: commands on stdin, replies and events on stdout.
#include "device.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "internal.h"

namespace devsim {

void Device::readControl() {
    std::array<char, 4096> buffer;
    ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (n <= 0) {
        stdinOpen_ = false;
        quit_ = true;  // EOF on stdin: same as quit
        return;
    }
    controlBuffer_.append(buffer.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
        size_t end = controlBuffer_.find('\n', start);
        if (end == std::string::npos) {
            break;
        }
        std::string line = controlBuffer_.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        command(line);
    }
    controlBuffer_.erase(0, start);
    if (controlBuffer_.size() > kMaxControlLine) {
        controlBuffer_.clear();
        emit("error command too long");
    }
}

void Device::emit(const std::string& line) {
    if (controlOut_.size() > kMaxControlOutput) {
        return;  // nobody reads: drop, don't grow
    }
    controlOut_ += line;
    controlOut_ += '\n';
    flushControl(0);
}

void Device::flushControl(int timeoutMs) {
    // Without O_NONBLOCK (stdout may be shared): a write of at most PIPE_BUF bytes after
    // POLLOUT does not block on a pipe.
    while (!controlOut_.empty()) {
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return;
        }
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            controlOut_.clear();  // the reader has gone
            return;
        }
        ssize_t n = ::write(STDOUT_FILENO, controlOut_.data(),
                            std::min<size_t>(controlOut_.size(), PIPE_BUF));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            controlOut_.clear();
            return;
        }
        controlOut_.erase(0, static_cast<size_t>(n));
    }
}

std::string Device::statsJson() const {
    size_t registered = static_cast<size_t>(std::count_if(
        sessions_.begin(), sessions_.end(), [](const auto& e) { return e.second.handle != 0; }));
    return "{\"sessions\":" + std::to_string(registered) +
           ",\"list_identity\":" + std::to_string(stats_.listIdentity) +
           ",\"connections\":" + std::to_string(connections_.size()) +
           ",\"forward_opens\":" + std::to_string(stats_.forwardOpens) +
           ",\"forward_closes\":" + std::to_string(stats_.forwardCloses) +
           ",\"refused\":" + std::to_string(stats_.refused) +
           ",\"t2o_sent\":" + std::to_string(stats_.t2oSent) +
           ",\"o2t_received\":" + std::to_string(stats_.o2tReceived) +
           ",\"o2t_bad\":" + std::to_string(stats_.o2tBad) +
           ",\"o2t_timeouts\":" + std::to_string(stats_.o2tTimeouts) + ",\"o2t_max_gap_us\":" +
           std::to_string(
               std::chrono::duration_cast<std::chrono::microseconds>(stats_.o2tMaxGap).count()) +
           ",\"o2t_late_p50_us\":" + std::to_string(o2tLatePercentile(0.5)) +
           ",\"o2t_late_p99_us\":" + std::to_string(o2tLatePercentile(0.99)) + "}";
}

uint64_t Device::o2tLatePercentile(double fraction) const {
    if (stats_.o2tLateCount == 0) {
        return 0;
    }
    const auto wanted = static_cast<uint64_t>(fraction * static_cast<double>(stats_.o2tLateCount));
    uint64_t seen = 0;
    for (size_t step = 0; step < Stats::kLateSteps; ++step) {
        seen += stats_.o2tLate[step];
        if (seen > wanted || seen == stats_.o2tLateCount) {
            return static_cast<uint64_t>(step * Stats::kLateStep.count());
        }
    }
    return static_cast<uint64_t>((Stats::kLateSteps - 1) * Stats::kLateStep.count());
}

void Device::command(const std::string& line) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string::npos) {
            break;
        }
        size_t end = line.find_first_of(" \t", start);
        if (end == std::string::npos) {
            end = line.size();
        }
        words.push_back(line.substr(start, end - start));
        pos = end;
    }
    if (words.empty()) {
        return;
    }
    const std::string& verb = words[0];
    auto argument = [&](uint64_t max) -> std::optional<uint64_t> {
        if (words.size() != 2) {
            return std::nullopt;
        }
        return parseNumber(words[1], max);
    };
    auto usage = [&](const char* text) { emit(std::string("error usage: ") + text); };

    if (verb == "pause" || verb == "resume") {
        bool resume = verb == "resume";
        if (resume && paused_) {
            auto now = Clock::now();
            for (auto& [id, c] : connections_) {
                c.nextDue = now;  // no catch-up of the pause
            }
        }
        paused_ = !resume;
        emit("ok");
    } else if (verb == "close-tcp" || verb == "reset-tcp") {
        while (!sessions_.empty()) {
            closeSession(sessions_.begin()->first, verb == "reset-tcp",
                         verb == "reset-tcp" ? "reset" : "closed");
        }
        emit("ok");
    } else if (verb == "refuse") {
        auto status =
            words.size() >= 2 && words.size() <= 3 ? parseNumber(words[1], 0xFFFF) : std::nullopt;
        auto size = words.size() == 3 ? parseNumber(words[2], 0xFFFF) : std::nullopt;
        if (words.size() == 2 && words[1] == "off") {
            refuse_.reset();
            refuseSize_.reset();
            emit("ok");
        } else if (status && (words.size() == 2 || size)) {
            refuse_ = static_cast<uint16_t>(*status);
            refuseSize_.reset();
            if (size) {
                refuseSize_ = static_cast<uint16_t>(*size);
            }
            emit("ok");
        } else {
            usage("refuse <status> [<expected size>]|off");
        }
    } else if (verb == "delay") {
        if (auto ms = argument(600000)) {
            delay_ = std::chrono::milliseconds(*ms);
            emit("ok");
        } else {
            usage("delay <ms>");
        }
    } else if (verb == "early-data") {
        auto n = words.size() == 3 ? parseNumber(words[1], kMaxEarlyData) : std::nullopt;
        auto ms = words.size() == 3 ? parseNumber(words[2], 600000) : std::nullopt;
        if (words.size() == 2 && words[1] == "off") {
            earlyData_ = 0;
            emit("ok");
        } else if (n && ms) {
            earlyData_ = *n;
            earlyHold_ = std::chrono::milliseconds(*ms);
            emit("ok");
        } else {
            usage("early-data <n> <ms>|off");
        }
    } else if (verb == "malformed") {
        auto n = argument(kMaxCommandCount);
        if (!n) {
            return usage("malformed <n>");
        }
        sendMalformed(*n);
        emit("ok");
    } else if (verb == "spoof") {
        auto n = argument(kMaxCommandCount);
        if (!n) {
            return usage("spoof <n>");
        }
        sendSpoofed(*n);
        emit("ok");
    } else if (verb == "burst") {
        auto n = argument(kMaxBurstPending);
        if (!n) {
            return usage("burst <n>");
        }
        for (auto& [id, c] : connections_) {
            c.burstPending = std::min(c.burstPending + *n, kMaxBurstPending);
        }
        emit("ok");
    } else if (verb == "stream") {
        openStreams(words);
    } else if (verb == "stats") {
        emit("ok " + statsJson());
    } else if (verb == "quit") {
        emit("ok");
        quit_ = true;
    } else {
        emit("error unknown command: " + verb);
    }
}

}  // namespace devsim
