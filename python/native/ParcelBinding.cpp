// Parcel from Python: the typed writes and reads, the values as Python objects, equality and the
// tool's rendering.
#include "Binding.h"

#include <climits>
#include <string>
#include <vector>

#include "platform/base/TextOutput.h"

namespace dravik_python {

namespace {

using platform::Parcel;
using platform::status_t;
using platform::ValueType;

// The class is imported at first use and kept for the life of the process. Its reference is
// released into a bare handle so that no static destructor touches Python after the interpreter
// has ended.
py::handle interfaceTokenClass() {
    static py::handle cls = py::object(py::module_::import("dravik._types").attr("InterfaceToken")).release();
    return cls;
}

// dravik.ValueType, an enum.Enum whose values are the platform's own.
py::handle valueTypeClass() {
    // Cached in the same way as interfaceTokenClass, and for the same reason.
    static py::handle cls = py::object(py::module_::import("dravik._types").attr("ValueType")).release();
    return cls;
}

// Turns a status into a Python exception, so it must be called with the GIL held. The bindings
// below pass their platform reads and writes through it, which keeps a failed one from going
// unnoticed.
void check(status_t status, const char* what) {
    if (status != platform::OK) raiseStatus(status, what);
}

int32_t toInt32(py::handle value) {
    // bool is an int to Python, but a parcel of flags written as True is a bug worth a word.
    if (PyBool_Check(value.ptr())) throw py::type_error("a bool is not an int32: write int(value)");
    // Stricter than the codes and flags of a transaction: an object that merely has __index__ is
    // refused here, and only a real int or a subclass of it goes on.
    if (!PyLong_Check(value.ptr())) {
        throw py::type_error(std::string("expected int, got ") + Py_TYPE(value.ptr())->tp_name);
    }
    // An int beyond long long returns -1 with `overflow` set, and -1 is also a valid int32, so the
    // result means nothing until `overflow` has been looked at.
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // Both ends are included: -2147483648 and 2147483647 pass, 2147483648 raises ValueError. The
    // value is never wrapped or cut to 32 bits.
    if (overflow != 0 || number < INT32_MIN || number > INT32_MAX) {
        throw py::value_error("int32 out of range: " + py::repr(value).cast<std::string>());
    }
    return static_cast<int32_t>(number);
}

// Picks the wire type from the Python type, and the order of the tests matters. An InterfaceToken
// is tested before str, since a token that is also a str would otherwise be written as a plain
// string16 and lose its type.
void writeValue(Parcel& parcel, py::handle value) {
    if (value.is_none()) {
        check(parcel.writeStrongBinder(nullptr), "cannot write a null reference");
    } else if (PyObject_IsInstance(value.ptr(), interfaceTokenClass().ptr()) == 1) {
        check(parcel.writeInterfaceToken(toString16(value)), "cannot write an interface token");
    } else if (PyUnicode_Check(value.ptr())) {
        check(parcel.writeString16(toString16(value)), "cannot write a string16");
    } else if (PyLong_Check(value.ptr())) {
        // bool reaches this branch too, as a subclass of int, and is refused inside toInt32 before
        // anything is written.
        check(parcel.writeInt32(toInt32(value)), "cannot write an int32");
    } else if (py::isinstance<BinderHandle>(value)) {
        // Matches a LocalObject as well, because its class derives from Binder. toBinder then
        // makes its platform object if this is the first use.
        check(parcel.writeStrongBinder(toBinder(value)), "cannot write an object reference");
    } else {
        throw py::type_error(std::string("a parcel holds int, str, InterfaceToken, None and objects, not ") +
                             Py_TYPE(value.ptr())->tp_name);
    }
}

// The reverse of writeValue: nextType looks at the type without taking the value, and the matching
// typed read then takes it. At the end of the parcel the first check raises, so a caller that
// wants no exception asks next_type first.
py::object readValue(Parcel& parcel) {
    ValueType type;
    check(parcel.nextType(&type), "no value left to read");
    switch (type) {
        case ValueType::Int32: {
            int32_t value = 0;
            check(parcel.readInt32(&value), "cannot read an int32");
            return py::int_(value);
        }
        case ValueType::String16: {
            platform::String16 value;
            check(parcel.readString16(&value), "cannot read a string16");
            return fromString16(value);
        }
        case ValueType::InterfaceToken: {
            platform::String16 value;
            check(parcel.readInterfaceToken(&value), "cannot read an interface token");
            // Wrapped in its class again, not returned as a bare str, so that writing the result
            // back yields an interface token and not a string16.
            return interfaceTokenClass()(fromString16(value));
        }
        case ValueType::NullBinder:
        case ValueType::Binder: {
            platform::sp<platform::IBinder> value;
            // One read serves both types: a null reference leaves `value` empty, and fromBinder
            // turns that into None.
            check(parcel.readStrongBinder(&value), "cannot read an object reference");
            return fromBinder(value);
        }
    }
    // Reached only when the type matches none of the cases above. A new ValueType needs a case
    // here and a branch in writeValue, or it can be neither read nor written by value.
    raiseStatus(platform::BAD_TYPE, "a value of unknown type");
}

// Every value from the start, the read position left where it was.
py::list values(const Parcel& parcel) {
    // The reads move a position, so they are made on a copy; the caller's parcel is const and
    // keeps its own.
    Parcel reader = parcel;
    reader.setDataPosition(0);
    py::list out;
    // Bounded by the number of values and not by a failing read, so an error from readValue is a
    // real one and reaches the caller. For an empty parcel the loop does not run and the list is
    // empty.
    for (size_t i = 0; i < parcel.valueCount(); ++i) out.append(readValue(reader));
    return out;
}

// Equal means the same bytes and, pair by pair, the same objects. The sizes are compared first so
// that the loop can index both tables. Objects go through sameObject, so two separate proxies for
// one remote object still match. The read position and the error state take no part.
bool equal(const Parcel& a, const Parcel& b) {
    if (a.data() != b.data() || a.objects().size() != b.objects().size()) return false;
    for (size_t i = 0; i < a.objects().size(); ++i) {
        if (!sameObject(a.objects()[i], b.objects()[i])) return false;
    }
    return true;
}

}  // namespace

void bindParcel(py::module_& m) {
    py::class_<Parcel>(m, "Parcel",
                       "A message: typed values written in order and read back in the same order.\n\n"
                       "Parcel(*values) writes each value as write() does. Iterating gives every value "
                       "from the start as a Python object; repr() is the tool's rendering of a reply.")
        .def(py::init([](py::args initial) {
                 // Written into a local parcel that is returned only when every value went in: if
                 // the third of five is a float, the TypeError leaves the constructor and Python
                 // gets no half-filled Parcel.
                 Parcel parcel;
                 for (py::handle value : initial) writeValue(parcel, value);
                 return parcel;
             }),
             "__init__(self, /, *values)\n--\n\nWrites each value as write() does.")
        .def("write", [](Parcel& p, py::handle value) { writeValue(p, value); }, py::arg("value"),
             "write(self, /, value)\n--\n\n"
             "Appends one value by its Python type: int -> int32, str -> string16, InterfaceToken -> "
             "interface token, None -> null reference, an object -> object reference.")
        .def("write_int32", [](Parcel& p, py::handle v) { check(p.writeInt32(toInt32(v)), "cannot write an int32"); },
             py::arg("value"),
             "write_int32(self, /, value)\n--\n\nAppends an int32: an int from -2**31 to 2**31 - 1.")
        .def("write_string16",
             [](Parcel& p, py::handle v) { check(p.writeString16(toString16(v)), "cannot write a string16"); },
             py::arg("value"), "write_string16(self, /, value)\n--\n\nAppends a string16: a str.")
        .def("write_interface_token",
             [](Parcel& p, py::handle v) {
                 // Takes the name as a plain str; through write() the same str would become a
                 // string16.
                 check(p.writeInterfaceToken(toString16(v)), "cannot write an interface token");
             },
             py::arg("name"),
             "write_interface_token(self, /, name)\n--\n\nAppends an interface token: the str `name`.")
        .def("write_null", [](Parcel& p) { check(p.writeStrongBinder(nullptr), "cannot write a null reference"); },
             "write_null(self, /)\n--\n\nAppends a null reference.")
        .def("write_object",
             [](Parcel& p, py::handle v) { check(p.writeStrongBinder(toBinder(v)), "cannot write an object reference"); },
             py::arg("object"),
             "write_object(self, /, object)\n--\n\nAppends a reference to an object (a Binder or a LocalObject), or a null one for None.")
        .def("read", &readValue,
             "read(self, /)\n--\n\nTakes the next value, whatever its type, as write() would have been given it.")
        .def("read_int32",
             [](Parcel& p) {
                 int32_t value = 0;
                 // `value` is returned only if the check passes, so the 0 it starts with cannot be
                 // mistaken for a value that was read.
                 check(p.readInt32(&value), "cannot read an int32");
                 return value;
             },
             "read_int32(self, /)\n--\n\nTakes the next value, an int32, as an int; StatusError (BAD_TYPE) "
             "for another type and the position stays.")
        .def("read_string16",
             [](Parcel& p) {
                 platform::String16 value;
                 check(p.readString16(&value), "cannot read a string16");
                 return fromString16(value);
             },
             "read_string16(self, /)\n--\n\nTakes the next value, a string16, as a str.")
        .def("read_interface_token",
             [](Parcel& p) {
                 platform::String16 value;
                 check(p.readInterfaceToken(&value), "cannot read an interface token");
                 // A bare str here, unlike read(), which gives an InterfaceToken. Passing this
                 // result to write() would therefore append a string16.
                 return fromString16(value);
             },
             "read_interface_token(self, /)\n--\n\nTakes the next value, an interface token, as a str.")
        .def("read_object",
             [](Parcel& p) {
                 platform::sp<platform::IBinder> value;
                 check(p.readStrongBinder(&value), "cannot read an object reference");
                 // A reference to an object written in Python in this process comes back as that
                 // same Python object; other references come back as a Binder handle.
                 return fromBinder(value);
             },
             "read_object(self, /)\n--\n\nTakes the next object reference or null reference: the object, or None.")
        .def("next_type",
             [](const Parcel& p) -> py::object {
                 ValueType type;
                 // Any status but OK is reported as None, so a loop can run until next_type()
                 // gives None without catching an exception.
                 if (p.nextType(&type) != platform::OK) return py::none();
                 // Calling an Enum class with a number looks up the member of that value, so the
                 // Python enum has to keep the platform's numbers.
                 return valueTypeClass()(static_cast<int>(type));
             },
             "next_type(self, /)\n--\n\nThe ValueType of the next value, None at the end.")
        .def_property("position", &Parcel::dataPosition, &Parcel::setDataPosition,
                      "Where the next read starts, in bytes.")
        .def("rewind", [](Parcel& p) { p.setDataPosition(0); }, "rewind(self, /)\n--\n\nReads start again from the first value.")
        .def_property_readonly("data_size", &Parcel::dataSize, "The size of the values' byte form.")
        .def_property_readonly("error", &Parcel::errorCheck,
                               "OK, or the status a write failed with (the parcel then stays failed).")
        .def("values", &values, "values(self, /)\n--\n\nEvery value from the start, as a list; the read position stays.")
        .def("__len__", &Parcel::valueCount, "__len__(self, /)\n--\n\nThe number of values.")
        .def("__iter__", [](const Parcel& p) { return py::iter(values(p)); },
             "__iter__(self, /)\n--\n\nEvery value from the start; the read position stays.")
        .def("__eq__",
             [](const Parcel& a, py::handle b) -> py::object {
                 // Lets Python try the other operand and then compare by identity, so a Parcel
                 // against a list is False and raises nothing.
                 if (!py::isinstance<Parcel>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 return py::bool_(equal(a, b.cast<const Parcel&>()));
             },
             "__eq__(self, other, /)\n--\n\nThe same values of the same types, the same objects.")
        .def("__repr__",
             [](const Parcel& p) {
                 platform::BufferTextOutput out;
                 // The platform's own printer writes into a buffer in memory, so repr() shows what
                 // the tool shows without a second formatter to keep in step.
                 p.print(out);
                 return out.text();
             },
             "__repr__(self, /)\n--\n\nThe tool's rendering of the values.")
        .def("__copy__", [](const Parcel& p) { return Parcel(p); }, "__copy__(self, /)\n--\n\n")
        .def("__deepcopy__", [](const Parcel& p, py::handle) { return Parcel(p); }, py::arg("memo"),
             "__deepcopy__(self, memo, /)\n--\n\n");
}

}  // namespace dravik_python
