// Where this transport finds the registry: a fixed path, or the one a setting names, so that
// tests and demos run private registries side by side.
//
// Depends on: nothing.
#pragma once

#include <string>

namespace platform {

// The environment variable that names the registry's socket, and the path used without it.
inline constexpr const char* REGISTRY_SOCKET_VARIABLE = "REGISTRY_SOCKET";
inline constexpr const char* DEFAULT_REGISTRY_SOCKET = "/run/registry.sock";

// Where defaultServiceManager() looks: the variable's value when set and not empty, else the
// default path.
std::string defaultRegistryAddress();

}  // namespace platform
