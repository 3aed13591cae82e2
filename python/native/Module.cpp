// The module's entry: the process object, statuses and the exceptions, strings.
#include "Binding.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <mutex>

#include "platform/ipc/Status.h"

namespace dravik_python {

namespace {

std::atomic<bool> gExiting{false};
// Threads between coming back from a call and holding the GIL again, which exitingInterpreter()
// lets through before it returns to a finalizing Python.
std::mutex gReturnLock;
std::condition_variable gReturned;
int gReturning = 0;                // under gReturnLock
std::thread::id gExitingThread;    // under gReturnLock

std::mutex gProcessLock;

// The exception class lives in the pure-Python part, where its attributes are plain Python.
py::handle statusErrorClass() {
    // Kept for the life of the interpreter: raised from handler threads too, never released.
    static py::handle cls = py::object(py::module_::import("dravik._types").attr("StatusError")).release();
    return cls;
}

}  // namespace

// Asks the platform for its default each time and keeps no copy here, so a default installed
// elsewhere is used rather than replaced.
platform::sp<platform::IpcProcess> process() {
    std::lock_guard<std::mutex> guard(gProcessLock);
    platform::sp<platform::IpcProcess> current = platform::defaultIpcProcess();
    if (!current) {
        current = platform::IpcProcess::create();
        platform::installDefaultIpcProcess(current);
    }
    return current;
}

WithoutGil::WithoutGil() noexcept : mState(PyEval_SaveThread()) {}

WithoutGil::~WithoutGil() {
    bool park = false;
    {
        std::lock_guard<std::mutex> guard(gReturnLock);
        // The thread that finalizes may go on using the module (a finalizer that shuts down).
        park = gExiting.load() && std::this_thread::get_id() != gExitingThread;
        if (!park) ++gReturning;
    }
    if (park) {
        for (;;) ::pause();  // until the process ends; nothing of Python's is touched again
    }
    PyEval_RestoreThread(mState);
    std::lock_guard<std::mutex> guard(gReturnLock);
    if (--gReturning == 0) gReturned.notify_all();
}

void exitingInterpreter() {
    shutdownProcess();  // calls in flight end, with DEAD_OBJECT
    PyThreadState* state = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> guard(gReturnLock);
        gExitingThread = std::this_thread::get_id();
        gExiting.store(true);
        // Those already on their way back take the GIL now, while it is free: a wait for
        // threads that run, never for a call.
        gReturned.wait(guard, [] { return gReturning == 0; });
    }
    PyEval_RestoreThread(state);
}

void shutdownProcess() {
    platform::sp<platform::IpcProcess> current;
    {
        std::lock_guard<std::mutex> guard(gProcessLock);
        current = platform::defaultIpcProcess();
        platform::installDefaultIpcProcess(nullptr);
    }
    // Handler threads are joined here; one may be waiting for the GIL to run a handler.
    WithoutGil unlocked;
    if (current) current->shutdown();
    current = nullptr;
    closeEveryHost();
}

void raiseStatus(platform::status_t status, const std::string& message, const platform::Parcel* reply) {
    py::object error = reply ? statusErrorClass()(status, message, py::cast(*reply))
                             : statusErrorClass()(status, message);
    // Raised as the class it was made as (TimedOutError for TIMED_OUT, ...), so that an
    // `except TimeoutError` sees it before Python ever normalizes it.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

platform::String16 toString16(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        throw py::type_error(std::string("expected str, got ") + Py_TYPE(text.ptr())->tp_name);
    }
    // Naming the byte order in the codec keeps a byte order mark out of the output.
    py::object bytes = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(text.ptr(), "utf-16-le", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &length) != 0) throw py::error_already_set();
    // Two bytes a unit: "a" and one character beyond U+FFFF encode to 6 bytes, so 3 units.
    std::u16string units(static_cast<size_t>(length) / 2, u'\0');
    std::memcpy(units.data(), data, static_cast<size_t>(length));
    return platform::String16(std::move(units));
}

py::str fromString16(const platform::String16& text) {
    // A fixed order also keeps a leading U+FEFF as a character; with 0 the decoder would take it
    // for a byte order mark and drop it.
    int byteOrder = -1;  // little-endian, as toString16 wrote it
    PyObject* decoded = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text.data()),
                                              static_cast<Py_ssize_t>(text.size() * 2), "surrogatepass",
                                              &byteOrder);
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace dravik_python

PYBIND11_MODULE(_native, m) {
    namespace dp = dravik_python;
    namespace py = pybind11;
    m.doc() = "The platform's parcels, objects and registry, as the dravik package wraps them.";
    // Every function says its own signature, as the interpreter's own do ("name(params)\n--\n\n"
    // first in its docstring), so that inspect.signature() reads it and help() shows what a
    // caller writes rather than the C++ types behind it.
    py::options options;
    options.disable_function_signatures();

    m.def("status_name", [](int32_t status) { return platform::statusToString(status); },
          py::arg("status"),
          "status_name(status)\n--\n\n"
          "The name of a status (an int or a Status): \"OK\", \"NAME_NOT_FOUND\", ... or \"UNKNOWN_STATUS\".");
    m.def("_exiting", &dp::exitingInterpreter,
          "_exiting()\n--\n\n"
          "For atexit alone: shuts the platform down before the interpreter finalizes, and keeps "
          "threads that come back from calls afterwards out of Python.");
    m.def("shutdown", &dp::shutdownProcess,
          "shutdown()\n--\n\n"
          "Closes every connection of this process's platform, every host's with them, and joins "
          "their handler threads; the objects they served are let go. The next call makes a new one.");

    // The statuses a caller may compare with StatusError.status.
    const std::pair<const char*, platform::status_t> statuses[] = {
        {"OK", platform::OK},
        {"PERMISSION_DENIED", platform::PERMISSION_DENIED},
        {"NAME_NOT_FOUND", platform::NAME_NOT_FOUND},
        {"NO_MEMORY", platform::NO_MEMORY},
        {"ALREADY_EXISTS", platform::ALREADY_EXISTS},
        {"BAD_VALUE", platform::BAD_VALUE},
        {"DEAD_OBJECT", platform::DEAD_OBJECT},
        {"UNKNOWN_TRANSACTION", platform::UNKNOWN_TRANSACTION},
        {"NOT_ENOUGH_DATA", platform::NOT_ENOUGH_DATA},
        {"BAD_TYPE", platform::BAD_TYPE},
        {"BAD_PARCEL", platform::BAD_PARCEL},
        {"TOO_LARGE", platform::TOO_LARGE},
        {"TOO_MANY_PEERS", platform::TOO_MANY_PEERS},
        {"TIMED_OUT", platform::TIMED_OUT},
        {"UNKNOWN_ERROR", platform::UNKNOWN_ERROR},
        {"QUOTA_EXCEEDED", platform::QUOTA_EXCEEDED},
        {"WOULD_BLOCK", platform::WOULD_BLOCK},
    };
    for (const auto& [name, value] : statuses) m.attr(name) = value;
    m.attr("INTERFACE_QUERY_CODE") = platform::INTERFACE_QUERY_CODE;
    m.attr("MAX_TRANSACTION_SIZE") = platform::MAX_TRANSACTION_SIZE;

    dp::bindParcel(m);
    dp::bindObjects(m);
    dp::bindRegistry(m);
}
