// The simulated device, morvalin-devsim, as a child process on a loopback address: its
// ready line, control commands and events.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Loopback.h"

#ifndef MORVALIN_DEVSIM_PATH
#error "MORVALIN_DEVSIM_PATH must name the morvalin-devsim executable"
#endif

namespace testsupport {

// Commands go down the child's stdin, while replies and events come back mixed on its stdout.
// command() therefore queues the events it meets, and waitEvent() searches that queue before it
// reads more. There is no locking, so use one object from one thread, the one that constructed it,
// since the child's life is tied to that thread.
class Device {
public:
    explicit Device(const std::vector<std::string>& options = {}, std::string address = "")
        : address_(address.empty() ? ownLoopbackAddress() : std::move(address)),
          process_(arguments(address_, options), true) {
        // A throw from here on skips ~Device, but process_ is already built and its destructor
        // kills the child.
        auto ready = readLine(Clock::now() + kLiveness);
        if (!ready || ready->rfind("ready ", 0) != 0) {
            throw std::runtime_error("morvalin-devsim did not report ready");
        }
        // A missing key makes field() return an empty string, and std::stoi then throws.
        tcpPort_ = static_cast<uint16_t>(std::stoi(field(*ready, "tcp")));
        ioPort_ = static_cast<uint16_t>(std::stoi(field(*ready, "io")));
    }

    ~Device() {
        // "quit", then EOF: either ends the device; a stuck one is killed after the bound.
        (void)!::write(process_.in().get(), "quit\n", 5);
        process_.in().reset();
        // Signal 0 sends nothing: it resumes a suspended child, waits up to 5 s for it to exit,
        // then kills it.
        process_.terminate(0, kLiveness);
    }

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    Device(Device&&) = delete;
    Device& operator=(Device&&) = delete;

    const std::string& address() const { return address_; }
    uint16_t tcpPort() const { return tcpPort_; }
    uint16_t ioPort() const { return ioPort_; }

    // Sends one control command; returns its "ok ..." or "error ..." line.
    std::string command(const std::string& line) {
        std::string text = line + "\n";
        if (::write(process_.in().get(), text.data(), text.size()) !=
            static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("cannot write to morvalin-devsim");
        }
        // Set once for the whole exchange, so events that arrive meanwhile do not extend the wait.
        auto deadline = Clock::now() + kLiveness;
        while (auto reply = readLine(deadline)) {
            if (reply->rfind("event ", 0) == 0) {
                // Drops the six characters of "event ", so prefixes given to waitEvent() start
                // after that word.
                events_.push_back(reply->substr(6));
            } else {
                return *reply;
            }
        }
        throw std::runtime_error("no reply to " + line);
    }

    // The first event starting with prefix (removed from the list), waiting for it if need be.
    std::optional<std::string> waitEvent(const std::string& prefix,
                                         std::chrono::milliseconds timeout = kLiveness) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            // Oldest first; events that don't match stay queued for a later call.
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if (it->rfind(prefix, 0) == 0) {
                    std::string e = *it;
                    events_.erase(it);
                    return e;
                }
            }
            auto line = readLine(deadline);
            if (!line) {
                return std::nullopt;
            }
            if (line->rfind("event ", 0) == 0) {
                events_.push_back(line->substr(6));
            }
        }
    }

    // One counter from the stats reply.
    uint64_t stat(const std::string& name) {
        std::string reply = command("stats");
        // The quotes and colon keep a name from matching part of a longer one. For "tx" in ok
        // {"rx":12,"tx":3} the number starts right after "tx": and std::stoull stops at the brace,
        // giving 3.
        std::string key = "\"" + name + "\":";
        size_t at = reply.find(key);
        if (reply.rfind("ok {", 0) != 0 || at == std::string::npos) {
            throw std::runtime_error("no " + name + " in " + reply);
        }
        return std::stoull(reply.substr(at + key.size()));
    }

    // The value of key=value in a line of the device.
    static std::string field(const std::string& line, const std::string& key) {
        // The added spaces let a key match at the start of the line, but not inside a longer key.
        // With "ready tcp=5000 io=6000" and "io", the match is at 15 and start is 15 + 4 - 1 = 18,
        // the 6; the -1 takes back the added space. With no space after the value, substr runs to
        // the end.
        std::string needle = " " + key + "=";
        size_t at = (" " + line).find(needle);
        if (at == std::string::npos) {
            return "";
        }
        size_t start = at + needle.size() - 1;
        return line.substr(start, line.find(' ', start) - start);
    }

private:
    static std::vector<std::string> arguments(const std::string& address,
                                              const std::vector<std::string>& options) {
        std::vector<std::string> args{MORVALIN_DEVSIM_PATH, "--address", address, "--io-port", "0"};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    // Returns a line already buffered even when the deadline has passed; gives nullopt on
    // time-out, end of output or a read error.
    std::optional<std::string> readLine(Clock::time_point deadline) {
        for (;;) {
            size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() < 0) {
                return std::nullopt;
            }
            pollfd p{process_.out().get(), POLLIN, 0};
            // The count is rounded down to whole milliseconds, so with 0.4 ms left it is 0; adding
            // 1 makes poll wait instead of spinning. A time-out or an interrupted poll goes back
            // to the deadline check.
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) {
                continue;
            }
            char chunk[4096];
            ssize_t n = ::read(process_.out().get(), chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            // One read may bring several lines or part of one; whatever follows the first newline
            // stays for the next call.
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Must stay declared before process_, whose initializer reads it: members are built in
    // declaration order.
    std::string address_;
    ChildProcess process_;
    std::string buffer_;
    std::deque<std::string> events_;
    uint16_t tcpPort_ = 0;
    uint16_t ioPort_ = 0;
};

}  // namespace testsupport
