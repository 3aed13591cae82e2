#include <unistd.h>

#include "cli/Run.h"
#include "platform/base/StandardDescriptors.h"
#include "platform/base/TextOutput.h"

int main(int argc, char* argv[]) {
    // Before anything opens a descriptor: a socket must never be taken for standard output.
    unsigned closed = 0;
    platform::guardStandardDescriptors(&closed);
    // Output asked for with standard output closed (`>&-`) is output that cannot be written,
    // not a quiet success into /dev/null.
    if (closed & (1u << STDOUT_FILENO)) platform::refuseStandardOutput();
    return dravik::runDravik(argc, argv);
}
