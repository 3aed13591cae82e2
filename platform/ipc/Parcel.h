// A message: a sequence of typed values, written in order and read back in the same order.
//
// Byte form, little-endian, one value after another, each led by its type byte:
//   0x01 int32          4 bytes
//   0x02 string16       u32 count of UTF-16 units, then the units
//   0x03 interface token u32 count, then the units
//   0x04 null reference  nothing
//   0x05 object reference u32 index into the parcel's object table
// The object table travels beside the bytes; the transport turns its entries into addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/RefBase.h"
#include "platform/base/String16.h"
#include "platform/base/TextOutput.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/Status.h"

namespace platform {

enum class ValueType : uint8_t {
    Int32 = 0x01,
    String16 = 0x02,
    InterfaceToken = 0x03,
    NullBinder = 0x04,
    Binder = 0x05,
};

class Parcel {
public:
    Parcel() = default;
    // A large parcel's room is kept for the next one (SpareBuffers.h).
    ~Parcel();
    Parcel(const Parcel&) = default;
    Parcel& operator=(const Parcel&) = default;
    Parcel(Parcel&&) noexcept = default;
    Parcel& operator=(Parcel&&) noexcept = default;

    // Each write appends one value. A parcel that failed to take a value stays failed: every
    // later write returns the same error, and it cannot be sent.
    status_t writeInt32(int32_t value);
    status_t writeString16(const String16& value);
    status_t writeInterfaceToken(const String16& name);
    status_t writeStrongBinder(const sp<IBinder>& object);

    // Each read takes the next value if it has the asked type; otherwise it returns BAD_TYPE
    // (or NOT_ENOUGH_DATA at the end) and leaves the position where it was.
    status_t readInt32(int32_t* value);
    status_t readString16(String16* value);
    status_t readInterfaceToken(String16* name);
    status_t readStrongBinder(sp<IBinder>* object);
    // The next string, or an empty one when the next value is not a string.
    String16 readString16();

    // The type of the next value, or NOT_ENOUGH_DATA at the end.
    status_t nextType(ValueType* type) const;
    // Copies the next value of `from` onto the end of this parcel, whatever its type.
    status_t appendNextValueOf(Parcel& from);

    // One line, every value with its type, strings quoted and escaped; see the README.
    void print(TextOutput& out, uint32_t flags = 0) const;
    std::string toString() const;

    size_t dataSize() const noexcept { return mData.size(); }
    size_t dataPosition() const noexcept { return mPosition; }
    void setDataPosition(size_t position) noexcept { mPosition = position <= mData.size() ? position : mData.size(); }
    size_t valueCount() const noexcept { return mValueCount; }
    status_t errorCheck() const noexcept { return mError; }
    void freeData();

    // For the transport: the bytes and the table of references they point into.
    const std::string& data() const noexcept { return mData; }
    const std::vector<sp<IBinder>>& objects() const noexcept { return mObjects; }
    // Takes bytes and objects from outside, checking every value's type and bounds first, so
    // that later reads can trust the structure. On failure the parcel is left empty.
    status_t setData(std::string bytes, std::vector<sp<IBinder>> objects);

private:
    status_t writeUnits(ValueType type, const String16& value);
    status_t readUnits(ValueType type, String16* value);
    bool canWrite();

    std::string mData;
    std::vector<sp<IBinder>> mObjects;
    size_t mPosition = 0;
    size_t mValueCount = 0;
    status_t mError = OK;
};

}  // namespace platform
