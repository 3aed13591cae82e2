#include "registryd/LogLimiter.h"

namespace registryd {

namespace {

constexpr std::chrono::seconds kPeriod{1};

}  // namespace

LogLimiter::LogLimiter(Sink sink, Clock clock) : mSink(std::move(sink)), mClock(std::move(clock)) {}

LogLimiter::~LogLimiter() { flush(); }

void LogLimiter::writeSummary(Kind& kind, std::chrono::steady_clock::time_point now) {
    // The latest line stands for the others, which were like it.
    std::string line = std::move(kind.last);
    if (kind.held > 1) {
        // Whole seconds since the kind's last written line: a summary is written a little
        // after its second ends, and "the last 1.2 s" would be noise.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - kind.written);
        line += " (and " + std::to_string(kind.held - 1) + " more like it in the last " +
                (seconds <= kPeriod ? std::string("second") : std::to_string(seconds.count()) + " s") + ")";
    }
    kind.held = 0;
    kind.last.clear();
    kind.written = now;
    kind.writtenInSecond = 1;
    mSink(line);
}

uint64_t LogLimiter::rateOf(std::string_view kind) const {
    auto found = mRates.find(kind);
    return found == mRates.end() ? 1 : found->second;
}

void LogLimiter::setRate(std::string_view kind, uint64_t perSecond) {
    std::lock_guard<std::mutex> guard(mLock);
    mRates[std::string(kind)] = perSecond < 1 ? 1 : perSecond;
}

bool LogLimiter::logInSecond(Kind& kind, std::string_view name, const std::string& line) {
    if (kind.held == 0 && kind.writtenInSecond < rateOf(name)) {
        ++kind.writtenInSecond;
        mSink(line);
        return false;
    }
    kind.last = line;
    return ++kind.held == 1;
}

bool LogLimiter::log(std::string_view kindName, const std::string& line) {
    std::lock_guard<std::mutex> guard(mLock);
    const auto now = mClock();
    auto found = mKinds.find(kindName);
    if (found == mKinds.end()) {
        mKinds.emplace(std::string(kindName), Kind{now, 0, {}, 1});
        mSink(line);
        return false;
    }
    Kind& kind = found->second;
    if (now - kind.written < kPeriod) return logInSecond(kind, kindName, line);
    if (kind.held == 0) {
        kind.written = now;
        kind.writtenInSecond = 1;
        mSink(line);
        return false;
    }
    // A second is over with lines held: they are summarised now, and the summary is the
    // first line of the new second; this one follows it within the kind's rate.
    writeSummary(kind, now);
    return logInSecond(kind, kindName, line);
}

bool LogLimiter::tick() {
    std::lock_guard<std::mutex> guard(mLock);
    const auto now = mClock();
    bool holding = false;
    for (auto it = mKinds.begin(); it != mKinds.end();) {
        Kind& kind = it->second;
        if (now - kind.written < kPeriod) {
            holding = holding || kind.held > 0;
            ++it;
        } else if (kind.held > 0) {
            writeSummary(kind, now);
            ++it;
        } else {
            // A kind quiet for a whole second writes its next line at once.
            it = mKinds.erase(it);
        }
    }
    return holding;
}

std::optional<std::chrono::steady_clock::time_point> LogLimiter::nextSummary() {
    std::lock_guard<std::mutex> guard(mLock);
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& [name, kind] : mKinds) {
        if (kind.held > 0 && (!next || kind.written + kPeriod < *next)) next = kind.written + kPeriod;
    }
    return next;
}

void LogLimiter::flush() {
    std::lock_guard<std::mutex> guard(mLock);
    const auto now = mClock();
    for (auto& [name, kind] : mKinds) {
        if (kind.held > 0) writeSummary(kind, now);
    }
}

}  // namespace registryd
