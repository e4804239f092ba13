#include "utils/Logger.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/LineFolder.h"

namespace eipScanner::utils {
namespace {

// One mutex serialises the sink and the write itself, so lines written from
// several threads never interleave.
std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

// A fork() while another thread writes a line would leave the child with the
// mutex locked for good, and its first line would never come: the forking thread
// holds it across fork().
void lockBeforeFork() noexcept {
    sinkMutex().lock();
}
void unlockAfterFork() noexcept {
    sinkMutex().unlock();
}
void forgetFoldReporterThread() noexcept;
// The child counts its own repeats: what the parent folded is the parent's to report.
void childAfterFork() noexcept {
    forgetFoldReporterThread();
    sinkMutex().unlock();
}
[[maybe_unused]] const int gForkHandlers =
    ::pthread_atfork(&lockBeforeFork, &unlockAfterFork, &childAfterFork);

Logger::Sink& sink() {
    static Logger::Sink s;
    return s;
}

// Both guarded by sinkMutex().
LineFolder& folder() {
    static LineFolder f;
    return f;
}
std::vector<LineFolder::Line>& pendingLines() {
    static std::vector<LineFolder::Line> lines;
    return lines;
}

std::string utcTimestamp();

// With sinkMutex() held: the lines to the sink, or to standard error.
void writeLines(const std::vector<LineFolder::Line>& lines) {
    if (lines.empty()) {
        return;
    }
    if (sink()) {
        for (const LineFolder::Line& line : lines) {
            sink()(line.level, line.text);
        }
        return;
    }
    const std::string stamp = utcTimestamp();
    std::string text;
    for (const LineFolder::Line& line : lines) {
        text += stamp + " [" + std::string(logLevelName(line.level)) + "] " + line.text + "\n";
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Writes the count of folded lines when their window closes, also when no other line
// follows. Started with the first folded line; ended and joined at process exit.
class FoldReporter {
public:
    FoldReporter() = default;
    FoldReporter(const FoldReporter&) = delete;
    FoldReporter& operator=(const FoldReporter&) = delete;
    FoldReporter(FoldReporter&&) = delete;
    FoldReporter& operator=(FoldReporter&&) = delete;
    ~FoldReporter() {
        {
            const std::lock_guard<std::mutex> lock(sinkMutex());
            stop_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // With sinkMutex() held, after a line was submitted.
    void poke() {
        if (!folder().nextReportDue()) {
            return;
        }
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
        wake_.notify_one();
    }

    // In a child after fork(): the reporter thread exists only in the parent. The
    // objects are built afresh over the copies (without destroying them: joining or
    // detaching a thread that is not there is not allowed); the next folded line
    // starts a reporter of the child's own.
    void forgetThreadAfterFork() noexcept {
        std::construct_at(&thread_);
        std::construct_at(&wake_);
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(sinkMutex());
        std::vector<LineFolder::Line> lines;
        while (!stop_) {
            const auto due = folder().nextReportDue();
            if (!due) {
                wake_.wait(lock);
                continue;
            }
            if (wake_.wait_until(lock, *due) == std::cv_status::no_timeout) {
                continue;  // poked or stopped: look again
            }
            try {
                lines.clear();
                folder().expire(LineFolder::Clock::now(), lines);
                writeLines(lines);
            } catch (...) {
                // Out of memory for a log line: drop it, keep reporting.
            }
        }
    }

    std::condition_variable wake_;
    bool stop_ = false;  // guarded by sinkMutex()
    std::thread thread_;
};

std::atomic<FoldReporter*> gFoldReporter{nullptr};

FoldReporter& foldReporter() {
    static FoldReporter r;
    gFoldReporter.store(&r, std::memory_order_relaxed);
    return r;
}

void forgetFoldReporterThread() noexcept {
    if (FoldReporter* r = gFoldReporter.load(std::memory_order_relaxed)) {
        r->forgetThreadAfterFork();
    }
    try {
        folder() = LineFolder{};
    } catch (...) {
        // Out of memory in a fresh child: it keeps the parent's counts.
    }
}

std::string utcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[80];  // room for any int the format can produce (gcc -Wformat-truncation)
    const int millis = static_cast<int>(ms.count() % 1000);
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buf;
}

}  // namespace

std::string_view logLevelName(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::OFF:
            return "OFF";
        case LogLevel::ERROR:
            return "ERROR";
        case LogLevel::WARNING:
            return "WARNING";
        case LogLevel::INFO:
            return "INFO";
        case LogLevel::DEBUG:
            return "DEBUG";
        case LogLevel::TRACE:
            return "TRACE";
    }
    return "UNKNOWN";
}

Logger::Logger(LogLevel level) : level_(level) {
    if (isEnabled(level)) {
        stream_.emplace();
    }
}

Logger::~Logger() {
    if (!stream_) {
        return;
    }
    try {
        const std::string message = stream_->str();
        const std::lock_guard<std::mutex> lock(sinkMutex());
        std::vector<LineFolder::Line>& lines = pendingLines();
        lines.clear();
        folder().submit(level_, message, LineFolder::Clock::now(), lines);
        writeLines(lines);
        foldReporter().poke();
    } catch (...) {
        // A log line is never worth an exception escaping a destructor.
    }
}

void Logger::setLogLevel(LogLevel threshold) noexcept {
    threshold_.store(threshold);
}

LogLevel Logger::getLogLevel() noexcept {
    return threshold_.load();
}

std::optional<LogLevel> parseLogLevel(std::string_view name) noexcept {
    struct Named {
        std::string_view name;
        LogLevel level;
    };
    static constexpr Named kNames[] = {{"error", LogLevel::ERROR},
                                       {"warning", LogLevel::WARNING},
                                       {"info", LogLevel::INFO},
                                       {"debug", LogLevel::DEBUG},
                                       {"off", LogLevel::OFF}};
    for (const Named& n : kNames) {
        if (name.size() == n.name.size() &&
            std::equal(name.begin(), name.end(), n.name.begin(), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
            })) {
            return n.level;
        }
    }
    return std::nullopt;
}

void Logger::setSink(Sink s) {
    const std::lock_guard<std::mutex> lock(sinkMutex());
    sink() = std::move(s);
    folder() = LineFolder{};  // a new destination starts with no repeats pending
}

}  // namespace eipScanner::utils
