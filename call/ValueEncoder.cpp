/*
 * Walks the value words of a command line and appends typed writes to a request parcel.
 * encodeValues drives the walk with the cursor in RunState and lends that cursor to
 * readIntentPairs, which moves it past the pairs before writeIntentRecord writes the record out.
 * Record texts stay views into the argument vector until writeOptionalString converts them, so the
 * arguments must outlive the record. The pairs may come in any order, since the order of the
 * writes is fixed in writeIntentRecord.
 */
#include "call/ValueEncoder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/String16.h"

namespace dravik {

using platform::Parcel;
using platform::status_t;
using platform::String16;
using platform::String8;

int32_t toInt32(const char* text) {
    // strtoll reports saturation through errno; the result is what counts here, and the
    // caller's errno is left as it was.
    const int savedErrno = errno;
    const long long value = std::strtoll(text, nullptr, 10);
    errno = savedErrno;
    // Going through unsigned types makes the narrowing a plain modulo 2^32, so 4294967298 becomes
    // 2. Saturated values are cut the same way: a number above the 64-bit range ends as -1, one
    // below it as 0.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

std::optional<std::string_view> nextToken(std::string_view& rest, char delimiter) {
    const size_t start = rest.find_first_not_of(delimiter);
    if (start == std::string_view::npos) {
        rest = std::string_view();
        return std::nullopt;
    }
    const size_t end = rest.find(delimiter, start);
    // substr clamps its count, so npos simply takes the rest. For "data=a=b" and '=', the first
    // call returns "data" and leaves "a=b", the second returns "a" and leaves "b".
    const std::string_view token = rest.substr(start, end == std::string_view::npos ? end : end - start);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return token;
}

status_t writeOptionalString(Parcel& parcel, std::optional<std::string_view> text) {
    if (!text) return parcel.writeInt32(-1);
    // The length must go along: a view cut out of an argument need not have a NUL at its end.
    return parcel.writeString16(String16(text->data(), text->size()));
}

status_t writeIntentRecord(Parcel& parcel, const IntentRecord& record) {
    // A failed write leaves the parcel failed, and the failure shows when it is sent; the
    // first status is enough to report.
    status_t status = writeOptionalString(parcel, record.action);
    writeOptionalString(parcel, record.data);
    writeOptionalString(parcel, record.type);
    parcel.writeInt32(record.launchFlags);
    writeOptionalString(parcel, record.component);
    parcel.writeInt32(0);
    parcel.writeInt32(-1);
    return status == platform::OK ? parcel.errorCheck() : status;
}

IntentRecord readIntentPairs(int argc, char* const argv[], int& cursor) {
    IntentRecord record;
    while (cursor < argc) {
        std::string_view rest(argv[cursor]);
        const std::optional<std::string_view> key = nextToken(rest, '=');
        // The cursor still points at this word, so encodeValues meets it next and reports it as an
        // unknown option.
        if (!key) break;
        // Only the second run counts as the value; a third and anything after it is ignored.
        const std::optional<std::string_view> value = nextToken(rest, '=');
        if (*key == "action") {
            // A key without a value stores an absent text, so "action=x action=" ends with no
            // action.
            record.action = value;
        } else if (*key == "data") {
            record.data = value;
        } else if (*key == "type") {
            record.type = value;
        } else if (*key == "component") {
            record.component = value;
        } else if (*key == "launchFlags") {
            // Without a value there is nothing to convert; it counts as a text without digits.
            record.launchFlags = value ? toInt32(std::string(*value).c_str()) : 0;
        } else if (*key == "categories") {
            // Emptied first so that a repeated key replaces the list instead of extending it.
            // "categories=a,,b" gives two names, as nextToken skips the empty one.
            record.categories.clear();
            std::string_view names = value.value_or(std::string_view());
            while (const std::optional<std::string_view> name = nextToken(names, ',')) {
                record.categories.push_back(*name);
            }
        }
        // Unrecognised keys are consumed too: in "intent action=x i32 5" both "i32" and "5" are
        // read here as keys.
        ++cursor;
    }
    return record;
}

void encodeValues(int argc, char* const argv[], Parcel& request, RunState& state) {
    while (state.cursor < argc) {
        const char* word = argv[state.cursor];
        if (std::strcmp(word, "i32") == 0) {
            if (++state.cursor >= argc) {
                failCommand(state, String8("dravik: no integer supplied for 'i32'"), true);
                return;
            }
            request.writeInt32(toInt32(argv[state.cursor++]));
        } else if (std::strcmp(word, "s16") == 0) {
            if (++state.cursor >= argc) {
                failCommand(state, String8("dravik: no string supplied for 's16'"), true);
                return;
            }
            request.writeString16(String16(argv[state.cursor++]));
        } else if (std::strcmp(word, "null") == 0) {
            ++state.cursor;
            request.writeStrongBinder(nullptr);
        } else if (std::strcmp(word, "intent") == 0) {
            ++state.cursor;
            writeIntentRecord(request, readIntentPairs(argc, argv, state.cursor));
        } else {
            String8 text("dravik: unknown option ");
            text.append(word);
            failCommand(state, text, true);
            return;
        }
    }
}

}  // namespace dravik
