// Objects from Python: handles on any object (transact, the interface query) and the base class
// of objects written in Python, whose handler runs with the GIL taken on the platform's threads.
#include "Binding.h"

#include <chrono>
#include <cmath>
#include <string>


namespace dravik_python {

namespace {

using platform::Parcel;
using platform::sp;
using platform::status_t;

// The caller of the transaction this thread is handling, for dravik.caller().
thread_local const platform::CallerIdentity* tCaller = nullptr;

// True once Python can no longer be entered, because it has ended or is ending. It needs no GIL
// itself and must be asked before the GIL is taken: a platform thread that tries to take it during
// finalization may hang or be ended. Both onTransact and ~PyLocalObject ask it first.
bool interpreterGone() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

// Needs the GIL, which onTransact holds while its catch blocks call this. A non-null `exception`
// goes to the log as exc_info, so the record carries its traceback; an empty handle selects the
// second message, which has only the text in `what`.
void logHandlerFailure(const platform::String16& descriptor, uint32_t code, py::handle exception,
                       const std::string& what) {
    try {
        py::object log = py::module_::import("logging").attr("getLogger")("dravik");
        if (exception) {
            log.attr("error")("handler of %r raised for code %d, answered UNKNOWN_ERROR",
                              descriptor.toUtf8(), code, py::arg("exc_info") = exception);
        } else {
            log.attr("error")("handler of %r failed for code %d (%s), answered UNKNOWN_ERROR",
                              descriptor.toUtf8(), code, what);
        }
    } catch (py::error_already_set&) {
        // The log itself failed (logging torn down at exit): the caller still gets its status.
    }
}

// An object written in Python. It holds its Python object, so that a service registered and then
// forgotten by Python lives on while peers reach it; the cycle this makes with the handle the
// Python object holds is shown to the garbage collector (see the type setup below), so both go
// once nothing but each other holds them.
class PyLocalObject final : public platform::LocalObject {
public:
    // `self` arrives borrowed, so its count is raised here, under the GIL that toBinder already
    // runs with. The destructor gives this count back.
    PyLocalObject(platform::String16 descriptor, py::handle self)
        : LocalObject(std::move(descriptor)), mSelf(self.ptr()) {
        Py_INCREF(mSelf);
    }
    ~PyLocalObject() override {
        // Let go at shutdown on a thread without the GIL, or after the interpreter ended.
        if (interpreterGone()) return;
        // The last strong reference may be dropped on a platform thread or inside a WithoutGil
        // block, so the GIL is taken here whatever the thread held before. Taking it again on a
        // thread that already has it does no harm.
        py::gil_scoped_acquire gil;
        Py_DECREF(mSelf);
    }

    // A borrowed pointer, good for as long as this object lives; fromBinder adds a count of its
    // own before handing it to Python.
    PyObject* self() const noexcept { return mSelf; }

protected:
    // Turns one transaction into a call of the Python on_transact, and its result into a status:
    // None is OK, an int in range is passed on unchanged, and an exception or any other result is
    // logged and becomes UNKNOWN_ERROR.
    status_t onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t flags,
                        const platform::CallerIdentity& caller) override {
        if (interpreterGone()) return platform::DEAD_OBJECT;
        py::gil_scoped_acquire gil;
        // A handler may itself transact with another object of this process, which can bring a
        // second onTransact onto this same thread. Keeping the outer caller and putting it back at
        // the end lets dravik.caller() answer correctly again once the inner call returns.
        const platform::CallerIdentity* outer = tCaller;
        tCaller = &caller;
        status_t status = platform::UNKNOWN_ERROR;
        try {
            // Copies the handler may keep: a fake that records its requests keeps them all.
            py::object request = py::cast(std::move(data));
            // The handler writes into a Parcel that Python owns. Its content is moved to the
            // peer's reply only after the result has been accepted, so a handler that raises
            // halfway sends nothing of what it had written.
            py::object answer = py::cast(Parcel());
            // Looked up by name on the Python object, so a subclass's override is found before the
            // base's default.
            py::object result = py::handle(mSelf).attr("on_transact")(code, request, answer, flags);
            if (result.is_none()) {
                status = platform::OK;
            } else if (PyLong_Check(result.ptr()) && !PyBool_Check(result.ptr())) {
                // The condition above leaves bool out because it is a subclass of int: True would
                // otherwise become status 1. For an int too big for long long the call returns -1
                // and sets `overflow`, so both are tested: 2**31 fails on the range, 2**70 on
                // `overflow`.
                int overflow = 0;
                const long long number = PyLong_AsLongLongAndOverflow(result.ptr(), &overflow);
                if (overflow != 0 || number < INT32_MIN || number > INT32_MAX) {
                    throw py::value_error("on_transact returned a status out of int32 range");
                }
                status = static_cast<status_t>(number);
            } else {
                // Thrown inside the try on purpose: the builtin_exception branch below catches it,
                // so a wrong result is logged just like an exception raised by the handler.
                throw py::type_error(std::string("on_transact returned ") + Py_TYPE(result.ptr())->tp_name +
                                     ", not None or an int status");
            }
            *reply = std::move(answer.cast<Parcel&>());
        } catch (py::error_already_set& e) {
            logHandlerFailure(descriptor(), code, e.value(), "");
            status = platform::UNKNOWN_ERROR;
        } catch (py::builtin_exception& e) {
            // pybind11's own exceptions, such as the value_error and type_error thrown above, are
            // not Python errors yet. Setting and fetching one gives it an exception object to log.
            // This branch must stand before the std::exception one, which would also match it.
            e.set_error();
            py::error_already_set raised;
            logHandlerFailure(descriptor(), code, raised.value(), "");
            status = platform::UNKNOWN_ERROR;
        } catch (const std::exception& e) {
            // A plain C++ exception has no Python object behind it, so an empty handle is passed
            // and its text is logged instead.
            logHandlerFailure(descriptor(), code, py::handle(), e.what());
            status = platform::UNKNOWN_ERROR;
        }
        tCaller = outer;
        return status;
    }

private:
    PyObject* const mSelf;
};

// Converts seconds to whole milliseconds. NaN and infinity are refused first, since NaN would pass
// both comparisons, and the upper limit is checked while the value is still a double, so the cast
// to int64_t cannot overflow.
std::chrono::milliseconds toTimeout(py::handle seconds) {
    const double value = seconds.cast<double>();
    if (!std::isfinite(value) || value <= 0) throw py::value_error("timeout must be a positive number of seconds");
    // Rounded up so that a tiny positive timeout does not become 0: 0.0004 s is 0.4 ms and gives 1
    // ms, while 1.5 s gives exactly 1500.
    const double ms = std::ceil(value * 1000.0);
    if (ms > static_cast<double>(platform::MAX_IPC_TIMEOUT.count())) throw py::value_error("timeout too long");
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// A code or flags: an int (or what has __index__) from 0 to 2**32 - 1; a TypeError that says
// which argument and why for anything else, as pybind11's own refusal names neither.
uint32_t toUint32(py::handle value, const char* what) {
    // True for bool as well, so True is taken as code 1. An __index__ that raises has its own
    // exception passed on, not replaced by the TypeError below.
    if (PyIndex_Check(value.ptr())) {
        py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        if (!number) throw py::error_already_set();
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        // 4294967295 passes and 4294967296 does not. For 2**70 `n` is -1 with `overflow` set, and
        // for a real -1 `overflow` is 0 and the sign test refuses it.
        if (overflow == 0 && n >= 0 && n <= static_cast<long long>(UINT32_MAX)) return static_cast<uint32_t>(n);
        throw py::type_error(std::string("transact(): ") + what + " must be an int from 0 to 2**32 - 1, not " +
                             py::repr(number).cast<std::string>());
    }
    throw py::type_error(std::string("transact(): ") + what + " must be an int from 0 to 2**32 - 1, not " +
                         Py_TYPE(value.ptr())->tp_name);
}

// The one path by which Python sends a transaction, shared by Binder.transact and
// Binder.interface. A null `data` sends an empty parcel, and a `timeout` of None leaves the
// options as the platform sets them.
Parcel transact(py::handle self, uint32_t code, const Parcel* data, uint32_t flags, py::handle timeout) {
    sp<platform::IBinder> target = toBinder(self);
    if (!target) throw py::value_error("a handle on no object");
    platform::CallOptions options;
    if (!timeout.is_none()) options.timeout = toTimeout(timeout);
    const Parcel empty;
    Parcel reply;
    status_t status;
    {
        // The GIL has to be free while the call waits: the target may be a Python object whose
        // onTransact needs it, perhaps on another thread, and the two would wait for each other.
        // Nothing in this block may touch a Python object.
        WithoutGil unlocked;
        status = target->sendTransaction(code, data ? *data : empty, &reply, flags, options);
    }
    // Raised only after the block has taken the GIL back. The reply goes along so that the
    // exception can offer it as .reply.
    if (status != platform::OK) raiseStatus(status, "transaction " + std::to_string(code) + " failed", &reply);
    return reply;
}

std::string describe(const sp<platform::IBinder>& object) {
    if (!object) return "<dravik.Binder of nothing>";
    // A reference to another process is tried first and shown by its id and address: id 7 at
    // /run/x gives <dravik.Binder object 7 at '/run/x'>. An object that is neither remote nor
    // local gets the bare form at the end.
    if (platform::IpcProcess::Reference remote; platform::IpcProcess::referenceOf(object, &remote)) {
        return "<dravik.Binder object " + std::to_string(remote.id) + " at " +
               py::repr(py::str(remote.address)).cast<std::string>() + ">";
    }
    if (platform::LocalObject* local = object->localObject()) {
        return "<dravik.Binder local " + py::repr(fromString16(local->descriptor())).cast<std::string>() + ">";
    }
    return "<dravik.Binder>";
}

LocalHandle* localHandleOf(PyObject* object) {
    try {
        return &py::cast<LocalHandle&>(py::handle(object));
    } catch (const std::exception&) {
        return nullptr;  // __init__ not run yet: it holds nothing
    }
}

}  // namespace

// Two handles may be separate proxies for one remote object, so when the pointers differ the
// address and id decide. Two empty handles are equal by the pointer test. Binder.__hash__ must
// keep to the same fields, or equal handles would land in different dict slots.
bool sameObject(const sp<platform::IBinder>& a, const sp<platform::IBinder>& b) {
    if (a.get() == b.get()) return true;
    platform::IpcProcess::Reference left, right;
    return platform::IpcProcess::referenceOf(a, &left) && platform::IpcProcess::referenceOf(b, &right) &&
           left.address == right.address && left.id == right.id;
}

sp<platform::IBinder> toBinder(py::handle object) {
    if (object.is_none()) return nullptr;
    // Must come before the BinderHandle test: LocalHandle is bound as its subclass and would match
    // there too, returning a `ref` that may not have been made yet.
    if (py::isinstance<LocalHandle>(object)) {
        LocalHandle& handle = object.cast<LocalHandle&>();
        if (!handle.ref) {
            // The platform object is made at first use, not in __init__, because the descriptor
            // belongs to the subclass. Later uses find it in handle.ref, so a descriptor assigned
            // afterwards is not read while that stands.
            py::object descriptor = object.attr("descriptor");
            if (!PyUnicode_Check(descriptor.ptr())) {
                throw py::type_error(std::string(Py_TYPE(object.ptr())->tp_name) + ".descriptor must be a str, not " +
                                     Py_TYPE(descriptor.ptr())->tp_name);
            }
            handle.ref = platform::make<PyLocalObject>(toString16(descriptor), object);
        }
        return handle.ref;
    }
    if (py::isinstance<BinderHandle>(object)) return object.cast<BinderHandle&>().ref;
    throw py::type_error(std::string("expected a Binder, a LocalObject or None, got ") + Py_TYPE(object.ptr())->tp_name);
}

py::object fromBinder(const sp<platform::IBinder>& object) {
    if (!object) return py::none();
    if (platform::LocalObject* local = object->localObject()) {
        // An object written in Python comes back as the very Python object, not wrapped, so
        // identity and its attributes survive a trip through a parcel or a registry. A local
        // object of another C++ class fails the cast and gets a handle below.
        if (auto* ours = dynamic_cast<PyLocalObject*>(local)) return py::reinterpret_borrow<py::object>(ours->self());
    }
    BinderHandle handle;
    handle.ref = object;
    return py::cast(std::move(handle));
}

void bindObjects(py::module_& m) {
    py::class_<BinderHandle>(m, "Binder",
                             "A handle on an object that answers transactions, in this process or another.")
        .def("transact",
             [](py::handle self, py::handle code, py::handle data, py::handle flags, py::handle timeout) {
                 // The arguments come in as plain handles so that these checks, not pybind11's
                 // overload matching, word the TypeError.
                 const uint32_t number = toUint32(code, "code");
                 const Parcel* request = nullptr;
                 if (!data.is_none()) {
                     if (!py::isinstance<Parcel>(data)) {
                         throw py::type_error(std::string("transact(): data must be a Parcel or None, not ") +
                                              Py_TYPE(data.ptr())->tp_name);
                     }
                     // Points into the caller's Parcel, which the call's arguments keep alive
                     // until transact returns.
                     request = &data.cast<const Parcel&>();
                 }
                 return transact(self, number, request, toUint32(flags, "flags"), timeout);
             },
             py::arg("code"), py::arg("data") = py::none(), py::arg("flags") = 0, py::arg("timeout") = py::none(),
             "transact(self, /, code, data=None, flags=0, timeout=None)\n--\n\n"
             "Sends transaction `code` (an int from 0 to 2**32 - 1) with `data` (a Parcel; an empty "
             "one when None) and `flags` (the same range as a code), and returns the reply Parcel. A "
             "status other than OK raises StatusError (TimedOutError, DeadObjectError, ... by status), "
             "whose .reply is what came back. `timeout` (seconds, a positive number) replaces the "
             "platform's deadline (IPC_TIMEOUT_MS) for this call. A bad argument raises TypeError "
             "before anything is sent. The GIL is released while the call waits.")
        .def("interface",
             [](py::handle self) {
                 Parcel reply = transact(self, platform::INTERFACE_QUERY_CODE, nullptr, 0, py::none());
                 platform::String16 name;
                 // An OK status does not prove that a name came back, so a reply without a
                 // readable string16 is raised as an error too, with the reply attached.
                 if (const status_t status = reply.readString16(&name); status != platform::OK) {
                     raiseStatus(status, "the interface query was answered without a name", &reply);
                 }
                 return fromString16(name);
             },
             "interface(self, /)\n--\n\n"
             "The interface descriptor (a str) the object reports: the interface query.")
        .def_property_readonly("is_local",
                               [](py::handle self) {
                                   // For a LocalObject this makes the platform object if it does
                                   // not exist yet, as equality, hash and repr do.
                                   sp<platform::IBinder> ref = toBinder(self);
                                   return ref && ref->localObject() != nullptr;
                               },
                               "True for an object of this process, False for a handle on another's.")
        .def("__eq__",
             [](py::handle self, py::handle other) -> py::object {
                 // NotImplemented lets Python try the other operand and then fall back to
                 // identity, so comparing with an unrelated type gives False and no exception.
                 if (!py::isinstance<BinderHandle>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return py::bool_(sameObject(toBinder(self), toBinder(other)));
             },
             "__eq__(self, other, /)\n--\n\nTrue for two handles on one object.")
        .def("__hash__",
             [](py::handle self) -> size_t {
                 // Built from the address and id that sameObject compares, so two proxies for one
                 // remote object hash alike; for the rest the pointer is the identity in both
                 // places.
                 sp<platform::IBinder> ref = toBinder(self);
                 if (platform::IpcProcess::Reference remote; platform::IpcProcess::referenceOf(ref, &remote)) {
                     return std::hash<std::string>()(remote.address) ^ std::hash<uint64_t>()(remote.id);
                 }
                 return std::hash<const void*>()(ref.get());
             },
             "__hash__(self, /)\n--\n\nThe same for two handles on one object.")
        .def("__repr__", [](py::handle self) { return describe(toBinder(self)); }, "__repr__(self, /)\n--\n\n");

    py::class_<LocalHandle, BinderHandle> local(
        m, "LocalObject",
        py::custom_type_setup([](PyHeapTypeObject* heapType) {
            PyTypeObject* type = &heapType->ht_type;
            // Without this flag the collector would not track the instances or call the two
            // functions below.
            type->tp_flags |= Py_TPFLAGS_HAVE_GC;
            // The object's reference on itself, through its platform object, counts as a cycle
            // only while nothing else (the platform's table, a parcel) holds that object: then
            // Python's collector may end both.
            type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
#if PY_VERSION_HEX >= 0x03090000
                Py_VISIT(Py_TYPE(self));
#endif
                LocalHandle* handle = localHandleOf(self);
                // With a count of 1 only this handle holds the platform object, and the reference
                // is reported. Once a registry or parcel holds it too, the count is at least 2,
                // nothing is reported, and the collector sees an outside reference that keeps the
                // object alive.
                if (handle && handle->ref && handle->ref->strongCount() == 1) Py_VISIT(self);
                return 0;
            };
            type->tp_clear = [](PyObject* self) {
                LocalHandle* handle = localHandleOf(self);
                // Tested again so that an object which gained another holder since the traverse
                // keeps its platform side. Clearing the last reference runs ~PyLocalObject, which
                // drops the count on `self` and so breaks the cycle.
                if (handle && handle->ref && handle->ref->strongCount() == 1) handle->ref.clear();
                return 0;
            };
        }),
        "The base of an object written in Python. Give the subclass a `descriptor` (the interface "
        "name the framework answers the interface query with) and an "
        "`on_transact(self, code, data, reply, flags)` that reads `data`, writes `reply` and returns "
        "None (OK) or a status. An exception in it is logged on the 'dravik' logger and answers "
        "UNKNOWN_ERROR. It runs on the platform's handler threads, several at once when peers call "
        "concurrently.");
    local.def(py::init<>(), "__init__(self, /)\n--\n\nA subclass's own __init__ calls this one first.")
        .def("on_transact",
             [](py::handle, py::handle, py::handle, py::handle, py::handle) {
                 return py::module_::import("dravik._types").attr("Status").attr("UNKNOWN_TRANSACTION");
             },
             py::arg("code"), py::arg("data"), py::arg("reply"), py::arg("flags"),
             "on_transact(self, /, code, data, reply, flags)\n--\n\n"
             "Handles transaction `code` (an int) with `flags`: reads the request Parcel `data`, "
             "writes the reply Parcel `reply`, returns None for OK or a status. This one answers "
             "UNKNOWN_TRANSACTION; subclasses override it.");
    // A default on the class, so that the lookup in toBinder finds a str even when a subclass
    // gives none.
    local.attr("descriptor") = py::str("");

    m.def("caller",
          []() -> py::object {
              if (!tCaller) return py::none();
              // Looked up once, with its reference released on purpose: a static py::object would
              // be destroyed at process exit, when the interpreter may already be gone.
              static py::handle callerClass =
                  py::object(py::module_::import("dravik._types").attr("Caller")).release();
              return callerClass(tCaller->uid, tCaller->pid);
          },
          "caller()\n--\n\n"
          "Caller(uid, pid) of whoever sent the transaction this thread is handling (a named "
          "tuple); None outside a handler.");
}

}  // namespace dravik_python
