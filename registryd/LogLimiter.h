// Keeps a flood of like lines (a peer refused a thousand times a second) from burying the log:
// the first lines of a kind in a second (one, or the kind's rate) are written at once, the rest
// of that second are counted and written as one summary line, so each kind writes at most its
// rate and one summary a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace registryd {

class LogLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sink = std::function<void(const std::string& line)>;

    explicit LogLimiter(Sink sink, Clock clock = std::chrono::steady_clock::now);
    ~LogLimiter();

    // True when the line is the first one held for its kind's summary: a tick() must follow
    // within the second. The lines held after it go in the same summary, and ask for nothing
    // more (false), so that a flood wakes whoever ticks once a second, not once a line.
    bool log(std::string_view kind, const std::string& line);

    // Lines of `kind` written at once in a second before the rest are summarised (default 1).
    void setRate(std::string_view kind, uint64_t perSecond);

    // Writes the summary of every kind whose second is over; the daemon calls it about once a
    // second, so a summary never waits for the next line of its kind. True while lines are
    // still held.
    bool tick();
    // When the next tick() has a summary to write: the end of the earliest second that holds a
    // line; nothing while no line is held, and then nothing needs a tick.
    std::optional<std::chrono::steady_clock::time_point> nextSummary();

    // Writes every pending summary now (at exit).
    void flush();

    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

private:
    struct Kind {
        std::chrono::steady_clock::time_point written;  // when its second began
        uint64_t held = 0;                              // lines since, not written
        std::string last;                               // the latest of them
        uint64_t writtenInSecond = 1;                   // lines written since `written`
    };
    void writeSummary(Kind& kind, std::chrono::steady_clock::time_point now);
    uint64_t rateOf(std::string_view kind) const;
    bool logInSecond(Kind& kind, std::string_view name, const std::string& line);

    Sink mSink;
    Clock mClock;
    std::mutex mLock;
    std::map<std::string, Kind, std::less<>> mKinds;
    std::map<std::string, uint64_t, std::less<>> mRates;
};

}  // namespace registryd
