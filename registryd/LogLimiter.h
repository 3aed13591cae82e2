// Keeps a flood of like lines (a peer refused a thousand times a second) from burying the log:
// the first line of a kind is written at once, the rest of that second are counted and written
// as one summary line, so each kind writes at most one line a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace registryd {

class LogLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sink = std::function<void(const std::string& line)>;

    explicit LogLimiter(Sink sink, Clock clock = std::chrono::steady_clock::now);
    ~LogLimiter();

    void log(std::string_view kind, const std::string& line);

    // Writes the summary of every kind whose second is over; the daemon calls it about once a
    // second, so a summary never waits for the next line of its kind.
    void tick();

    // Writes every pending summary now (at exit).
    void flush();

    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

private:
    struct Kind {
        std::chrono::steady_clock::time_point written;  // when its last line was written
        uint64_t held = 0;                              // lines since, not written
        std::string last;                               // the latest of them
    };
    void writeSummary(Kind& kind, std::chrono::steady_clock::time_point now);

    Sink mSink;
    Clock mClock;
    std::mutex mLock;
    std::map<std::string, Kind, std::less<>> mKinds;
};

}  // namespace registryd
