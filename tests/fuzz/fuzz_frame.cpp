// A frame as a server or a client receives it: decoded, its addresses checked, its parcel taken
// in with placeholders where the transport would put references. A decoded frame must encode
// back to exactly the bytes it came from.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/Frame.h"
#include "platform/unix/EndpointAddress.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    Frame frame;
    if (decodeFramePayload(payload, &frame) != OK) return 0;

    std::string again;
    const status_t encoded = encodeFrame(frame, &again);
    bool longAddress = false;
    for (const WireObject& object : frame.objects) {
        const bool endpoint = isEndpointAddress(object.address);
        if (endpoint && (object.address.size() > 67 || object.address.compare(0, 8, "@ipc-ep.") != 0)) __builtin_trap();
        longAddress |= object.address.size() > 100;
    }
    longAddress |= frame.kind == FrameKind::Hello && frame.address.size() > 100;
    if (encoded == OK) {
        if (longAddress || again.size() != payload.size() + 4 || again.compare(4, std::string::npos, payload) != 0) {
            __builtin_trap();
        }
    } else if (encoded != BAD_VALUE || !longAddress) {
        __builtin_trap();  // a frame that decoded is never too large to send back
    }

    static const sp<IBinder> placeholder = make<LocalObject>(String16("fuzz.IPlaceholder"));
    std::vector<sp<IBinder>> objects(frame.objects.size(), placeholder);
    Parcel parcel;
    if (parcel.setData(frame.data, objects) == OK) {
        const std::string text = parcel.toString();
        if (text.compare(0, 7, "Parcel(") != 0 || text.back() != ')') __builtin_trap();
    } else if (parcel.dataSize() != 0 || parcel.valueCount() != 0) {
        __builtin_trap();
    }
    return 0;
}
