// 8-bit text: what goes to a terminal.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace platform {

// Keeps bytes in a std::string and passes them on unchanged, without checking or converting their
// encoding.
class String8 {
public:
    String8() = default;
    // The text must not be null, since std::string reads it up to its NUL.
    explicit String8(const char* text) : mBytes(text) {}
    explicit String8(std::string bytes) : mBytes(std::move(bytes)) {}

    void append(const char* text) { mBytes.append(text, std::strlen(text)); }
    // Needs no NUL after the bytes, which suits digits straight from std::to_chars.
    void append(const char* bytes, size_t length) { mBytes.append(bytes, length); }
    void append(const String8& other) { mBytes.append(other.mBytes); }
    void append(char byte) { mBytes.push_back(byte); }

    size_t size() const noexcept { return mBytes.size(); }
    bool isEmpty() const noexcept { return mBytes.empty(); }
    const char* data() const noexcept { return mBytes.data(); }
    const char* c_str() const noexcept { return mBytes.c_str(); }
    const std::string& bytes() const noexcept { return mBytes; }

    friend bool operator==(const String8&, const String8&) = default;

private:
    std::string mBytes;
};

}  // namespace platform
