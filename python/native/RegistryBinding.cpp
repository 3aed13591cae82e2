// The registry from Python: reaching one, looking names up, listing and registering, and the
// latch that a host's serving loop waits on (a stop, or the loss of its registry).
#include "Binding.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/base/Vector.h"
#include "platform/ipc/ServiceManager.h"

namespace dravik_python {

namespace {

using platform::sp;
using platform::status_t;

// What Python holds as a ServiceManager. Calls go through `manager`; `registry` is kept so that
// its loss can be watched. Only reach() fills all three fields; the other ways to get a handle
// leave `registry` null and `address` empty.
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
        // A throwing constructor runs no destructor, so an invalid descriptor is not passed to
        // close.
        if (mFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~StopLatch() { ::close(mFd); }
    StopLatch(const StopLatch&) = delete;
    StopLatch& operator=(const StopLatch&) = delete;

    // Lets Python's select and poll take the latch directly. The descriptor stays the latch's own
    // and must not be closed by the caller.
    int fileno() const noexcept { return mFd; }
    // The first reason wins: after fire(15), a fire(0) returns at once and the reason stays 15. It
    // is stored before the write, so a loop woken by the descriptor finds it already set. No
    // Python object is touched, so a thread without the interpreter lock may call this.
    void fire(int reason) noexcept {
        int expected = kUnfired;
        if (!mReason.compare_exchange_strong(expected, reason)) return;
        const uint64_t one = 1;
        // A signal can interrupt the write; without another try the reason would be set but the
        // loop would not wake.
        while (::write(mFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    // kUnfired until fired: the signal number, or 0 for a lost registry.
    int reason() const noexcept { return mReason.load(); }

    // Lies apart from 0, which stands for a lost registry. It must not be passed to fire(), which
    // would wake the loop while the latch still reads as unfired.
    static constexpr int kUnfired = -1;

private:
    const int mFd;
    // Atomic because a watcher's thread may fire while Python reads the reason.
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

// The names a process's hosts hold at one registry. The process reaches a registry over one
// connection, which the registry's names belong to, so the registry cannot tell one host of
// the process from another: this table does. A host claims a name before it registers it, so
// that another host of the process is refused it as another process would be, and it
// unregisters at its end only what it still claims. Keyed by the registry: its address, or the
// registry object of this process that stands for it.
struct RegistryKey {
    const void* local = nullptr;
    std::string address;
    auto operator<=>(const RegistryKey&) const = default;
};

struct HostState;

std::mutex gClaimsLock;
std::map<std::pair<RegistryKey, std::u16string>, const HostState*> gClaims;  // under gClaimsLock

// One watch of each registry's connection for every host there, so that hosts made and closed
// through a long life leave nothing behind on the connection. Ended once it fired; the next host
// there watches again.
struct RegistryWatch {
    bool ended = false;  // under gHostsLock
};

std::mutex gHostsLock;  // never held across a call of the platform's
std::vector<std::shared_ptr<HostState>> gHosts;  // open ones, under gHostsLock
// By the process object the connection is of, and the registry's address; under gHostsLock.
std::map<std::pair<const void*, std::string>, std::shared_ptr<RegistryWatch>> gWatches;

// A ServiceHost's part of the module: the registry, the latch the loss of its connection fires
// and, in gClaims, the names it published. It has no connection of its own: ending it
// unregisters its names and leaves everything else of the process as it was.
struct HostState {
    RegistryKey key;
    sp<platform::ServiceManager> manager;
    std::shared_ptr<StopLatch> latch;
    std::shared_ptr<RegistryWatch> watch;  // null for a registry of this process
    // Held across a registration and across the end, so that no name is registered once the
    // end has taken the host's names away. Taken without the GIL.
    std::mutex lock;
    std::atomic<bool> closed{false};

    std::vector<std::u16string> claimed() const {
        std::vector<std::u16string> names;
        std::lock_guard<std::mutex> guard(gClaimsLock);
        for (const auto& [claim, holder] : gClaims) {
            if (holder == this) names.push_back(claim.second);
        }
        return names;
    }
    void release(const std::u16string& name) {
        std::lock_guard<std::mutex> guard(gClaimsLock);
        auto found = gClaims.find({key, name});
        if (found != gClaims.end() && found->second == this) gClaims.erase(found);
    }
};

void fireWatch(const std::shared_ptr<RegistryWatch>& watch) {
    std::vector<std::shared_ptr<StopLatch>> latches;
    {
        std::lock_guard<std::mutex> guard(gHostsLock);
        watch->ended = true;
        for (const std::shared_ptr<HostState>& host : gHosts) {
            if (host->watch == watch && !host->closed) latches.push_back(host->latch);
        }
    }
    for (const std::shared_ptr<StopLatch>& latch : latches) latch->fire(0);
}

class Host {
public:
    Host(const ManagerHandle& registry, std::shared_ptr<StopLatch> latch) : mState(std::make_shared<HostState>()) {
        mState->manager = registry.manager;
        mState->latch = std::move(latch);
        platform::IpcProcess::Reference reference;
        const bool remote = platform::IpcProcess::referenceOf(registry.registry, &reference);
        if (remote) {
            mState->key.address = registry.address;
        } else {
            mState->key.local = registry.manager.get();
        }
        bool watchNow = false;
        // A registry reached over a link (a handle, though no remote one): its loss is the
        // link's end, which this host alone watches.
        std::shared_ptr<RegistryWatch> linkWatch;
        if (!remote && registry.registry) linkWatch = std::make_shared<RegistryWatch>();
        {
            std::lock_guard<std::mutex> guard(gHostsLock);
            if (linkWatch) mState->watch = linkWatch;
            if (remote) {
                std::shared_ptr<RegistryWatch>& watch = gWatches[{reference.process.get(), registry.address}];
                if (!watch || watch->ended) {
                    watch = std::make_shared<RegistryWatch>();
                    watchNow = true;
                }
                mState->watch = watch;
            }
            gHosts.push_back(mState);
        }
        if (linkWatch) {
            std::weak_ptr<RegistryWatch> watch = linkWatch;
            process()->watchChannel(registry.registry, [watch] {
                if (std::shared_ptr<RegistryWatch> alive = watch.lock()) fireWatch(alive);
            });
        }
        if (watchNow) {
            // The loss of the connection ends a serving loop of every host there; a host's own
            // end does not. Outside the lock: a connection already gone calls it at once.
            std::weak_ptr<RegistryWatch> watch = mState->watch;
            reference.process->watchChannel(registry.registry, [watch] {
                if (std::shared_ptr<RegistryWatch> alive = watch.lock()) fireWatch(alive);
            });
        }
    }

    void publish(py::handle name, py::handle object) {
        const platform::String16 wanted = toString16(name);
        sp<platform::IBinder> service = toService(object);
        enum { Registered, Closed, Claimed } outcome = Registered;
        status_t status = platform::OK;
        {
            WithoutGil unlocked;
            std::lock_guard<std::mutex> serial(mState->lock);
            bool fresh = false;
            if (mState->closed) {
                outcome = Closed;
            } else {
                std::lock_guard<std::mutex> guard(gClaimsLock);
                auto [claim, inserted] = gClaims.try_emplace({mState->key, wanted.units()}, mState.get());
                fresh = inserted;
                if (!inserted && claim->second != mState.get()) outcome = Claimed;
            }
            if (outcome == Registered) {
                status = mState->manager->addService(wanted, service);
                if (status != platform::OK && fresh) mState->release(wanted.units());
            }
        }
        if (outcome == Closed) throw py::value_error("publish on a closed ServiceHost");
        if (outcome == Claimed) status = platform::ALREADY_EXISTS;
        if (status != platform::OK) raiseStatus(status, "cannot register " + py::repr(name).cast<std::string>());
    }

    // Ends the host: its names unregistered, what could not be said as (name, status) for the
    // caller to report, since a context manager's exit must not raise for it.
    py::list close() {
        std::vector<std::pair<std::u16string, status_t>> failed;
        {
            WithoutGil unlocked;
            failed = end(true);
        }
        py::list out;
        for (const auto& [name, status] : failed) {
            out.append(py::make_tuple(fromString16(platform::String16(name)), status));
        }
        return out;
    }

    // With `unregister` false, for the end of the whole platform: the connection's end takes
    // the names away.
    std::vector<std::pair<std::u16string, status_t>> end(bool unregister) { return endHost(mState, unregister); }

    static std::vector<std::pair<std::u16string, status_t>> endHost(const std::shared_ptr<HostState>& state,
                                                                   bool unregister) {
        std::vector<std::pair<std::u16string, status_t>> failed;
        std::lock_guard<std::mutex> serial(state->lock);
        if (state->closed.exchange(true)) return failed;
        {
            std::lock_guard<std::mutex> guard(gHostsLock);
            std::erase(gHosts, state);
        }
        for (const std::u16string& name : state->claimed()) {
            if (unregister) {
                const status_t status = state->manager->unregisterService(platform::String16(name));
                // Not there is as good as gone: the registry lost it, or someone took it away.
                if (status != platform::OK && status != platform::NAME_NOT_FOUND) failed.emplace_back(name, status);
            }
            state->release(name);
        }
        return failed;
    }

    bool closed() const noexcept { return mState->closed; }

private:
    std::shared_ptr<HostState> mState;
};

// What ServiceManager.unregister took away is no host's any longer.
void releaseClaim(const ManagerHandle& registry, const platform::String16& name) {
    RegistryKey key;
    if (platform::IpcProcess::Reference remote; platform::IpcProcess::referenceOf(registry.registry, &remote)) {
        key.address = registry.address;
    } else {
        key.local = registry.manager.get();
    }
    std::lock_guard<std::mutex> guard(gClaimsLock);
    gClaims.erase({key, name.units()});
}

}  // namespace

void closeEveryHost() {
    std::vector<std::shared_ptr<HostState>> hosts;
    {
        std::lock_guard<std::mutex> guard(gHostsLock);
        hosts = gHosts;
        gWatches.clear();
    }
    for (const std::shared_ptr<HostState>& host : hosts) Host::endHost(host, false);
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
                        handle.manager = platform::makeInProcessServiceManager();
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
        .def("unregister",
             [](const ManagerHandle& self, py::handle name) {
                 const platform::String16 wanted = toString16(name);
                 status_t status;
                 {
                     WithoutGil unlocked;
                     status = self.manager->unregisterService(wanted);
                 }
                 if (status != platform::OK) {
                     raiseStatus(status, "cannot unregister " + py::repr(name).cast<std::string>());
                 }
                 releaseClaim(self, wanted);
             },
             py::arg("name"),
             "unregister(self, /, name)\n--\n\n"
             "Takes `name` (a str) out of the registry; a name this process registered, or any name "
             "for root. StatusError when it cannot: NotFoundError when no service of that name is "
             "registered, PermissionDeniedError when another process holds it.")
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
             "The names of one host at `registry`; the loss of the process's connection there fires `latch` "
             "with 0.")
        .def("publish", &Host::publish, py::arg("name"), py::arg("object"),
             "publish(self, /, name, object)\n--\n\nRegisters `object` under `name`, a name no other host of the "
             "process holds there.")
        .def("close", &Host::close,
             "close(self, /)\n--\n\nEnds the host: its names unregistered. The (name, status) pairs of those "
             "the registry could not take back.")
        .def_property_readonly("closed", &Host::closed);
}

}  // namespace dravik_python
