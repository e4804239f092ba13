#include "utils/LineFolder.h"

#include "utils/Logger.h"

namespace eipScanner::utils {

void LineFolder::expire(Clock::time_point now, std::vector<Line>& out) {
    while (!byOpening_.empty() && now - byOpening_.front().first >= kWindow) {
        const auto found = windows_.find(byOpening_.front().second);
        if (found != windows_.end()) {
            if (found->second.folded > 0) {
                --windowsWithFolds_;
                const std::string& key = found->first;
                out.push_back(
                    {static_cast<LogLevel>(key[0]), key.substr(1) + " (repeated " +
                                                        std::to_string(found->second.folded) +
                                                        " times in the last 1 s)"});
            }
            windows_.erase(found);
        }
        byOpening_.pop_front();
    }
}

void LineFolder::submit(LogLevel level, std::string_view text, Clock::time_point now,
                        std::vector<Line>& out) {
    expire(now, out);
    std::string key;
    key.reserve(text.size() + 1);
    key.push_back(static_cast<char>(level));
    key.append(text);
    const auto found = windows_.find(key);
    if (found == windows_.end()) {
        if (windows_.size() < kMaxTracked) {
            byOpening_.emplace_back(now, key);
            windows_.emplace(std::move(key), Window{now, 1, 0});
        }
        out.push_back({level, std::string(text)});
        return;
    }
    Window& window = found->second;
    if (window.written < kFullPerWindow) {
        ++window.written;
        out.push_back({level, std::string(text)});
    } else if (window.folded++ == 0) {
        ++windowsWithFolds_;
    }
}

std::optional<LineFolder::Clock::time_point> LineFolder::nextReportDue() const {
    if (windowsWithFolds_ == 0 || byOpening_.empty()) {
        return std::nullopt;
    }
    return byOpening_.front().first + kWindow;
}

}  // namespace eipScanner::utils
