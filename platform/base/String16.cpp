/*
 * Converts text between UTF-8 and UTF-16, replacing malformed input instead of failing. Both UTF-8
 * constructors end in appendUtf8AsUtf16, which decodes one sequence at a time and leaves the split
 * into surrogates to appendCodePoint; toUtf8 goes the other way through appendUtf8Byte. Neither
 * direction reports an error, so a caller cannot tell a replaced sequence from a U+FFFD that was
 * already in the text.
 */
#include "platform/base/String16.h"

#include <cstdint>
#include <cstring>

namespace platform {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Above U+FFFF the 20 bits left after the subtraction are split in two halves: U+1F600 leaves
// 0xF600, which gives 0xD83D and 0xDE00.
void appendCodePoint(std::u16string& out, uint32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Takes a whole code point and appends one to four bytes: U+20AC becomes E2 82 AC. The range is
// not checked here; toUtf8 replaces lone surrogates before calling.
void appendUtf8Byte(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// A sequence is cut at the first byte that cannot continue it, and that byte starts the next
// sequence: each maximal invalid prefix counts as one error, so one bad byte never swallows
// the valid text after it.
void appendUtf8AsUtf16(std::u16string& out, std::string_view utf8) {
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    // One unit per byte is enough: a four-byte sequence yields two units, and a replacement uses
    // up at least one byte.
    out.reserve(out.size() + n);
    size_t i = 0;
    while (i < n) {
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        int need;
        // Bounds for the next continuation byte. Some leads narrow them, but only for the first
        // byte after the lead, so the loop widens them again.
        unsigned char lo = 0x80, hi = 0xBF;
        uint32_t cp;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
            cp = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            cp = lead & 0x0Fu;
            if (lead == 0xE0) lo = 0xA0;       // no overlong forms
            if (lead == 0xED) hi = 0x9F;       // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            cp = lead & 0x07u;
            if (lead == 0xF0) lo = 0x90;       // no overlong forms
            if (lead == 0xF4) hi = 0x8F;       // nothing above U+10FFFF
        } else {
            // Stray continuation bytes, C0, C1 and everything from F5 up land here, one
            // replacement for each byte.
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n || s[j] < lo || s[j] > hi) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (s[j] & 0x3Fu);
            lo = 0x80;
            hi = 0xBF;
        }
        if (ok) {
            appendCodePoint(out, cp);
        } else {
            out.push_back(kReplacement);
        }
        // j is past the sequence or on the byte that broke it, and at least one past i, so the
        // loop always advances. E2 82 41 gives U+FFFD, then 'A'.
        i = j;
    }
}

String16::String16(const char* utf8) : String16(utf8, utf8 ? std::strlen(utf8) : 0) {}

// A null pointer gives an empty string whatever the length; a NUL inside the given length is
// converted like other characters.
String16::String16(const char* utf8, size_t length) {
    if (utf8) appendUtf8AsUtf16(mUnits, std::string_view(utf8, length));
}

std::string String16::toUtf8() const {
    std::string out;
    out.reserve(mUnits.size());
    for (size_t i = 0; i < mUnits.size(); ++i) {
        const uint32_t unit = mUnits[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < mUnits.size() && mUnits[i + 1] >= 0xDC00 &&
            mUnits[i + 1] <= 0xDFFF) {
            // Undoes the split: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200, which is U+1F600.
            // The extra step of i skips the low half.
            appendUtf8Byte(out, 0x10000 + ((unit - 0xD800) << 10) + (mUnits[i + 1] - 0xDC00u));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendUtf8Byte(out, kReplacement);
        } else {
            appendUtf8Byte(out, unit);
        }
    }
    return out;
}

}  // namespace platform
