// What the parts of the Python module share: the process object every call goes through, the
// exceptions, and the conversions between platform values and Python objects.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "platform/base/RefBase.h"
#include "platform/base/String16.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/Status.h"
#include "platform/unix/IpcProcess.h"

namespace dravik_python {

namespace py = pybind11;

// This Python process's platform: the installed default process object, made and installed on
// first use, so that defaultServiceManager() and everything the module makes share one.
platform::sp<platform::IpcProcess> process();
// Shuts it down (the GIL released, since handler threads may be waiting for it) and forgets
// it; the next use makes a new one.
void shutdownProcess();

// Releases the GIL around a call that may block, like py::gil_scoped_release, and takes it back
// unless the interpreter is exiting. A thread that asks for the GIL once Python has begun to
// finalize is ended by Python with a forced unwind, which a destructor cannot pass through (the
// program aborts); so a thread that comes back from a call after exitingInterpreter() began
// waits there until the process ends, touching nothing of Python's.
class WithoutGil {
public:
    WithoutGil() noexcept;
    ~WithoutGil();
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* mState;
};

// Called once, from atexit, before Python finalizes: shuts the platform down, so that calls
// in flight end, and lets every thread that is already on its way back into Python get there
// first, so that none is left to take the GIL once finalizing began.
void exitingInterpreter();

// Marks every ServiceHost ended, their names with the connections that held them
// (shutdownProcess() calls it once they are closed).
void closeEveryHost();

// Raises dravik.StatusError(status, message[, reply]): the class of that status when it has one.
[[noreturn]] void raiseStatus(platform::status_t status, const std::string& message,
                              const platform::Parcel* reply = nullptr);

// Python str <-> UTF-16 units, unit for unit (lone surrogates survive both ways).
platform::String16 toString16(py::handle text);
py::str fromString16(const platform::String16& text);

// Any Python handle on an object (a Binder, a LocalObject subclass) -> the platform's reference;
// None -> null. Anything else raises TypeError.
platform::sp<platform::IBinder> toBinder(py::handle object);
// The platform's reference -> the Python object: the LocalObject itself for one written in
// Python, a Binder for anything else, None for null.
py::object fromBinder(const platform::sp<platform::IBinder>& object);
// One object: the same reference, or two handles on one object of the same other process.
bool sameObject(const platform::sp<platform::IBinder>& a, const platform::sp<platform::IBinder>& b);

// A handle on any object, local or remote.
struct BinderHandle {
    platform::sp<platform::IBinder> ref;
    virtual ~BinderHandle() = default;
};

// The base class of objects written in Python; its reference is made on first use, when the
// subclass's descriptor is known.
struct LocalHandle : BinderHandle {};

void bindParcel(py::module_& m);
void bindObjects(py::module_& m);
void bindRegistry(py::module_& m);

}  // namespace dravik_python
