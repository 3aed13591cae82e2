/*
 * Checks statusToString() against a table of statuses and their exact texts, including three
 * numbers that must all give the fallback text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/ipc/Status.h"

namespace platform {
namespace {

TEST(StatusTextTest, EveryStatusHasItsOwnNameAndOthersNone) {
    const struct {
        status_t status;
        const char* name;
    } cases[] = {
        {OK, "OK"},
        {PERMISSION_DENIED, "PERMISSION_DENIED"},
        {NAME_NOT_FOUND, "NAME_NOT_FOUND"},
        {NO_MEMORY, "NO_MEMORY"},
        {ALREADY_EXISTS, "ALREADY_EXISTS"},
        {BAD_VALUE, "BAD_VALUE"},
        {DEAD_OBJECT, "DEAD_OBJECT"},
        {UNKNOWN_TRANSACTION, "UNKNOWN_TRANSACTION"},
        {NOT_ENOUGH_DATA, "NOT_ENOUGH_DATA"},
        {BAD_TYPE, "BAD_TYPE"},
        {BAD_PARCEL, "BAD_PARCEL"},
        {TOO_LARGE, "TOO_LARGE"},
        {TOO_MANY_PEERS, "TOO_MANY_PEERS"},
        {TIMED_OUT, "TIMED_OUT"},
        {UNKNOWN_ERROR, "UNKNOWN_ERROR"},
        {QUOTA_EXCEEDED, "QUOTA_EXCEEDED"},
        {WOULD_BLOCK, "WOULD_BLOCK"},
        // What a service may answer with that is none of ours.
        {-1234, "UNKNOWN_STATUS"},
        {1, "UNKNOWN_STATUS"},
        {INT32_MIN, "UNKNOWN_STATUS"},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Compares characters, not pointers. Two constants sharing one value would fail here,
        // since one number cannot give both names.
        EXPECT_STREQ(statusToString(c.status), c.name);
        // The fallback text stands in three rows, so its second insert would return false and fail
        // the check; every other name must be new to the set.
        if (std::strcmp(c.name, "UNKNOWN_STATUS") != 0) {
            EXPECT_TRUE(seen.insert(c.name).second);
        }
    }
}

}  // namespace
}  // namespace platform
