// The bytes a bridge or a workstation reads from a link, in the pieces a read may bring them:
// every frame taken out encodes back to exactly its bytes, a broken stream stays broken, and
// what is left buffered never passes what came in.
#include <cstdint>
#include <string>

#include "platform/unix/LinkFrame.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses how the rest is cut into reads.
    const size_t piece = 1 + data[0] % 64;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    LinkReader reader;
    std::string taken;
    bool broken = false;
    for (size_t at = 0; at < length && !broken; at += piece) {
        reader.append(bytes + at, std::min(piece, length - at));
        for (;;) {
            LinkFrame frame;
            const status_t status = reader.next(&frame);
            if (status == NOT_ENOUGH_DATA) break;
            if (status != OK) {
                broken = true;
                if (reader.next(&frame) != BAD_PARCEL) __builtin_trap();
                break;
            }
            if (appendLinkFrame(frame, &taken) != OK) __builtin_trap();  // what decoded is sendable
        }
    }
    if (taken.size() > length || std::string(bytes, taken.size()) != taken) __builtin_trap();
    if (!broken && taken.size() + reader.buffered() != length) __builtin_trap();
    return 0;
}
