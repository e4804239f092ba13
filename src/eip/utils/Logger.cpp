#include "utils/Logger.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace eipScanner::utils {
namespace {

std::atomic<LogLevel> gThreshold{LogLevel::INFO};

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
[[maybe_unused]] const int gForkHandlers =
    ::pthread_atfork(&lockBeforeFork, &unlockAfterFork, &unlockAfterFork);

Logger::Sink& sink() {
    static Logger::Sink s;
    return s;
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
        if (sink()) {
            sink()(level_, message);
            return;
        }
        const std::string line =
            utcTimestamp() + " [" + std::string(logLevelName(level_)) + "] " + message + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
        // A log line is never worth an exception escaping a destructor.
    }
}

void Logger::setLogLevel(LogLevel threshold) noexcept {
    gThreshold.store(threshold);
}

LogLevel Logger::getLogLevel() noexcept {
    return gThreshold.load();
}

bool Logger::isEnabled(LogLevel level) noexcept {
    return level != LogLevel::OFF && static_cast<int>(level) <= static_cast<int>(gThreshold.load());
}

void Logger::setSink(Sink s) {
    const std::lock_guard<std::mutex> lock(sinkMutex());
    sink() = std::move(s);
}

}  // namespace eipScanner::utils
