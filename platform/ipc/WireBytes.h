// Little-endian integers and byte runs as the frames carry them: written onto a string, and read
// from a buffer with every read bounded by what is left. Shared by the frames between processes
// and the frames of a link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::wire {

inline void put8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put32(std::string& out, uint32_t v) {
    char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    out.append(bytes, 4);
}
inline void put64(std::string& out, uint64_t v) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    out.append(bytes, 8);
}

class Reader {
public:
    Reader(const char* in, size_t length) : mIn(in), mLength(length) {}
    bool u8(uint8_t* v) {
        if (left() < 1) return false;
        *v = static_cast<uint8_t>(mIn[mAt++]);
        return true;
    }
    bool u32(uint32_t* v) {
        if (left() < 4) return false;
        *v = 0;
        for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(static_cast<uint8_t>(mIn[mAt++])) << (8 * i);
        return true;
    }
    bool u64(uint64_t* v) {
        if (left() < 8) return false;
        *v = 0;
        for (int i = 0; i < 8; ++i) *v |= static_cast<uint64_t>(static_cast<uint8_t>(mIn[mAt++])) << (8 * i);
        return true;
    }
    bool bytes(size_t count, std::string* v) {
        if (left() < count) return false;
        v->assign(mIn + mAt, count);
        mAt += count;
        return true;
    }
    size_t left() const { return mLength - mAt; }

private:
    const char* mIn;
    size_t mLength;
    size_t mAt = 0;
};

}  // namespace platform::wire
