#include "cli/Usage.h"

namespace dravik {

void writeUsage(platform::TextOutput& out) {
    // One write: the text is fixed, and the stream is unbuffered.
    static constexpr char kUsage[] =
        "Usage: dravik [-h|-?]\n"
        "       dravik list\n"
        "       dravik check SERVICE\n"
        "       dravik call SERVICE CODE [i32 INT | s16 STR] ...\n"
        "Options:\n"
        "   i32: Write the integer INT into the send parcel.\n"
        "   s16: Write the UTF-16 string STR into the send parcel.\n";
    out.writeText(kUsage, sizeof kUsage - 1);
}

}  // namespace dravik
