// What the process benchmarks measure against: a private registry daemon and service hosts in a
// temporary folder, started once per benchmark and stopped when it ends; and a console report
// that keeps every figure so a benchmark program can print ratios after the table.
#pragma once

#include <benchmark/benchmark.h>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/Process.h"

namespace bench {

inline const std::string DRAVIK = DRAVIK_BINARY;
inline const std::string REGISTRYD = REGISTRYD_BINARY;
inline const std::string SERVICEHOST = SERVICEHOST_BINARY;

class Stage {
public:
    Stage();
    ~Stage();
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // `extra` words go to registryd after its socket (a quota raised for a benchmark); `env`,
    // when given, is its whole environment (REGISTRY_SOCKET is taken out of it all the same).
    bool startRegistry(std::string* error, const std::vector<std::string>& extra = {},
                       const std::vector<std::string>& env = {});
    // `servicehost --socket SOCKET WORDS...`, waiting for its "ready" line.
    bool startHost(const std::vector<std::string>& words, std::string* error);

    const std::string& socket() const { return mSocket; }
    const std::string& folder() const { return mFolder; }
    pid_t registryPid() const { return mRegistry.pid(); }
    // This process's environment with REGISTRY_SOCKET naming the stage's registry.
    std::vector<std::string> toolEnvironment() const;

private:
    std::string mFolder;
    std::string mSocket;
    e2e::Child mRegistry;
    std::vector<e2e::Child> mHosts;
};

// Runs a program once, through the measure launcher, with its output captured: the outcome with
// the program's own wall time (spawn to reap), peak memory and processor time; the launcher's
// report line is taken off standard error.
// With `nullOut` the program's standard output goes to /dev/null and is not kept.
e2e::Outcome runMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         bool nullOut = false);

// The console table as usual, and every run's mean real time (ns) and counters kept by name.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    struct Figures {
        double realNs = 0;
        std::map<std::string, double> counters;
    };

    // Plain text: the figures usually go to a file or a log.
    KeepingReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override;

    // Null when no run of that name was reported (filtered out, or it failed).
    const Figures* find(const std::string& name) const;

private:
    std::map<std::string, Figures> mFigures;
    std::map<std::string, int> mCounts;
};

}  // namespace bench
