#include "servicekit/HostLog.h"

#include <memory>

#include "registryd/LogLimiter.h"
#include "registryd/LogQueue.h"

namespace servicekit {

namespace {

// A host logs refusals and stalls of its peers; a MiB of them is minutes of a flood.
constexpr size_t kQueueBytes = size_t{1} << 20;

struct HostLogState {
    explicit HostLogState(std::string name)
        : prefix(std::move(name) + ": "),
          queue(prefix, kQueueBytes, registryd::LogQueue::standardError(), [this] { return limiter.tick(); }),
          limiter([this](const std::string& line) { queue.push(prefix + line); }) {}
    // The queue's thread ticks the limiter: it ends first, with the summaries flushed into it.
    ~HostLogState() {
        limiter.flush();
        queue.stop();
    }
    const std::string prefix;
    registryd::LogQueue queue;
    registryd::LogLimiter limiter;
};

}  // namespace

LogFunction hostLog(const char* name) {
    static HostLogState state(name);
    return [](std::string_view kind, const std::string& line) {
        if (state.limiter.log(kind, line)) state.queue.wantTick();
    };
}

}  // namespace servicekit
