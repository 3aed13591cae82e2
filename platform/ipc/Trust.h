// Who is trusted: root and this process's own user. They are held to the larger budgets meant
// for the system's own processes, and counted apart from everyone else.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace platform {

inline bool isTrustedUid(uid_t uid, uid_t self) noexcept { return uid == 0 || uid == self; }
inline bool isTrustedUid(uid_t uid) noexcept { return isTrustedUid(uid, ::geteuid()); }

}  // namespace platform
