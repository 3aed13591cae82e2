#include "cli/Run.h"
#include "platform/base/StandardDescriptors.h"

int main(int argc, char* argv[]) {
    // Before anything opens a descriptor: a socket must never be taken for standard output.
    platform::guardStandardDescriptors();
    return dravik::runDravik(argc, argv);
}
