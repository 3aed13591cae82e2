// UTF-8 from anywhere into UTF-16: the input sits in a heap block of its exact size, so a read
// past it is caught; the result is well-formed UTF-16 and survives a trip back to UTF-8.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/base/String16.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto exact = std::make_unique<char[]>(size ? size : 1);
    if (size) std::memcpy(exact.get(), data, size);
    const String16 text(exact.get(), size);

    if (text.size() > size) __builtin_trap();
    const std::u16string& units = text.units();
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) __builtin_trap();
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            __builtin_trap();  // a low surrogate without its high one
        }
    }
    const std::string utf8 = text.toUtf8();
    const String16 again(utf8.data(), utf8.size());
    if (again != text) __builtin_trap();

    // The terminated form stops at the first NUL and agrees with the counted form up to it.
    auto terminated = std::make_unique<char[]>(size + 1);
    if (size) std::memcpy(terminated.get(), data, size);
    terminated[size] = '\0';
    const size_t length = std::strlen(terminated.get());
    if (String16(terminated.get()) != String16(terminated.get(), length)) __builtin_trap();
    return 0;
}
