// Folds repeated log lines, so that a failure repeated for every packet cannot fill
// a disk: each distinct line (level and text) is passed on in full up to
// kFullPerWindow times in a one-second window that opens with its first occurrence;
// further copies in that window are only counted, and once the window has closed one
// line reports them: "<text> (repeated N times in the last 1 s)". A line that comes
// after a quiet second opens a new window and is written in full again.
//
// Windows are closed when the next line is submitted and by expire(); the logger
// calls expire() from a helper thread when a window that folded lines closes, so the
// count of the last second of a burst is written on time.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace eipScanner::utils {

enum class LogLevel : int;

class LineFolder {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kFullPerWindow = 10;
    static constexpr std::chrono::milliseconds kWindow{1000};
    // Distinct lines tracked at once; past this, new lines pass unfolded.
    static constexpr size_t kMaxTracked = 1024;

    struct Line {
        LogLevel level;
        std::string text;
    };

    // Appends to `out` what is to be written now, in order: the reports of windows
    // that have closed by `now`, then this line unless it is folded.
    void submit(LogLevel level, std::string_view text, Clock::time_point now,
                std::vector<Line>& out);
    // Appends the reports of the windows that have closed by `now`.
    void expire(Clock::time_point now, std::vector<Line>& out);
    // When the next window that folded lines may close; nothing when none did.
    std::optional<Clock::time_point> nextReportDue() const;

private:
    struct Window {
        Clock::time_point opened;
        int written = 0;
        long long folded = 0;
    };

    // Key: the level as one character, then the text.
    std::unordered_map<std::string, Window> windows_;
    std::deque<std::pair<Clock::time_point, std::string>> byOpening_;  // oldest first
    size_t windowsWithFolds_ = 0;
};

}  // namespace eipScanner::utils
