// Byte strings written and compared as hexadecimal, so a failing comparison shows the bytes.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

namespace testbytes {

// "01 0700 0000" -> the bytes; spaces are for the reader only.
inline std::string bytes(const char* hex) {
    std::string out;
    unsigned value = 0;
    int digits = 0;
    for (const char* c = hex; *c; ++c) {
        if (*c == ' ') continue;
        value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(*c)) ? *c - '0' : *c - 'a' + 10);
        if (++digits == 2) {
            out.push_back(static_cast<char>(value));
            value = 0;
            digits = 0;
        }
    }
    return out;
}

inline std::string hex(const std::string& data) {
    std::string out;
    char two[3];
    for (char c : data) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        out += two;
    }
    return out;
}

}  // namespace testbytes
