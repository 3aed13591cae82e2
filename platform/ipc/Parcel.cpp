/*
 * Encodes typed values into one byte string and decodes them in the order they were written.
 * Writers append at the end of mData, while readers advance mPosition, so the two do not disturb
 * each other. Object references live in mObjects and the bytes hold only an index into it, so the
 * two must be copied, replaced and cleared together. Bytes from outside enter through setData,
 * which walks them with valueEnd, the same bounds check that string and reference reads use. A
 * refused write is remembered in mError and blocks later writes until freeData resets the parcel.
 */
#include "platform/ipc/Parcel.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/SpareBuffers.h"

namespace platform {

namespace {

// Shifts rather than a memory copy fix the byte order whatever the host's: 0x01020304 goes out as
// 04 03 02 01.
void putU32(std::string& out, uint32_t value) {
    char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                     static_cast<char>((value >> 16) & 0xFF), static_cast<char>((value >> 24) & 0xFF)};
    out.append(bytes, 4);
}

// A string's units in their byte form, little-endian, and back. On a little-endian host that
// is the units' own memory: one copy of the whole.
void appendUnits(std::string& out, const char16_t* units, size_t count) {
    if constexpr (std::endian::native == std::endian::little) {
        out.append(reinterpret_cast<const char*>(units), 2 * count);
    } else {
        for (size_t i = 0; i < count; ++i) {
            out.push_back(static_cast<char>(units[i] & 0xFF));
            out.push_back(static_cast<char>(units[i] >> 8));
        }
    }
}

void bytesToUnits(const char* in, size_t count, char16_t* units) {
    if constexpr (std::endian::native == std::endian::little) {
        // An empty string may come with null pointers, which memcpy does not allow even for zero
        // bytes.
        if (count > 0) std::memcpy(units, in, 2 * count);
    } else {
        const auto* b = reinterpret_cast<const unsigned char*>(in);
        for (size_t i = 0; i < count; ++i) units[i] = static_cast<char16_t>(b[2 * i] | b[2 * i + 1] << 8);
    }
}

// The caller must have checked that four bytes remain at `at`. They are read as unsigned, since a
// plain char of 0x80 or more could be negative and its sign bits would spill into the higher
// bytes.
uint32_t getU32(const std::string& in, size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(in.data() + at);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Where the value at `at` ends, or 0 when it is malformed or runs past the end.
size_t valueEnd(const std::string& data, size_t at, size_t objectCount) {
    // 0 can stand for failure because a well-formed value ends at least one byte past `at`. Checks
    // are written as `size - at`, which cannot wrap once `at < size` holds, where `at + n` could.
    const size_t size = data.size();
    if (at >= size) return 0;
    switch (static_cast<ValueType>(static_cast<unsigned char>(data[at]))) {
        case ValueType::Int32:
            return size - at >= 5 ? at + 5 : 0;
        case ValueType::String16:
        case ValueType::InterfaceToken: {
            if (size - at < 5) return 0;
            // Held in 64 bits so that doubling the largest count, 4294967295, does not wrap to a
            // small number and pass the check. With 11 bytes, `at` 0 and a count of 3, 6 bytes are
            // needed and 6 remain, so the value ends at 11.
            const uint64_t units = getU32(data, at + 1);
            if (units * 2 > size - at - 5) return 0;
            return at + 5 + static_cast<size_t>(units * 2);
        }
        case ValueType::NullBinder:
            return at + 1;
        case ValueType::Binder:
            if (size - at < 5 || getU32(data, at + 1) >= objectCount) return 0;
            return at + 5;
    }
    // A type byte outside the five known ones, such as 0x09, matches no case and ends here as
    // malformed.
    return 0;
}

void printQuoted(std::string& out, const String16& text) {
    out.push_back('"');
    char escape[8];
    for (char16_t unit : text.units()) {
        switch (unit) {
            case u'"': out += "\\\""; break;
            case u'\\': out += "\\\\"; break;
            case u'\n': out += "\\n"; break;
            case u'\t': out += "\\t"; break;
            case u'\r': out += "\\r"; break;
            default:
                if (unit >= 0x20 && unit < 0x7F) {
                    out.push_back(static_cast<char>(unit));
                } else {
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
                    out += escape;
                }
        }
    }
    out.push_back('"');
}

}  // namespace

Parcel::~Parcel() { spare::keep(mData); }

bool Parcel::canWrite() { return mError == OK; }

status_t Parcel::writeInt32(int32_t value) {
    if (!canWrite()) return mError;
    // Five bytes in all: -2 is stored as 01 FE FF FF FF.
    mData.push_back(static_cast<char>(ValueType::Int32));
    putU32(mData, static_cast<uint32_t>(value));
    ++mValueCount;
    return OK;
}

status_t Parcel::writeUnits(ValueType type, const String16& value) {
    if (!canWrite()) return mError;
    // Keeps the byte length, twice the count, within 32 bits. The error is stored before any byte
    // is appended, so the values already written stay intact.
    if (value.size() > std::numeric_limits<uint32_t>::max() / 2) return mError = TOO_LARGE;
    // Made room for once: grown as it went, a long string was copied over each time the room
    // doubled.
    spare::reserve(mData, mData.size() + 5 + 2 * value.size());
    mData.push_back(static_cast<char>(type));
    putU32(mData, static_cast<uint32_t>(value.size()));
    appendUnits(mData, value.data(), value.size());
    ++mValueCount;
    return OK;
}

status_t Parcel::writeString16(const String16& value) { return writeUnits(ValueType::String16, value); }

status_t Parcel::writeInterfaceToken(const String16& name) {
    return writeUnits(ValueType::InterfaceToken, name);
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& object) {
    if (!canWrite()) return mError;
    if (!object) {
        mData.push_back(static_cast<char>(ValueType::NullBinder));
    } else {
        mData.push_back(static_cast<char>(ValueType::Binder));
        // The index is the table's size before the push, so these two lines cannot be swapped. An
        // object written twice gets two entries, and a null takes none.
        putU32(mData, static_cast<uint32_t>(mObjects.size()));
        mObjects.push_back(object);
    }
    ++mValueCount;
    return OK;
}

// Only peeks. The byte is cast unchecked, so the result may be no named enumerator and callers
// must be ready for that.
status_t Parcel::nextType(ValueType* type) const {
    if (mPosition >= mData.size()) return NOT_ENOUGH_DATA;
    *type = static_cast<ValueType>(static_cast<unsigned char>(mData[mPosition]));
    return OK;
}

status_t Parcel::readInt32(int32_t* value) {
    ValueType type;
    if (status_t status = nextType(&type); status != OK) return status;
    if (type != ValueType::Int32) return BAD_TYPE;
    // Needed even after setData has checked the bytes, since setDataPosition accepts any offset,
    // including one inside a value.
    if (mData.size() - mPosition < 5) return NOT_ENOUGH_DATA;
    *value = static_cast<int32_t>(getU32(mData, mPosition + 1));
    mPosition += 5;
    return OK;
}

status_t Parcel::readUnits(ValueType expected, String16* value) {
    ValueType type;
    if (status_t status = nextType(&type); status != OK) return status;
    if (type != expected) return BAD_TYPE;
    const size_t end = valueEnd(mData, mPosition, mObjects.size());
    if (end == 0) return NOT_ENOUGH_DATA;
    std::u16string units;
    // The 5 is the type byte and the count. For "ab" at position 0 the end is 9, giving (9 - 0 -
    // 5) / 2 = 2 units.
    units.resize((end - mPosition - 5) / 2);
    bytesToUnits(mData.data() + mPosition + 5, units.size(), units.data());
    *value = String16(std::move(units));
    mPosition = end;
    return OK;
}

status_t Parcel::readString16(String16* value) { return readUnits(ValueType::String16, value); }

status_t Parcel::readInterfaceToken(String16* name) {
    return readUnits(ValueType::InterfaceToken, name);
}

// An empty result may be a real empty string or a failed read; a caller that must tell them apart
// needs the overload returning a status.
String16 Parcel::readString16() {
    String16 value;
    if (readString16(&value) != OK) return String16();
    return value;
}

status_t Parcel::readStrongBinder(sp<IBinder>* object) {
    ValueType type;
    if (status_t status = nextType(&type); status != OK) return status;
    if (type == ValueType::NullBinder) {
        object->clear();
        mPosition += 1;
        return OK;
    }
    if (type != ValueType::Binder) return BAD_TYPE;
    // Also checks the index against the table, which makes the unchecked subscript below valid.
    if (valueEnd(mData, mPosition, mObjects.size()) == 0) return NOT_ENOUGH_DATA;
    *object = mObjects[getU32(mData, mPosition + 1)];
    mPosition += 5;
    return OK;
}

status_t Parcel::appendNextValueOf(Parcel& from) {
    ValueType type;
    if (status_t status = from.nextType(&type); status != OK) return status;
    const size_t start = from.mPosition;
    // Stays in place when the type byte matches no case below.
    status_t status = BAD_TYPE;
    switch (type) {
        case ValueType::Int32: {
            int32_t value;
            if ((status = from.readInt32(&value)) == OK) status = writeInt32(value);
            break;
        }
        case ValueType::String16:
        case ValueType::InterfaceToken: {
            // The value's bytes as they are, count and units: they are its byte form here too.
            const size_t end = valueEnd(from.mData, start, from.mObjects.size());
            if (end == 0) {
                status = NOT_ENOUGH_DATA;
            } else if (!canWrite()) {
                status = mError;
            } else if ((end - start - 5) / 2 > std::numeric_limits<uint32_t>::max() / 2) {
                status = mError = TOO_LARGE;  // as writeUnits would say
            } else {
                spare::reserve(mData, mData.size() + (end - start));
                mData.append(from.mData, start, end - start);
                ++mValueCount;
                from.mPosition = end;
                status = OK;
            }
            break;
        }
        case ValueType::NullBinder:
        // A reference cannot be copied as bytes, because its index means something only in its own
        // table. Reading and rewriting renumbers it: index 0 in `from` becomes 2 here if two
        // objects are already held.
        case ValueType::Binder: {
            sp<IBinder> object;
            if ((status = from.readStrongBinder(&object)) == OK) status = writeStrongBinder(object);
            break;
        }
    }
    // The read may have succeeded and the write then been refused by an earlier error; stepping
    // back leaves the value unconsumed.
    if (status != OK) from.mPosition = start;
    return status;
}

// Resetting mError makes a failed parcel writable again.
void Parcel::freeData() {
    if (!spare::keep(mData)) mData.clear();
    mObjects.clear();
    mPosition = 0;
    mValueCount = 0;
    mError = OK;
}

status_t Parcel::setData(std::string bytes, std::vector<sp<IBinder>> objects) {
    freeData();
    size_t count = 0;
    // valueEnd returns more than `at` or 0, so the walk always ends. Bytes 04 01 07 00 00 00 step
    // from 0 to 1 to 6 and count two values. Table entries that no value refers to are accepted.
    for (size_t at = 0; at < bytes.size(); ++count) {
        const size_t end = valueEnd(bytes, at, objects.size());
        if (end == 0) return BAD_PARCEL;
        at = end;
    }
    mData = std::move(bytes);
    mObjects = std::move(objects);
    mValueCount = count;
    return OK;
}

std::string Parcel::toString() const {
    if (mData.empty()) return "Parcel(empty)";
    std::string out = "Parcel(";
    Parcel reader;
    reader.mData = mData;  // a private cursor; this parcel's position is not moved
    reader.mObjects = mObjects;
    // The longest text, "i32 -2147483648 (0x80000000)", takes 28 characters and the terminator.
    char number[40];
    for (bool first = true; reader.mPosition < reader.mData.size(); first = false) {
        if (!first) out += ", ";
        ValueType type = ValueType::NullBinder;
        status_t status = reader.nextType(&type);
        // 0 is no valid type, so a failed peek goes to the default branch along with unknown type
        // bytes.
        switch (status == OK ? type : static_cast<ValueType>(0)) {
            case ValueType::Int32: {
                int32_t value = 0;
                status = reader.readInt32(&value);
                std::snprintf(number, sizeof number, "i32 %d (0x%08x)", value,
                              static_cast<unsigned>(value));
                out += number;
                break;
            }
            case ValueType::String16:
            case ValueType::InterfaceToken: {
                String16 value;
                status = reader.readUnits(type, &value);
                out += type == ValueType::String16 ? "s16 " : "token ";
                printQuoted(out, value);
                break;
            }
            case ValueType::NullBinder:
            case ValueType::Binder: {
                sp<IBinder> object;
                status = reader.readStrongBinder(&object);
                out += object ? "binder" : "null";
                break;
            }
            default:
                status = BAD_TYPE;
                break;
        }
        // Only reachable through a bug, since every way in checks the structure; a value
        // that cannot be read must not stall the cursor.
        if (status != OK) {
            out += "?)";
            return out;
        }
    }
    out += ")";
    return out;
}

void Parcel::print(TextOutput& out, uint32_t /*flags*/) const {
    const std::string text = toString();
    out.writeText(text.data(), text.size());
}

}  // namespace platform
