// The registry from Python: reaching one, looking names up, listing and registering, and the
// latch that a host's serving loop waits on (a stop, or the loss of its registry).
#include "python/native/Binding.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/base/Vector.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/ServiceRegistry.h"
#include "platform/unix/RemoteObject.h"
#include "servicekit/ServiceHost.h"

namespace dravik_python {

namespace {

using platform::sp;
using platform::status_t;

struct ManagerHandle {
    sp<platform::ServiceManager> manager;
    sp<platform::IBinder> registry;  // null for one in this process
    std::string address;
};

ManagerHandle reach(const std::string& address) {
    ManagerHandle handle;
    handle.address = address;
    status_t why = platform::DEAD_OBJECT;
    {
        WithoutGil unlocked;
        handle.registry = process()->registryAt(address, &why);
    }
    if (!handle.registry) raiseStatus(why, "no registry answers at \"" + address + "\"");
    handle.manager = platform::serviceManagerFor(handle.registry);
    return handle;
}

// Fired once by whatever ends a serving loop; the loop waits on its descriptor together with
// the signals Python sees, so that Ctrl-C is never held up. Owned jointly by Python and by the
// watchers it hands the platform, which may fire after Python has let go of it.
class StopLatch {
public:
    StopLatch() : mFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (mFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~StopLatch() { ::close(mFd); }
    StopLatch(const StopLatch&) = delete;
    StopLatch& operator=(const StopLatch&) = delete;

    int fileno() const noexcept { return mFd; }
    void fire(int reason) noexcept {
        int expected = kUnfired;
        if (!mReason.compare_exchange_strong(expected, reason)) return;
        const uint64_t one = 1;
        while (::write(mFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    // kUnfired until fired: the signal number, or 0 for a lost registry.
    int reason() const noexcept { return mReason.load(); }

    static constexpr int kUnfired = -1;

private:
    const int mFd;
    std::atomic<int> mReason{kUnfired};
};

}  // namespace

void bindRegistry(py::module_& m) {
    py::class_<ManagerHandle>(m, "ServiceManager", "A registry of named services.")
        .def_static("at", &reach, py::arg("address"),
                    "The registry at a socket path (\"@NAME\" in the abstract namespace), once it has "
                    "answered; StatusError with the reason when it does not.")
        .def_static("default",
                    []() {
                        sp<platform::ServiceManager> installed;
                        if (platform::installedServiceManager(&installed)) {
                            if (!installed) raiseStatus(platform::DEAD_OBJECT, "the installed registry is none");
                            ManagerHandle handle;
                            handle.manager = installed;
                            return handle;
                        }
                        return reach(platform::defaultRegistryAddress());
                    },
                    "The platform's registry: at $REGISTRY_SOCKET, else /run/registry.sock.")
        .def_static("in_process",
                    []() {
                        ManagerHandle handle;
                        handle.manager = platform::make<platform::ServiceRegistry>();
                        return handle;
                    },
                    "A registry of this process alone, reached by no socket: for tests of code that "
                    "only needs names looked up.")
        .def_static("default_address", &platform::defaultRegistryAddress,
                    "Where default() looks: $REGISTRY_SOCKET when set and not empty, else the default path.")
        .def_readonly("address", &ManagerHandle::address, "The socket it was reached at; '' for one in this process.")
        .def("lookup",
             [](const ManagerHandle& self, py::handle name) -> py::object {
                 const platform::String16 wanted = toString16(name);
                 sp<platform::IBinder> service;
                 status_t status;
                 {
                     WithoutGil unlocked;
                     status = self.manager->lookupService(wanted, &service);
                 }
                 if (status == platform::NAME_NOT_FOUND) return py::none();
                 if (status != platform::OK) raiseStatus(status, "cannot look up " + py::repr(name).cast<std::string>());
                 return fromBinder(service);
             },
             py::arg("name"),
             "The object registered under `name`, None when none is; StatusError for every failure "
             "to ask (the registry died, refused or timed out), which is never taken for absence.")
        .def("list",
             [](const ManagerHandle& self) {
                 platform::Vector<platform::String16> names;
                 status_t status;
                 {
                     WithoutGil unlocked;
                     status = self.manager->listServiceNames(&names);
                 }
                 if (status != platform::OK) raiseStatus(status, "cannot list the registry's names");
                 py::list out;
                 for (const platform::String16& name : names) out.append(fromString16(name));
                 return out;
             },
             "Every registered name, in the registry's order.")
        .def("register",
             [](const ManagerHandle& self, py::handle name, py::handle object) {
                 const platform::String16 wanted = toString16(name);
                 sp<platform::IBinder> service = toBinder(object);
                 if (!service) throw py::type_error("cannot register None");
                 std::string error;
                 status_t status;
                 {
                     WithoutGil unlocked;
                     status = servicekit::ServiceHost(self.manager).publish(wanted, service, &error);
                 }
                 if (status != platform::OK) raiseStatus(status, error);
             },
             py::arg("name"), py::arg("object"),
             "Registers `object` under `name`; StatusError with the registry's status when refused "
             "(ALREADY_EXISTS: another live process holds it; BAD_VALUE: not a valid name).")
        .def("__repr__", [](const ManagerHandle& self) {
            return "<dravik.ServiceManager at " + py::repr(py::str(self.address)).cast<std::string>() + ">";
        });

    py::class_<StopLatch, std::shared_ptr<StopLatch>>(m, "_StopLatch")
        .def(py::init<>())
        .def("fileno", &StopLatch::fileno)
        .def("fire", &StopLatch::fire, py::arg("reason"))
        .def_property_readonly("reason", [](const StopLatch& self) -> py::object {
            const int reason = self.reason();
            if (reason == StopLatch::kUnfired) return py::none();
            return py::int_(reason);
        });

    m.def("_fire_on_registry_loss",
          [](const ManagerHandle& manager, std::shared_ptr<StopLatch> latch) {
              if (!manager.registry || !asRemoteObject(manager.registry)) return;
              asRemoteObject(manager.registry)->process()->watchChannel(manager.registry, [latch] { latch->fire(0); });
          },
          py::arg("manager"), py::arg("latch"));
}

}  // namespace dravik_python
