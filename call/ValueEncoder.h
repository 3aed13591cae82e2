// Turns the value words of `call` ("i32", "s16", "null", "intent" with its key=value pairs)
// into typed writes on the request, after the interface token.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ipc/Parcel.h"
#include "cli/RunState.h"

namespace dravik {

// The integer of "i32", "launchFlags" and the transaction code. Reads like atoi (leading
// blanks, an optional sign, decimal digits up to the first other character, 0 without digits)
// but is defined for every input: strtoll saturates at the 64-bit range instead of
// overflowing, and the low 32 bits of that are kept, two's complement. So "4294967295" gives
// -1 and "-1" as a code is 0xFFFFFFFF, as atoi gives on the platforms where it wraps.
int32_t toInt32(const char* text);

// The next token of `rest` as strtok_r finds it with a one-character delimiter set: leading
// delimiters skipped, the token runs to the next delimiter or the end, and `rest` moves past
// that one delimiter. Nothing when only delimiters are left. Works on a view, so the
// argument vector is never written to.
std::optional<std::string_view> nextToken(std::string_view& rest, char delimiter);

// What "intent" builds. The texts point into the argument vector.
struct IntentRecord {
    std::optional<std::string_view> action;
    std::optional<std::string_view> data;
    std::optional<std::string_view> type;
    int32_t launchFlags = 0;
    std::optional<std::string_view> component;
    // Split from "categories" but not carried in the request: the record's sixth value is a
    // constant 0 whatever the list holds.
    std::vector<std::string_view> categories;
};

// A present text as its UTF-16 string (invalid UTF-8 becomes U+FFFD), an absent one as the
// int32 -1.
platform::status_t writeOptionalString(platform::Parcel& parcel, std::optional<std::string_view> text);

// The seven values: action, data, type, launch flags, component, 0, -1.
platform::status_t writeIntentRecord(platform::Parcel& parcel, const IntentRecord& record);

// Reads key=value words from the cursor on. A word without a key (empty, or only '=') ends
// the pairs and is left unconsumed; a key given twice counts the last time.
IntentRecord readIntentPairs(int argc, char* const argv[], int& cursor);

// Encodes from the cursor to the end or to the first error. An error is reported as a
// diagnostic with the usage text to follow; what was written before it stays in the request.
void encodeValues(int argc, char* const argv[], platform::Parcel& request, RunState& state);

}  // namespace dravik
