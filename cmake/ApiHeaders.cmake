# The API: what a service is written against, and nothing else. Every header here includes
# only others of the list (tests/install checks that each compiles alone from the install);
# the rest of platform/ is its inside, free to change in any release, and stays in the tree.
# README.md lists the same headers, and the Python module is built against them alone
# (python/CMakeLists.txt).
set(DRAVIK_API_HEADERS
  servicekit/ServiceHost.h            # the service host
  platform/base/RefBase.h             # handles: strong references
  platform/ipc/IBinder.h              # handles: any object, here or elsewhere
  platform/ipc/LocalObject.h          # local objects
  platform/ipc/Parcel.h               # parcels
  platform/ipc/Status.h               # statuses
  platform/base/String16.h            # strings
  platform/base/String8.h
  platform/base/TextOutput.h
  platform/base/Vector.h
  platform/ipc/ServiceManager.h       # the service manager
  platform/unix/DefaultProcess.h
  platform/unix/RegistryAddress.h
  platform/unix/IpcProcess.h          # the process facade
  platform/unix/Settings.h
  platform/unix/UniqueFd.h)
