// Objects from Python: handles on any object (transact, the interface query) and the base class
// of objects written in Python, whose handler runs with the GIL taken on the platform's threads.
#include "python/native/Binding.h"

#include <chrono>
#include <cmath>
#include <string>
#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include "platform/unix/RemoteObject.h"

namespace dravik_python {

namespace {

using platform::Parcel;
using platform::sp;
using platform::status_t;

// The caller of the transaction this thread is handling, for dravik.caller().
thread_local const platform::CallerIdentity* tCaller = nullptr;

// The classes' records, kept from their registration: every call converts its target, and
// py::isinstance and py::cast would find them anew each time by the C++ type's name (and
// isinstance by way of the metaclass's __instancecheck__).
const py::detail::type_info* gBinderType = nullptr;
const py::detail::type_info* gLocalType = nullptr;

// The C++ object of a Python object whose class is `type` or a subclass of it.
template <typename T>
T& valueOf(py::handle object, const py::detail::type_info* type) {
    py::detail::type_caster_generic caster(type);
    if (!caster.load(object, false) || !caster.value) throw py::reference_cast_error();
    return *static_cast<T*>(caster.value);
}

bool interpreterGone() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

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
    PyLocalObject(platform::String16 descriptor, py::handle self)
        : LocalObject(std::move(descriptor)), mSelf(self.ptr()) {
        Py_INCREF(mSelf);
    }
    ~PyLocalObject() override {
        // Let go at shutdown on a thread without the GIL, or after the interpreter ended.
        if (interpreterGone()) return;
        py::gil_scoped_acquire gil;
        Py_DECREF(mSelf);
    }

    PyObject* self() const noexcept { return mSelf; }

protected:
    status_t onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t flags,
                        const platform::CallerIdentity& caller) override {
        if (interpreterGone()) return platform::DEAD_OBJECT;
        py::gil_scoped_acquire gil;
        const platform::CallerIdentity* outer = tCaller;
        tCaller = &caller;
        status_t status = platform::UNKNOWN_ERROR;
        try {
            // Copies the handler may keep: a fake that records its requests keeps them all.
            py::object request = newParcelObject(std::move(data));
            py::object answer = newParcelObject(Parcel());
            py::object result = py::handle(mSelf).attr("on_transact")(code, request, answer, flags);
            if (result.is_none()) {
                status = platform::OK;
            } else if (PyLong_Check(result.ptr()) && !PyBool_Check(result.ptr())) {
                int overflow = 0;
                const long long number = PyLong_AsLongLongAndOverflow(result.ptr(), &overflow);
                if (overflow != 0 || number < INT32_MIN || number > INT32_MAX) {
                    throw py::value_error("on_transact returned a status out of int32 range");
                }
                status = static_cast<status_t>(number);
            } else {
                throw py::type_error(std::string("on_transact returned ") + Py_TYPE(result.ptr())->tp_name +
                                     ", not None or an int status");
            }
            Parcel* written = parcelOf(answer);
            if (!written) throw py::reference_cast_error();
            *reply = std::move(*written);
        } catch (py::error_already_set& e) {
            logHandlerFailure(descriptor(), code, e.value(), "");
            status = platform::UNKNOWN_ERROR;
        } catch (py::builtin_exception& e) {
            e.set_error();
            py::error_already_set raised;
            logHandlerFailure(descriptor(), code, raised.value(), "");
            status = platform::UNKNOWN_ERROR;
        } catch (const std::exception& e) {
            logHandlerFailure(descriptor(), code, py::handle(), e.what());
            status = platform::UNKNOWN_ERROR;
        }
        tCaller = outer;
        return status;
    }

private:
    PyObject* const mSelf;
};

// The GIL let go for a platform call, as py::gil_scoped_release without its lookups.
class Unlocked {
public:
    Unlocked() : mState(PyEval_SaveThread()) {}
    ~Unlocked() { PyEval_RestoreThread(mState); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* const mState;
};

std::chrono::milliseconds toTimeout(py::handle seconds) {
    const double value = seconds.cast<double>();
    if (!std::isfinite(value) || value <= 0) throw py::value_error("timeout must be a positive number of seconds");
    const double ms = std::ceil(value * 1000.0);
    if (ms > static_cast<double>(platform::MAX_IPC_TIMEOUT.count())) throw py::value_error("timeout too long");
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

py::object transact(py::handle self, uint32_t code, py::handle request, uint32_t flags, py::handle timeout) {
    const Parcel* data = nullptr;
    if (!request.is_none() && !(data = parcelOf(request))) {
        throw py::type_error(std::string("data must be a Parcel or None, not ") + Py_TYPE(request.ptr())->tp_name);
    }
    sp<platform::IBinder> target = toBinder(self);
    if (!target) throw py::value_error("a handle on no object");
    if (!timeout.is_none() && asRemoteObject(target)) {
        // The platform's deadline is its process's; a call of its own deadline goes out through a
        // process object made with that one, over a channel of its own to the same object.
        platform::RemoteObject* remote = asRemoteObject(target);
        sp<platform::IpcProcess> own = processWithTimeout(toTimeout(timeout));
        target = own->remoteObject(remote->address(), remote->id());
    } else if (!timeout.is_none()) {
        toTimeout(timeout);  // checked all the same; an object of this process answers at once
    }
    const Parcel empty;
    Parcel reply;
    status_t status;
    {
        Unlocked unlocked;
        status = target->sendTransaction(code, data ? *data : empty, &reply, flags);
    }
    if (status != platform::OK) raiseStatus(status, "transaction " + std::to_string(code) + " failed", &reply);
    return newParcelObject(std::move(reply));
}

// An unsigned 32-bit argument as pybind11 converts one: an int, or a number that int() takes
// (not a float); anything else, a negative or a larger one raises TypeError.
uint32_t toUint32(const char* name, PyObject* value) {
    if (!PyFloat_Check(value)) {
        py::object number;
        if (PyLong_Check(value)) {
            number = py::reinterpret_borrow<py::object>(value);
        } else if (PyNumber_Check(value)) {
            number = py::reinterpret_steal<py::object>(PyNumber_Long(value));
        }
        if (number) {
            const unsigned long converted = PyLong_AsUnsignedLong(number.ptr());
            if (!PyErr_Occurred() && converted <= UINT32_MAX) return static_cast<uint32_t>(converted);
        }
        PyErr_Clear();
    }
    throw py::type_error(std::string("transact(): ") + name + " must be an int from 0 to 4294967295, not " +
                         py::repr(value).cast<std::string>());
}

// Binder.transact, called through the interpreter's fast convention: the arguments arrive as an
// array, with no tuple and no dict made for them, and go to transact() with no pybind11 dispatch
// (its argument vectors, its overload loop, its conversions by type lookup) in between. The
// arguments and errors are those the pybind11 definition had: code, data=None, flags=0,
// timeout=None, by position or by name.
PyObject* transactFast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* kNames[] = {"code", "data", "flags", "timeout"};
    constexpr Py_ssize_t kCount = 4;
    try {
        PyObject* given[kCount] = {};
        if (nargs > kCount) {
            throw py::type_error("transact() takes at most 4 arguments (" + std::to_string(nargs) + " given)");
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) given[i] = args[i];
        const Py_ssize_t named = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < named; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t slot = 0;
            while (slot < kCount && PyUnicode_CompareWithASCIIString(key, kNames[slot]) != 0) ++slot;
            if (slot == kCount) {
                throw py::type_error("transact() got an unexpected keyword argument " +
                                     py::repr(key).cast<std::string>());
            }
            if (given[slot]) {
                throw py::type_error(std::string("transact() got multiple values for argument '") + kNames[slot] +
                                     "'");
            }
            given[slot] = args[nargs + k];
        }
        if (!given[0]) throw py::type_error("transact() missing required argument 'code'");
        const uint32_t code = toUint32("code", given[0]);
        const uint32_t flags = given[2] ? toUint32("flags", given[2]) : 0;
        return transact(self, code, given[1] ? given[1] : Py_None, flags, given[3] ? given[3] : Py_None)
            .release()
            .ptr();
    } catch (py::error_already_set& e) {
        e.restore();
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        throw;  // a cancelled thread unwinds on
#endif
    } catch (...) {
        // As pybind11's own dispatch does: the module's translators, then the global ones.
        if (!py::detail::apply_exception_translators(py::detail::get_local_internals().registered_exception_translators) &&
            !py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators)) {
            PyErr_SetString(PyExc_SystemError, "an exception escaped the exception translators");
        }
    }
    return nullptr;
}

PyMethodDef gTransactMethod = {
    "transact", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&transactFast)),
    METH_FASTCALL | METH_KEYWORDS,
    "transact($self, /, code, data=None, flags=0, timeout=None)\n--\n\n"
    "Sends transaction `code` (an int) with `data` (a Parcel; an empty parcel when None) and "
    "returns the reply, a Parcel. A status other than OK raises StatusError, whose .reply is what "
    "came back. `timeout` (seconds) replaces the platform's deadline (IPC_TIMEOUT_MS) for this "
    "call. The GIL is released while the call waits."};

std::string describe(const sp<platform::IBinder>& object) {
    if (!object) return "<dravik.Binder of nothing>";
    if (platform::RemoteObject* remote = asRemoteObject(object)) {
        return "<dravik.Binder object " + std::to_string(remote->id()) + " at " +
               py::repr(py::str(remote->address())).cast<std::string>() + ">";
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

bool sameObject(const sp<platform::IBinder>& a, const sp<platform::IBinder>& b) {
    if (a.get() == b.get()) return true;
    platform::RemoteObject* left = a ? asRemoteObject(a) : nullptr;
    platform::RemoteObject* right = b ? asRemoteObject(b) : nullptr;
    return left && right && left->address() == right->address() && left->id() == right->id();
}

sp<platform::IBinder> toBinder(py::handle object) {
    if (object.is_none()) return nullptr;
    PyTypeObject* type = Py_TYPE(object.ptr());
    // A handle on another process's object first: the one every remote call converts.
    if (type == gBinderType->type) return valueOf<BinderHandle>(object, gBinderType).ref;
    if (PyType_IsSubtype(type, gLocalType->type)) {
        LocalHandle& handle = valueOf<LocalHandle>(object, gLocalType);
        if (!handle.ref) {
            py::object descriptor = object.attr("descriptor");
            if (!PyUnicode_Check(descriptor.ptr())) {
                throw py::type_error("a LocalObject's descriptor must be a str");
            }
            handle.ref = platform::make<PyLocalObject>(toString16(descriptor), object);
        }
        return handle.ref;
    }
    if (PyType_IsSubtype(type, gBinderType->type)) return valueOf<BinderHandle>(object, gBinderType).ref;
    throw py::type_error(std::string("expected a Binder, a LocalObject or None, got ") + Py_TYPE(object.ptr())->tp_name);
}

py::object fromBinder(const sp<platform::IBinder>& object) {
    if (!object) return py::none();
    if (platform::LocalObject* local = object->localObject()) {
        if (auto* ours = dynamic_cast<PyLocalObject*>(local)) return py::reinterpret_borrow<py::object>(ours->self());
    }
    BinderHandle handle;
    handle.ref = object;
    return py::cast(std::move(handle));
}

void bindObjects(py::module_& m) {
    py::class_<BinderHandle> binder(m, "Binder",
                                    "A handle on an object that answers transactions, in this process or another.");
    PyObject* method = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(binder.ptr()), &gTransactMethod);
    if (!method) throw py::error_already_set();
    binder.attr("transact") = py::reinterpret_steal<py::object>(method);
    binder
        .def("interface",
             [](py::handle self) {
                 py::object answer = transact(self, platform::INTERFACE_QUERY_CODE, py::none(), 0, py::none());
                 Parcel& reply = *parcelOf(answer);
                 platform::String16 name;
                 if (const status_t status = reply.readString16(&name); status != platform::OK) {
                     raiseStatus(status, "the interface query was answered without a name", &reply);
                 }
                 return fromString16(name);
             },
             "The interface descriptor the object reports (the interface query).")
        .def_property_readonly("is_local",
                               [](py::handle self) {
                                   sp<platform::IBinder> ref = toBinder(self);
                                   return ref && ref->localObject() != nullptr;
                               })
        .def("__eq__",
             [](py::handle self, py::handle other) -> py::object {
                 if (!py::isinstance<BinderHandle>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return py::bool_(sameObject(toBinder(self), toBinder(other)));
             })
        .def("__hash__",
             [](py::handle self) -> size_t {
                 sp<platform::IBinder> ref = toBinder(self);
                 if (platform::RemoteObject* remote = ref ? asRemoteObject(ref) : nullptr) {
                     return std::hash<std::string>()(remote->address()) ^ std::hash<uint64_t>()(remote->id());
                 }
                 return std::hash<const void*>()(ref.get());
             })
        .def("__repr__", [](py::handle self) { return describe(toBinder(self)); });

    py::class_<LocalHandle, BinderHandle> local(
        m, "LocalObject",
        py::custom_type_setup([](PyHeapTypeObject* heapType) {
            PyTypeObject* type = &heapType->ht_type;
            type->tp_flags |= Py_TPFLAGS_HAVE_GC;
            // The object's reference on itself, through its platform object, counts as a cycle
            // only while nothing else (the platform's table, a parcel) holds that object: then
            // Python's collector may end both.
            type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
#if PY_VERSION_HEX >= 0x03090000
                Py_VISIT(Py_TYPE(self));
#endif
                LocalHandle* handle = localHandleOf(self);
                if (handle && handle->ref && handle->ref->strongCount() == 1) Py_VISIT(self);
                return 0;
            };
            type->tp_clear = [](PyObject* self) {
                LocalHandle* handle = localHandleOf(self);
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
    local.def(py::init<>())
        .def("on_transact",
             [](py::handle, uint32_t, py::handle, py::handle, uint32_t) { return platform::UNKNOWN_TRANSACTION; },
             py::arg("code"), py::arg("data"), py::arg("reply"), py::arg("flags"),
             "Answers every transaction UNKNOWN_TRANSACTION; subclasses override it.");
    local.attr("descriptor") = py::str("");
    gBinderType = py::detail::get_type_info(typeid(BinderHandle));
    gLocalType = py::detail::get_type_info(typeid(LocalHandle));

    m.def("caller",
          []() -> py::object {
              if (!tCaller) return py::none();
              return py::make_tuple(tCaller->uid, tCaller->pid);
          },
          "(uid, pid) of whoever sent the transaction this thread is handling; None outside a handler.");
}

}  // namespace dravik_python
