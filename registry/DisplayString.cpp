/*
 * Copies UTF-16 text unit by unit into ASCII bytes: 'a', 0, 0xE9 comes out as "a?".
 */
#include "registry/DisplayString.h"

#include <string>

namespace dravik {

platform::String8 toDisplayString(const platform::String16& text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (char16_t unit : text.units()) {
        if (unit == 0) continue;
        bytes.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return platform::String8(std::move(bytes));
}

}  // namespace dravik
