#include "cli/Run.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "call/Call.h"
#include "cli/RunState.h"
#include "cli/Usage.h"
#include "platform/unix/DefaultProcess.h"
#include "registry/Check.h"
#include "registry/List.h"

namespace dravik {

namespace {

struct CommandEntry {
    const char* word;
    Command run;
};

// Compared in this order, byte for byte.
constexpr CommandEntry kCommands[] = {
    {"check", runCheck},
    {"list", runList},
    {"call", runCall},
};

// Every option only asks for the usage text; getopt reports the ones it does not know itself.
void parseOptions(int argc, char* argv[], RunState& state) {
    if (argc < 1) return;  // no argv[0]: nothing to scan, and POSIX leaves getopt undefined there
    // 0 makes glibc's getopt start afresh, so that a second run in one process scans from the
    // beginning. The '+' stops scanning at the first word that is not an option: the words
    // after the command (a "-5" after "i32", a "-h" after "list") belong to the command.
    optind = 0;
    while (getopt(argc, argv, "+h?") != -1) state.showUsage = true;
    state.cursor = optind;
}

void dispatch(platform::ServiceManager& serviceManager, int argc, char* argv[], RunState& state) {
    const char* word = argv[state.cursor];
    for (const CommandEntry& command : kCommands) {
        if (std::strcmp(word, command.word) == 0) {
            command.run(serviceManager, argc, argv, state);
            return;
        }
    }
    platform::String8 text("dravik: Unknown command ");
    text.append(word);
    failCommand(state, text, true);
}

// Output that did not reach standard output is a failure, not a quiet success: a script that
// reads it must not take a short answer for the whole one.
void reportLostOutput(RunState& state) {
    const int error = platform::aout.error();
    if (error == 0) return;
    platform::String8 line("dravik: Unable to write output: ");
    line.append(std::strerror(error));
    line.append('\n');
    platform::aerr << line;
    if (state.exitStatus == STATUS_SUCCESS) state.exitStatus = STATUS_COMMAND_ERROR;
}

}  // namespace

int runDravik(int argc, char* argv[]) {
    // The service manager comes first and is released last; the one flush comes before any
    // check or output, so that nothing a host buffered is overtaken by the tool's own writes.
    platform::sp<platform::ServiceManager> serviceManager = platform::defaultServiceManager();
    std::fflush(stdout);
    // Output is held until a command says it must be out (before each wait on a service) or
    // the run ends, and always goes before a diagnostic: what lies between two waits is one
    // write, on a terminal, a pipe or a file alike.
    platform::gatherStandardOutput();

    RunState state;
    if (!serviceManager) {
        platform::aerr << "dravik: Unable to get default service manager!\n";
        state.exitStatus = STATUS_NO_SERVICE_MANAGER;
    } else {
        parseOptions(argc, argv, state);
        if (state.cursor < argc && !state.showUsage) {
            dispatch(*serviceManager, argc, argv, state);
        } else {
            state.showUsage = true;
        }
        if (state.showUsage) writeUsage(platform::aout);
    }
    platform::flushStandardOutput();
    reportLostOutput(state);
    return state.exitStatus;
}

}  // namespace dravik
