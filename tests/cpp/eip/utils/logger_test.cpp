// One Logger object is one line, filtered by the threshold, never interleaved.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ForkedChild.h"
#include "utils/Logger.h"

namespace {

using eipScanner::utils::Logger;
using eipScanner::utils::LogLevel;

// Collects the lines a sink receives; restores stderr and the threshold afterwards.
class CapturedLog : public ::testing::Test {
protected:
    // The sink and the threshold are static state of Logger, shared by the whole process, so they
    // are set before each test. The lambda holds this fixture's address and must be removed before
    // the fixture dies, which TearDown does.
    void SetUp() override {
        lines_.clear();
        Logger::setLogLevel(LogLevel::INFO);
        Logger::setSink([this](LogLevel level, std::string_view message) {
            // Lines can arrive from several threads while the test thread calls lines(), so both
            // take this mutex.
            const std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(level, std::string(message));
        });
    }
    void TearDown() override {
        Logger::setSink({});
        Logger::setLogLevel(LogLevel::INFO);
    }
    // Returns a copy made under the mutex, so callers can walk it without holding the lock.
    std::vector<std::pair<LogLevel, std::string>> lines() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<LogLevel, std::string>> lines_;
};

TEST_F(CapturedLog, oneObjectWritesOneLineWhenItIsDestroyed) {
    {
        Logger logger(LogLevel::INFO);
        logger << "Reconnect attempt " << 3 << "..." << ' ' << 2.5;
        // Still inside the object's scope: the pieces are gathered, and the sink sees them only
        // when the closing brace destroys the logger.
        EXPECT_TRUE(lines().empty());
    }
    ASSERT_EQ(lines().size(), 1U);
    EXPECT_EQ(lines()[0].first, LogLevel::INFO);
    EXPECT_EQ(lines()[0].second, "Reconnect attempt 3... 2.5");
}

TEST_F(CapturedLog, thresholdDecidesWhichLevelsAreWritten) {
    struct Case {
        LogLevel threshold;
        std::vector<LogLevel> written;
    };
    const std::vector<Case> cases = {
        {LogLevel::OFF, {}},
        {LogLevel::ERROR, {LogLevel::ERROR}},
        {LogLevel::WARNING, {LogLevel::ERROR, LogLevel::WARNING}},
        {LogLevel::INFO, {LogLevel::ERROR, LogLevel::WARNING, LogLevel::INFO}},
        {LogLevel::DEBUG, {LogLevel::ERROR, LogLevel::WARNING, LogLevel::INFO, LogLevel::DEBUG}},
    };
    for (const auto& c : cases) {
        // Called by hand to drop the previous case's lines. It also sets INFO, so the case's own
        // threshold has to come after it.
        SetUp();
        Logger::setLogLevel(c.threshold);
        for (const LogLevel level :
             {LogLevel::ERROR, LogLevel::WARNING, LogLevel::INFO, LogLevel::DEBUG}) {
            // The temporary dies at the end of this statement, so its line has been delivered or
            // filtered out before the next level is tried.
            Logger(level) << "x";
        }
        std::vector<LogLevel> got;
        for (const auto& line : lines()) {
            got.push_back(line.first);
        }
        EXPECT_EQ(got, c.written) << "threshold " << static_cast<int>(c.threshold);
        TearDown();
    }
}

// Uses no fixture and sets nothing itself: when it shares a process with other tests, it depends
// on them putting INFO back.
TEST(LoggerDefaults, thresholdIsInfo) {
    EXPECT_EQ(Logger::getLogLevel(), LogLevel::INFO);
    EXPECT_TRUE(Logger::isEnabled(LogLevel::INFO));
    EXPECT_FALSE(Logger::isEnabled(LogLevel::DEBUG));
}

TEST_F(CapturedLog, linesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads already run.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                Logger(LogLevel::INFO) << "thread " << t << " line " << i << " end";
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Read only after every join, so all 8 x 500 = 4000 lines must have arrived.
    const auto got = lines();
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
    // regex_match needs the whole string to fit, so a line with a piece of another thread's text
    // in it fails. The order of the lines is not checked.
    const std::regex whole("thread [0-9]+ line [0-9]+ end");
    for (const auto& line : got) {
        ASSERT_TRUE(std::regex_match(line.second, whole)) << line.second;
    }
}

// The default destination is standard error: UTC timestamp with milliseconds,
// the level name, the message, one line each.
TEST(LoggerStderr, writesTimestampLevelAndMessageToStandardError) {
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    FILE* tmp = std::tmpfile();
    ASSERT_NE(tmp, nullptr);
    // Swaps the descriptor itself, so output reaches the temporary file whichever way the logger
    // writes to standard error.
    ASSERT_GE(dup2(fileno(tmp), STDERR_FILENO), 0);
    Logger(LogLevel::WARNING) << "Bridge is already stopped";
    Logger(LogLevel::ERROR) << "Failed to initialize NATS";
    Logger(LogLevel::DEBUG) << "not shown";
    // Flush before the descriptor is switched back, or text still buffered would go to the real
    // standard error and be missing from the file.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);

    // The duplicated descriptor shares its offset with tmp, so after the writes it stands at the
    // end of the text.
    std::rewind(tmp);
    std::string text;
    char buf[512];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) {
        text.append(buf, n);
    }
    std::fclose(tmp);
    const std::regex expected(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z \\[WARNING\\] Bridge is "
        "already stopped\n"
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z \\[ERROR\\] Failed to "
        "initialize NATS\n");
    // The match covers the whole text: exactly two lines in this order, and a DEBUG line would
    // break it.
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// A child forked while another thread is in the middle of writing a line can
// still write its own: the writer's lock is not inherited held.
TEST(LoggerAcrossFork, aForkedChildCanWriteWhileAnotherThreadWasWriting) {
    std::atomic<bool> writing{false};
    std::atomic<bool> done{false};
    // The sink runs under the logger's lock; a slow one holds it most of the time.
    Logger::setSink([&](LogLevel, std::string_view) {
        writing.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    std::thread writer([&] {
        while (!done.load()) {
            Logger(LogLevel::INFO) << "worker line";
        }
    });
    // The flag is set inside the sink, so the fork comes only once the writer has begun a line.
    while (!writing.load()) {
        std::this_thread::yield();
    }
    // Only the forking thread exists in the child, so a lock copied while the writer held it would
    // never be released there. The 5 s bound turns such a hang into a failing exit code.
    const int code = testsupport::runInForkedChild(
        [] {
            Logger(LogLevel::INFO) << "child line";
            return 0;
        },
        std::chrono::seconds(5));
    done.store(true);
    writer.join();
    // Cleared only after the join: the sink refers to the local flag, which the writer uses until
    // it ends.
    Logger::setSink({});
    EXPECT_EQ(code, 0) << "the child's first line never came (" << testsupport::kChildHung
                       << " = hung)";
}

}  // namespace
