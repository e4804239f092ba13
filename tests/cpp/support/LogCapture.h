// Every line the logger writes while a LogCapture exists (the logger's sink is put back
// to the default when it goes). With a level, the logger's threshold is that level for
// the capture's life and the previous one after.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/Logger.h"

namespace testsupport {

class LogCapture {
public:
    using LogLevel = eipScanner::utils::LogLevel;
    using Logger = eipScanner::utils::Logger;

    explicit LogCapture(std::optional<LogLevel> level = std::nullopt) {
        if (level) {
            previous_ = Logger::getLogLevel();
            Logger::setLogLevel(*level);
        }
        Logger::setSink([this](LogLevel /*level*/, std::string_view text) {
            const std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(text);
        });
    }
    ~LogCapture() {
        Logger::setSink({});
        if (previous_) {
            Logger::setLogLevel(*previous_);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    LogCapture(LogCapture&&) = delete;
    LogCapture& operator=(LogCapture&&) = delete;

    std::vector<std::string> lines() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    // Lines that contain `part`.
    size_t count(std::string_view part) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
            return l.find(part) != std::string::npos;
        }));
    }

    // Lines that start with `prefix`.
    size_t countStarting(std::string_view prefix) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
            return std::string_view(l).starts_with(prefix);
        }));
    }

    // Lines that start with "<name>: ", without that.
    std::vector<std::string> of(const std::string& name) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        const std::string prefix = name + ": ";
        for (const auto& line : lines_) {
            if (line.rfind(prefix, 0) == 0) {
                out.push_back(line.substr(prefix.size()));
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::optional<LogLevel> previous_;
};

}  // namespace testsupport
