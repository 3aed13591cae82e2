#include "cli/Run.h"

int main(int argc, char* argv[]) { return dravik::runDravik(argc, argv); }
