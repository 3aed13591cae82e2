// The registry from Python: reaching one, looking names up, listing and registering, and the
// latch that a host's serving loop waits on (a stop, or the loss of its registry).
#include "python/native/Binding.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/base/Vector.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/ServiceRegistry.h"
#include "platform/unix/RemoteObject.h"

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

// What may be registered: an object of this process with a descriptor, or a handle. An object
// without one would be listed with no interface and answer the tool's call as if it did not
// exist, so it is refused here, where its author learns why.
sp<platform::IBinder> toService(py::handle object) {
    if (object.is_none()) throw py::type_error("cannot register None");
    sp<platform::IBinder> service = toBinder(object);
    if (platform::LocalObject* local = service->localObject(); local && local->descriptor().isEmpty()) {
        throw py::type_error(std::string(Py_TYPE(object.ptr())->tp_name) +
                             " has no descriptor: give the class one, the interface name it answers "
                             "the interface query with");
    }
    return service;
}

void registerService(const sp<platform::ServiceManager>& manager, py::handle name, py::handle object) {
    const platform::String16 wanted = toString16(name);
    sp<platform::IBinder> service = toService(object);
    status_t status;
    {
        WithoutGil unlocked;
        status = manager ? manager->addService(wanted, service) : platform::DEAD_OBJECT;
    }
    if (status != platform::OK) raiseStatus(status, "cannot register " + py::repr(name).cast<std::string>());
}

// A ServiceHost's own part of the platform: a process object of its own, so that its
// connection to the registry, which the registry's names belong to, is its alone. Ending it
// drops its names there and ends its watch of that connection, and touches nothing else.
// A registry of this process has no connection to end: a host registers there as a connection
// of its own, numbered apart from any a socket could have, and drops it at its end.
struct HostState {
    sp<platform::IpcProcess> process;  // null for a registry of this process
    sp<platform::ServiceManager> manager;
    platform::ServiceRegistry* local = nullptr;  // the registry behind `manager`, when it is one here
    uint64_t connection = 0;                      // this host's, in `local`
    std::atomic<bool> closed{false};

    void close() {
        if (closed.exchange(true)) return;
        if (process) process->shutdown();
        if (local) local->dropConnection(connection);
    }
};

std::atomic<uint64_t> gNextLocalConnection{uint64_t{1} << 63};

std::mutex gHostsLock;
std::vector<std::shared_ptr<HostState>> gHosts;  // open ones, under gHostsLock

class Host {
public:
    Host(const ManagerHandle& registry, std::shared_ptr<StopLatch> latch) : mState(std::make_shared<HostState>()) {
        if (!registry.registry || !asRemoteObject(registry.registry)) {
            // This process's own registry, or one installed for it: nothing to connect.
            mState->manager = registry.manager;
            mState->local = dynamic_cast<platform::ServiceRegistry*>(registry.manager.get());
            mState->connection = gNextLocalConnection++;
        } else {
            sp<platform::IpcProcess> own = platform::IpcProcess::create();
            status_t why = platform::DEAD_OBJECT;
            sp<platform::IBinder> object;
            {
                WithoutGil unlocked;
                object = own->registryAt(registry.address, &why);
            }
            if (!object) {
                own->shutdown();
                raiseStatus(why, "no registry answers at \"" + registry.address + "\"");
            }
            mState->process = own;
            mState->manager = platform::serviceManagerFor(object);
            // The loss of its registry ends a serving loop; its own end does not.
            std::weak_ptr<HostState> state = mState;
            own->watchChannel(object, [state, latch] {
                std::shared_ptr<HostState> alive = state.lock();
                if (alive && !alive->closed) latch->fire(0);
            });
        }
        std::lock_guard<std::mutex> guard(gHostsLock);
        gHosts.push_back(mState);
    }

    void publish(py::handle name, py::handle object) {
        if (mState->closed) throw py::value_error("publish on a closed ServiceHost");
        if (!mState->local) {
            registerService(mState->manager, name, object);
            return;
        }
        const platform::String16 wanted = toString16(name);
        sp<platform::IBinder> service = toService(object);
        platform::CallerIdentity self = platform::thisProcessAsCaller();
        self.connection = mState->connection;
        const status_t status = mState->local->addService(wanted, service, self);
        if (status != platform::OK) raiseStatus(status, "cannot register " + py::repr(name).cast<std::string>());
    }

    void close() {
        {
            std::lock_guard<std::mutex> guard(gHostsLock);
            std::erase(gHosts, mState);
        }
        // Its handler threads are joined; one may be waiting for the GIL.
        WithoutGil unlocked;
        mState->close();
    }

    bool closed() const noexcept { return mState->closed; }

private:
    std::shared_ptr<HostState> mState;
};

}  // namespace

sp<platform::LocalObject> servedByHost(const std::string& address, uint64_t id) {
    std::lock_guard<std::mutex> guard(gHostsLock);
    for (const std::shared_ptr<HostState>& host : gHosts) {
        if (host->process && host->process->endpointAddress() == address) return host->process->servedObject(id);
    }
    return nullptr;
}

void closeEveryHost() {
    std::vector<std::shared_ptr<HostState>> hosts;
    {
        std::lock_guard<std::mutex> guard(gHostsLock);
        hosts.swap(gHosts);
    }
    for (const std::shared_ptr<HostState>& host : hosts) host->close();
}

void bindRegistry(py::module_& m) {
    py::class_<ManagerHandle>(m, "ServiceManager", "A registry of named services.")
        .def_static("at", &reach, py::arg("address"),
                    "at(address)\n--\n\n"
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
                    "default()\n--\n\n"
                    "The platform's registry: at $REGISTRY_SOCKET, else /run/registry.sock.")
        .def_static("in_process",
                    []() {
                        ManagerHandle handle;
                        handle.manager = platform::make<platform::ServiceRegistry>();
                        return handle;
                    },
                    "in_process()\n--\n\n"
                    "A registry of this process alone, reached by no socket: for tests of code that "
                    "only needs names looked up.")
        .def_static("default_address", &platform::defaultRegistryAddress,
                    "default_address()\n--\n\n"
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
             "lookup(self, /, name)\n--\n\n"
             "The object registered under `name` (a str), None when none is; StatusError for every failure "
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
             "list(self, /)\n--\n\n"
             "Every registered name (a list of str), in the registry's order.")
        .def("register",
             [](const ManagerHandle& self, py::handle name, py::handle object) {
                 registerService(self.manager, name, object);
             },
             py::arg("name"), py::arg("object"),
             "register(self, /, name, object)\n--\n\n"
             "Registers `object` (a LocalObject with a descriptor, or a Binder) under `name` (a "
             "str); StatusError with the registry's status "
             "when refused (ALREADY_EXISTS: another live process holds it; BAD_VALUE: not a valid "
             "name), TypeError for no object or one without a descriptor.")
        .def("__repr__",
             [](const ManagerHandle& self) {
                 return "<dravik.ServiceManager at " + py::repr(py::str(self.address)).cast<std::string>() + ">";
             },
             "__repr__(self, /)\n--\n\n");

    py::class_<StopLatch, std::shared_ptr<StopLatch>>(m, "_StopLatch")
        .def(py::init<>(), "__init__(self, /)\n--\n\n")
        .def("fileno", &StopLatch::fileno, "fileno(self, /)\n--\n\n")
        .def("fire", &StopLatch::fire, py::arg("reason"), "fire(self, /, reason)\n--\n\n")
        .def_property_readonly("reason", [](const StopLatch& self) -> py::object {
            const int reason = self.reason();
            if (reason == StopLatch::kUnfired) return py::none();
            return py::int_(reason);
        });

    py::class_<Host>(m, "_Host")
        .def(py::init<const ManagerHandle&, std::shared_ptr<StopLatch>>(), py::arg("registry"), py::arg("latch"),
             "__init__(self, /, registry, latch)\n--\n\n"
             "A connection of its own to `registry`; its loss fires `latch` with 0.")
        .def("publish", &Host::publish, py::arg("name"), py::arg("object"),
             "publish(self, /, name, object)\n--\n\nRegisters `object` under `name` over the host's connection.")
        .def("close", &Host::close, "close(self, /)\n--\n\nEnds the host: its connection, names and handler threads.")
        .def_property_readonly("closed", &Host::closed);
}

}  // namespace dravik_python
