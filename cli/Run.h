// The process entry of the tool: one run, from the service manager to the exit status.
#pragma once

namespace dravik {

// Runs one command line and returns the exit status (0, 10 or 20). Safe to call more than
// once in a process: nothing is kept between runs.
int runDravik(int argc, char* argv[]);

}  // namespace dravik
