// A parcel's byte form from outside: taken in, rendered, and read back value by value with
// every kind of read, right and wrong, from wherever the input puts the position.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"

using namespace platform;

namespace {

status_t readAs(Parcel& parcel, int kind) {
    switch (kind) {
        case 0: {
            int32_t v;
            return parcel.readInt32(&v);
        }
        case 1: {
            String16 v;
            return parcel.readString16(&v);
        }
        case 2: {
            String16 v;
            return parcel.readInterfaceToken(&v);
        }
        default: {
            sp<IBinder> v;
            return parcel.readStrongBinder(&v);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte says how many references travel beside the bytes.
    static const sp<IBinder> placeholder = make<LocalObject>(String16("fuzz.IPlaceholder"));
    std::vector<sp<IBinder>> objects(data[0] % 8, placeholder);
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    Parcel parcel;
    if (parcel.setData(bytes, objects) != OK) {
        if (parcel.dataSize() != 0 || parcel.toString() != "Parcel(empty)") __builtin_trap();
        return 0;
    }
    const std::string text = parcel.toString();
    if (text.compare(0, 7, "Parcel(") != 0 || text.back() != ')' || text.ends_with("?)")) __builtin_trap();

    // Value by value: every wrong read fails and leaves the position, one read succeeds.
    size_t values = 0;
    for (ValueType type; parcel.nextType(&type) == OK; ++values) {
        const size_t at = parcel.dataPosition();
        int succeeded = 0;
        for (int kind = 0; kind < 4; ++kind) {
            if (readAs(parcel, kind) == OK) {
                ++succeeded;
                if (parcel.dataPosition() <= at) __builtin_trap();
                parcel.setDataPosition(at);
            } else if (parcel.dataPosition() != at) {
                __builtin_trap();
            }
        }
        if (succeeded != 1) __builtin_trap();
        Parcel one;
        if (one.appendNextValueOf(parcel) != OK) __builtin_trap();
    }
    if (values != parcel.valueCount()) __builtin_trap();

    // A copy made value by value holds the same values; its references are renumbered in the
    // order they come, so its bytes equal the original's only when those were in order too.
    parcel.setDataPosition(0);
    Parcel copy;
    while (copy.appendNextValueOf(parcel) == OK) {
    }
    if (copy.toString() != text || copy.valueCount() != parcel.valueCount()) __builtin_trap();
    Parcel recopy;
    while (recopy.appendNextValueOf(copy) == OK) {
    }
    if (recopy.data() != copy.data()) __builtin_trap();

    // Positions inside values make their bytes look like other values: reads stay in bounds.
    for (size_t i = 1; i < size && i < 64; ++i) {
        parcel.setDataPosition(data[i] % (parcel.dataSize() + 2));
        const size_t at = parcel.dataPosition();
        if (readAs(parcel, data[i] & 3) != OK && parcel.dataPosition() != at) __builtin_trap();
        if (parcel.dataPosition() > parcel.dataSize()) __builtin_trap();
    }
    return 0;
}
