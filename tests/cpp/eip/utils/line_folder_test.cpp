// Repeated log lines: 10 a second in full, then one line a second with the count.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "utils/LineFolder.h"
#include "utils/Logger.h"

namespace {

using eipScanner::utils::LineFolder;
using eipScanner::utils::LogLevel;
using std::chrono::milliseconds;

constexpr const char* kError = "Error publishing to NATS: Connection Closed";
constexpr const char* kWarning = "Failed to publish data to NATS";

struct Folded {
    LineFolder folder;
    LineFolder::Clock::time_point t0 = LineFolder::Clock::now();
    std::vector<LineFolder::Line> out;

    void at(int ms, LogLevel level, const std::string& text) {
        folder.submit(level, text, t0 + milliseconds(ms), out);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> t;
        for (const auto& l : out) {
            t.push_back(l.text);
        }
        return t;
    }
};

TEST(LineFolder, tenInFullThenOneCountPerSecond) {
    Folded f;
    for (int i = 0; i < 25; ++i) {
        f.at(i * 10, LogLevel::ERROR, kError);  // 25 lines within 250 ms
    }
    EXPECT_EQ(f.texts(), std::vector<std::string>(10, kError));  // the count waits
    f.at(1000, LogLevel::ERROR, kError);  // the window has closed: count, then a new window
    ASSERT_EQ(f.out.size(), 12U);
    EXPECT_EQ(f.out[10].text, std::string(kError) + " (repeated 15 times in the last 1 s)");
    EXPECT_EQ(f.out[10].level, LogLevel::ERROR);
    EXPECT_EQ(f.out[11].text, kError);
}

TEST(LineFolder, firstLineAfterAQuietSecondIsInFullAndNothingToCountSaysNothing) {
    Folded f;
    for (int i = 0; i < 5; ++i) {
        f.at(i, LogLevel::WARNING, kWarning);
    }
    f.at(2500, LogLevel::WARNING, kWarning);
    EXPECT_EQ(f.texts(), std::vector<std::string>(6, kWarning));
}

TEST(LineFolder, eachLineAndLevelIsCountedOnItsOwn) {
    Folded f;
    for (int i = 0; i < 12; ++i) {
        f.at(i, LogLevel::ERROR, kError);
        f.at(i, LogLevel::WARNING, kWarning);
        f.at(i, LogLevel::WARNING, kError);  // same text, other level: another line
        f.at(i, LogLevel::INFO, "EIP RX [" + std::to_string(i) + "]");  // all different
    }
    EXPECT_EQ(f.out.size(), 10U * 3 + 12);
    f.at(1000, LogLevel::INFO, "next");
    const auto t = f.texts();
    const std::vector<std::string> reports(t.end() - 4, t.end() - 1);
    EXPECT_EQ(reports, (std::vector<std::string>{
                           std::string(kError) + " (repeated 2 times in the last 1 s)",
                           std::string(kWarning) + " (repeated 2 times in the last 1 s)",
                           std::string(kError) + " (repeated 2 times in the last 1 s)"}));
    EXPECT_EQ(f.out[f.out.size() - 2].level, LogLevel::WARNING);
}

// An outage at RPI 1 ms: two lines per packet, 2000 lines a second for 10 s.
TEST(LineFolder, aFloodGivesAtMostElevenLinesASecondForEachLine) {
    Folded f;
    for (int ms = 0; ms < 10000; ++ms) {
        f.at(ms, LogLevel::ERROR, kError);
        f.at(ms, LogLevel::WARNING, kWarning);
    }
    f.at(10000, LogLevel::INFO, "Bridge stopped");
    // 10 windows x 2 lines x (10 in full + 1 count), and the last line.
    EXPECT_EQ(f.out.size(), 10U * 2 * 11 + 1);
    long long counted = 0;
    for (const auto& l : f.out) {
        const auto at = l.text.find(" (repeated ");
        if (at != std::string::npos) {
            counted += std::stoll(l.text.substr(at + 11));
        }
    }
    EXPECT_EQ(counted + 10 * 2 * 10, 20000);  // nothing is lost from the count
}

TEST(LineFolder, manyDistinctLinesAllPass) {
    Folded f;
    for (int i = 0; i < 3000; ++i) {
        f.at(0, LogLevel::DEBUG, "line " + std::to_string(i));
    }
    EXPECT_EQ(f.out.size(), 3000U);
}

}  // namespace
