/*
 * Frees a socket path before the daemon binds it, and at exit deletes the file there only if it is
 * still the same one. The caller clears the path, binds, then records the new socket's device and
 * inode numbers; the removal compares that record with what is at the path by then. Abstract names
 * have no file, so they pass through with nothing examined or deleted.
 */
#include "registryd/SocketFile.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/String16.h"
#include "platform/ipc/ServiceRegistry.h"
#include "platform/unix/Socket.h"

namespace registryd {

namespace {

bool isAbstract(const std::string& path) { return !path.empty() && path[0] == '@'; }

std::string quoted(const std::string& path) { return platform::quoteForLog(platform::String16(path.c_str())); }

}  // namespace

bool clearStaleSocket(const std::string& path, std::string* error) {
    if (isAbstract(path)) return true;
    struct stat status;
    // lstat looks at a symbolic link itself, so a link counts as something that is not a socket,
    // even when it points to one.
    if (::lstat(path.c_str(), &status) < 0) {
        if (errno == ENOENT) return true;
        *error = "cannot examine " + quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISSOCK(status.st_mode)) {
        *error = quoted(path) + " exists and is not a socket; it is left alone";
        return false;
    }
    // The errno this attempt leaves decides the case below, so nothing that may change it can come
    // between.
    platform::UniqueFd probe = platform::connectUnix(path);
    if (probe.valid()) {
        *error = quoted(path) + " is in use: a live server answers there (another registryd?)";
        return false;
    }
    // Only a refusal proves that no one listens; anything else (no permission, say) leaves the
    // question open, and a live daemon's socket must never be taken away.
    if (errno != ECONNREFUSED) {
        *error = "cannot tell whether " + quoted(path) + " is in use: " + std::strerror(errno);
        return false;
    }
    // ENOENT means that the file went away after the probe, which leaves the path just as free.
    if (::unlink(path.c_str()) < 0 && errno != ENOENT) {
        *error = "cannot remove the stale socket " + quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

SocketIdentity identifySocket(const std::string& path) {
    SocketIdentity identity;
    struct stat status;
    if (isAbstract(path) || ::lstat(path.c_str(), &status) < 0 || !S_ISSOCK(status.st_mode)) {
        return identity;
    }
    identity.known = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    return identity;
}

// Inode numbers are unique only within one device, so both must match. An unknown identity, as an
// abstract name gets, removes nothing.
void removeSocketIfOurs(const std::string& path, const SocketIdentity& identity) {
    if (!identity.known) return;
    const SocketIdentity now = identifySocket(path);
    if (now.known && now.device == identity.device && now.inode == identity.inode) {
        ::unlink(path.c_str());
    }
}

}  // namespace registryd
