// The tool's usage text as its users see it, written out here on its own so that a change to
// the tool's copy shows up as a failing test.
#pragma once

inline constexpr const char* USAGE =
    "Usage: dravik [-h|-?]\n"
    "       dravik list\n"
    "       dravik check SERVICE\n"
    "       dravik call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";
