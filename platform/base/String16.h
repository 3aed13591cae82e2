// UTF-16 text, the form in which names and interface descriptors travel.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

class String16 {
public:
    String16() = default;
    // Converts NUL-terminated UTF-8. Each invalid or truncated sequence becomes one U+FFFD;
    // code points above U+FFFF become surrogate pairs.
    explicit String16(const char* utf8);
    String16(const char* utf8, size_t length);
    String16(const char16_t* units, size_t count) : mUnits(units, count) {}
    explicit String16(std::u16string units) : mUnits(std::move(units)) {}

    size_t size() const noexcept { return mUnits.size(); }
    bool isEmpty() const noexcept { return mUnits.empty(); }
    char16_t operator[](size_t index) const { return mUnits[index]; }
    const char16_t* data() const noexcept { return mUnits.data(); }
    const std::u16string& units() const noexcept { return mUnits; }

    // The inverse conversion, for logs and tests; a lone surrogate becomes U+FFFD.
    std::string toUtf8() const;

    friend bool operator==(const String16&, const String16&) = default;

private:
    std::u16string mUnits;
};

// Appends the UTF-16 form of a run of UTF-8 bytes.
void appendUtf8AsUtf16(std::u16string& out, std::string_view utf8);

}  // namespace platform
