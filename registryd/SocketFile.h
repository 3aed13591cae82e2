// The daemon's socket file: making room for it at start, and removing it at exit only while it is
// still the one this process made, so a daemon never deletes a successor's socket or someone's file.
#pragma once

#include <string>
#include <sys/types.h>

namespace registryd {

// Leaves `path` free to bind: nothing there, or a socket that nobody answers on (left by a
// daemon that died), which is removed. False, with the reason, when something live or something
// that is not a socket is there; such a file is never touched. Abstract names ("@name") have no
// file and are always free as far as this is concerned.
bool clearStaleSocket(const std::string& path, std::string* error);

// The file a socket was bound to, told apart from any later file at the same path.
struct SocketIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

SocketIdentity identifySocket(const std::string& path);

// Unlinks `path` if it is still the socket `identity` describes.
void removeSocketIfOurs(const std::string& path, const SocketIdentity& identity);

}  // namespace registryd
