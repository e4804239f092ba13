// One Logger object is one log line: stream text and numbers into it, and the
// line is written, with its level and a UTC timestamp, when the object dies.
// Repeated lines are folded (LineFolder.h): at most 10 copies of one line a second
// in full, then one line a second with the count of the rest.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>

namespace eipScanner::utils {

enum class LogLevel : int { OFF = 0, ERROR = 1, WARNING = 2, INFO = 3, DEBUG = 4, TRACE = 5 };

// Readable name of a level ("ERROR", "WARNING", "INFO", "DEBUG", ...).
std::string_view logLevelName(LogLevel level) noexcept;

// The threshold named "error", "warning", "info", "debug" or "off" (any case).
std::optional<LogLevel> parseLogLevel(std::string_view name) noexcept;

class Logger {
public:
    // Receives every line that passes the threshold: the level and the bare message.
    using Sink = std::function<void(LogLevel level, std::string_view message)>;

    explicit Logger(LogLevel level);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    Logger(Logger&&) = delete;
    Logger& operator=(Logger&&) = delete;

    // Streams into the line; does nothing when the level is above the threshold.
    template <typename T>
    Logger& operator<<(const T& value) {
        if (stream_) {
            *stream_ << value;
        }
        return *this;
    }

    // Lines with a level numerically above the threshold are dropped. Default: INFO.
    static void setLogLevel(LogLevel threshold) noexcept;
    static LogLevel getLogLevel() noexcept;
    // One relaxed load: cheap enough to ask before building a line's text per packet.
    static bool isEnabled(LogLevel level) noexcept {
        return level != LogLevel::OFF &&
               static_cast<int>(level) <=
                   static_cast<int>(threshold_.load(std::memory_order_relaxed));
    }

    // Replaces the destination of all lines; an empty sink restores standard error
    // ("2026-12-18T11:39:30.123Z [INFO] message").
    static void setSink(Sink sink);

private:
    static inline std::atomic<LogLevel> threshold_{LogLevel::INFO};

    LogLevel level_;
    std::optional<std::ostringstream> stream_;
};

}  // namespace eipScanner::utils
