/*
 * Picks the registry's socket path from the environment, read anew at each call.
 */
#include "platform/unix/RegistryAddress.h"

#include <cstdlib>

namespace platform {

std::string defaultRegistryAddress() {
    const char* configured = std::getenv(REGISTRY_SOCKET_VARIABLE);
    return configured && *configured ? configured : DEFAULT_REGISTRY_SOCKET;
}

}  // namespace platform
