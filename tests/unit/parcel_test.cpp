/*
 * Checks the byte form of a parcel and the reads, copies and text made from it. Each value is a
 * type byte and then its content, numbers being little-endian: four bytes for an int32, a count
 * and two-byte units for a string or token, nothing for a null, and for a binder an index into a
 * table of objects kept beside the bytes. Writes append at the end, while reads move a separate
 * position that a failed read must leave alone. Most tests build values with the small factories
 * below, write them, and compare bytes, status codes and positions.
 */
#include "platform/ipc/Parcel.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/ipc/LocalObject.h"
#include "tests/unit/Bytes.h"

namespace platform {
namespace {

using testbytes::bytes;
using testbytes::hex;

// One value of any type, to drive the tables.
struct Value {
    // The type says which other field counts: number for Int32, text for both string kinds, object
    // for Binder. A NullBinder leaves object null, which is what makes the write come out as a
    // null.
    ValueType type;
    int32_t number = 0;
    String16 text;
    sp<IBinder> object;
};

Value i32(int32_t v) { return {ValueType::Int32, v, {}, nullptr}; }
Value s16(std::u16string v) { return {ValueType::String16, 0, String16(std::move(v)), nullptr}; }
Value token(std::u16string v) { return {ValueType::InterfaceToken, 0, String16(std::move(v)), nullptr}; }
Value null() { return {ValueType::NullBinder, 0, {}, nullptr}; }
Value binder(sp<IBinder> b) { return {ValueType::Binder, 0, {}, std::move(b)}; }

// Null and Binder go through the same call, so the parcel itself must choose between type 04 and
// type 05 by looking at the pointer.
status_t write(Parcel& p, const Value& v) {
    switch (v.type) {
        case ValueType::Int32: return p.writeInt32(v.number);
        case ValueType::String16: return p.writeString16(v.text);
        case ValueType::InterfaceToken: return p.writeInterfaceToken(v.text);
        case ValueType::NullBinder:
        case ValueType::Binder: return p.writeStrongBinder(v.object);
    }
    // Reached only by a type outside the cases; the status then fails the caller's comparison with
    // OK.
    return BAD_TYPE;
}

// Reads the next value as `v`'s type and compares it.
void expectRead(Parcel& p, const Value& v) {
    // A failed ASSERT here leaves only this function, not the test that called it, so the caller
    // goes on to its next value.
    switch (v.type) {
        case ValueType::Int32: {
            int32_t got = 0;
            ASSERT_EQ(p.readInt32(&got), OK);
            EXPECT_EQ(got, v.number);
            break;
        }
        case ValueType::String16: {
            String16 got;
            ASSERT_EQ(p.readString16(&got), OK);
            EXPECT_EQ(got, v.text);
            break;
        }
        case ValueType::InterfaceToken: {
            String16 got;
            ASSERT_EQ(p.readInterfaceToken(&got), OK);
            EXPECT_EQ(got, v.text);
            break;
        }
        case ValueType::NullBinder:
        case ValueType::Binder: {
            // Starts as an object rather than null: a read of a null must overwrite it, and one
            // that left its output untouched would be noticed.
            sp<IBinder> got = make<LocalObject>(String16("placeholder"));
            ASSERT_EQ(p.readStrongBinder(&got), OK);
            EXPECT_EQ(got.get(), v.object.get());
            break;
        }
    }
}

// Each read kind, by the value types it accepts.
struct Reader {
    // A read kind reduced to its status: the lambdas drop the value they read, so the tests that
    // loop over them look at status and position only.
    const char* name;
    std::function<status_t(Parcel&)> read;
    std::vector<ValueType> accepts;
};

const std::vector<Reader>& readers() {
    static const std::vector<Reader> all = {
        {"readInt32", [](Parcel& p) { int32_t v = 0; return p.readInt32(&v); }, {ValueType::Int32}},
        {"readString16", [](Parcel& p) { String16 v; return p.readString16(&v); }, {ValueType::String16}},
        {"readInterfaceToken", [](Parcel& p) { String16 v; return p.readInterfaceToken(&v); },
         {ValueType::InterfaceToken}},
        {"readStrongBinder", [](Parcel& p) { sp<IBinder> v; return p.readStrongBinder(&v); },
         {ValueType::NullBinder, ValueType::Binder}},
    };
    return all;
}

sp<IBinder> anObject() { return make<LocalObject>(String16("test.IObject")); }

TEST(ParcelTest, RoundTripOfEveryTypeByTable) {
    const sp<IBinder> first = anObject(), second = anObject();
    const struct {
        const char* what;
        std::vector<Value> values;
        // Hex, with spaces only to part the fields. In "s16 at an odd offset" two nulls take bytes
        // 0 and 1, the type byte is at 2 and the count at 3 to 6, so the units start at byte 7. In
        // the binder case the first object is written twice and gets indexes 0 and 2: the table
        // has an entry for each write, not for each object.
        const char* expected;
    } cases[] = {
        {"i32 zero", {i32(0)}, "01 00000000"},
        {"i32 negative", {i32(-2)}, "01 feffffff"},
        {"i32 min and max", {i32(INT_MIN), i32(INT_MAX)}, "01 00000080 01 ffffff7f"},
        {"i32 byte order", {i32(0x12345678)}, "01 78563412"},
        {"s16 empty", {s16(u"")}, "02 00000000"},
        {"s16 ascii", {s16(u"hi")}, "02 02000000 6800 6900"},
        {"s16 surrogate pair", {s16(u"\xD83D\xDE00")}, "02 02000000 3dd8 00de"},
        {"s16 with NUL unit", {s16(std::u16string(u"a\0", 2))}, "02 02000000 6100 0000"},
        {"s16 odd length, each unit's two bytes apart", {s16(u"\x1234\xABCD\x0001")}, "02 03000000 3412 cdab 0100"},
        {"s16 at an odd offset", {null(), null(), s16(u"\x1234\x00FF")}, "04 04 02 02000000 3412 ff00"},
        {"token", {token(u"a.B")}, "03 03000000 6100 2e00 4200"},
        {"token empty", {token(u"")}, "03 00000000"},
        {"null", {null()}, "04"},
        {"binders index the table", {binder(first), null(), binder(second), binder(first)},
         "05 00000000 04 05 01000000 05 02000000"},
        {"mixed", {token(u"x"), i32(7), s16(u"y"), null(), binder(first)},
         "03 01000000 7800 01 07000000 02 01000000 7900 04 05 00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Parcel parcel;
        for (const Value& v : c.values) ASSERT_EQ(write(parcel, v), OK);
        EXPECT_EQ(hex(parcel.data()), hex(bytes(c.expected)));
        EXPECT_EQ(parcel.valueCount(), c.values.size());
        // Writing has not moved the read position, so the values can be read back without a
        // rewind.
        EXPECT_EQ(parcel.dataPosition(), 0u);
        for (const Value& v : c.values) expectRead(parcel, v);
        EXPECT_EQ(parcel.dataPosition(), parcel.dataSize());

        // The byte form taken back in, as the transport does, reads the same.
        Parcel received;
        // Bytes and table must travel together, since an index in the bytes means nothing without
        // the table it points into.
        ASSERT_EQ(received.setData(parcel.data(), parcel.objects()), OK);
        EXPECT_EQ(received.valueCount(), c.values.size());
        EXPECT_EQ(received.data(), parcel.data());
        for (const Value& v : c.values) expectRead(received, v);
    }
}

TEST(ParcelTest, WrongTypeReadsFailAndLeaveThePosition) {
    const std::vector<Value> values = {i32(5), s16(u"s"), token(u"t"), null(), binder(anObject())};
    for (const Value& v : values) {
        Parcel parcel;
        ASSERT_EQ(parcel.writeInt32(1), OK);  // a value before, so the position is not 0
        ASSERT_EQ(write(parcel, v), OK);
        int32_t skipped;
        ASSERT_EQ(parcel.readInt32(&skipped), OK);
        const size_t before = parcel.dataPosition();
        for (const Reader& reader : readers()) {
            SCOPED_TRACE(std::string(reader.name) + " of type " + std::to_string(static_cast<int>(v.type)));
            bool accepted = false;
            for (ValueType t : reader.accepts) accepted |= t == v.type;
            // The matching read would consume the value, so it is left to expectRead at the end.
            // The three others all run from the same position, and one that moved it would spoil
            // the next.
            if (accepted) continue;
            EXPECT_EQ(reader.read(parcel), BAD_TYPE);
            EXPECT_EQ(parcel.dataPosition(), before);
        }
        expectRead(parcel, v);  // still there, and whole
    }
}

TEST(ParcelTest, WrongTypeReadLeavesTheOutputAlone) {
    Parcel parcel;
    parcel.writeString16(String16("s"));
    int32_t number = 99;
    EXPECT_EQ(parcel.readInt32(&number), BAD_TYPE);
    EXPECT_EQ(number, 99);
    Parcel numbers;
    numbers.writeInt32(1);
    String16 text("kept");
    EXPECT_EQ(numbers.readString16(&text), BAD_TYPE);
    EXPECT_EQ(text, String16("kept"));
    // The failed string read above left the position at 0, so this read meets the same int32. The
    // output starts non-null to show that a wrong type does not clear it.
    sp<IBinder> object = anObject();
    EXPECT_EQ(numbers.readStrongBinder(&object), BAD_TYPE);
    EXPECT_NE(object, nullptr);
}

TEST(ParcelTest, ReadsAtTheEndGiveNotEnoughData) {
    Parcel empty;
    Parcel consumed;
    consumed.writeInt32(3);
    int32_t v;
    ASSERT_EQ(consumed.readInt32(&v), OK);
    // One parcel was never written and the other has been read to its end at 5. Both have no type
    // byte left, which is a different answer from the BAD_TYPE of a value of another kind.
    for (Parcel* parcel : {&empty, &consumed}) {
        const size_t end = parcel->dataPosition();
        for (const Reader& reader : readers()) {
            SCOPED_TRACE(reader.name);
            EXPECT_EQ(reader.read(*parcel), NOT_ENOUGH_DATA);
            EXPECT_EQ(parcel->dataPosition(), end);
        }
        ValueType type;
        EXPECT_EQ(parcel->nextType(&type), NOT_ENOUGH_DATA);
    }
}

TEST(ParcelTest, ReadString16WithoutAStringGivesEmpty) {
    // This overload has no status, so an empty result may mean no data, another type or a string
    // that is empty. The position tells a failure apart: the int32 is still unread at 0.
    Parcel empty;
    EXPECT_TRUE(empty.readString16().isEmpty());
    Parcel number;
    number.writeInt32(4);
    EXPECT_TRUE(number.readString16().isEmpty());
    EXPECT_EQ(number.dataPosition(), 0u);
    Parcel tokenOnly;
    tokenOnly.writeInterfaceToken(String16("not a string"));
    EXPECT_TRUE(tokenOnly.readString16().isEmpty());
    Parcel text;
    text.writeString16(String16("yes"));
    EXPECT_EQ(text.readString16(), String16("yes"));
}

// A position set into the middle of a value makes its bytes look like other values: every
// read must still stay inside the data and either succeed or leave the position.
TEST(ParcelTest, ReadsFromEveryPositionStayInBounds) {
    // The contents are picked to look like type bytes. The string takes bytes 0 to 10 and the
    // int32 11 to 15, as 01 01 04 05 02. A read at 12 finds 01 and then four bytes, the last being
    // the binder's own type byte, and succeeds as an int32; one at 13 finds 04, a null. At byte 5
    // the string's first unit looks like a binder whose index is far past the table.
    Parcel parcel;
    parcel.writeString16(String16("\x05\x01\x02"));
    parcel.writeInt32(0x02050401);
    parcel.writeStrongBinder(anObject());
    parcel.writeInterfaceToken(String16("\x03\xFF"));
    for (size_t at = 0; at <= parcel.dataSize() + 1; ++at) {
        for (const Reader& reader : readers()) {
            // Set again for every reader, as a read that succeeds moves on. The loop goes one past
            // the end, so the start is taken from the parcel and not from the number asked for.
            parcel.setDataPosition(at);
            const size_t start = parcel.dataPosition();
            EXPECT_LE(start, parcel.dataSize());
            if (reader.read(parcel) != OK) {
                EXPECT_EQ(parcel.dataPosition(), start) << reader.name << " at " << at;
            }
            EXPECT_LE(parcel.dataPosition(), parcel.dataSize());
        }
    }
}

TEST(ParcelTest, SetDataRefusesMalformedFormsAndLeavesTheParcelEmpty) {
    // The count 0x80000000 doubled is 0 in 32 bits, so a length check done in that width would
    // find nothing missing. A table of one object allows index 0 only, which is why index 1 is
    // refused. The bad byte after a good int32 shows that the whole form is refused, not cut back
    // to its good part.
    const struct {
        const char* what;
        const char* form;
        size_t objects;
    } cases[] = {
        {"unknown type 00", "00", 0},
        {"unknown type 06", "06", 0},
        {"unknown type ff", "ff", 0},
        {"unknown after a good value", "01 00000000 07", 0},
        {"i32 short", "01 000000", 0},
        {"count short", "02 000000", 0},
        {"odd byte of units", "02 01000000 41", 0},
        {"units short", "02 02000000 4100", 0},
        {"count far beyond the data", "02 ffffffff 4100", 0},
        {"count that overflows when doubled", "02 00000080", 0},
        {"token without units", "03 01000000", 0},
        {"binder without a table", "05 00000000", 0},
        {"binder index past the table", "05 01000000", 1},
        {"binder index huge", "05 ffffffff", 1},
        {"binder short", "05 00", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Parcel parcel;
        // The parcel holds values beforehand, so that finding it empty proves the old ones were
        // dropped and not kept on failure.
        parcel.writeString16(String16("old"));
        parcel.writeStrongBinder(anObject());
        std::vector<sp<IBinder>> objects;
        for (size_t i = 0; i < c.objects; ++i) objects.push_back(anObject());
        EXPECT_EQ(parcel.setData(bytes(c.form), objects), BAD_PARCEL);
        EXPECT_EQ(parcel.dataSize(), 0u);
        EXPECT_EQ(parcel.valueCount(), 0u);
        EXPECT_TRUE(parcel.objects().empty());
        EXPECT_EQ(parcel.toString(), "Parcel(empty)");
        int32_t v;
        EXPECT_EQ(parcel.readInt32(&v), NOT_ENOUGH_DATA);
    }
}

TEST(ParcelTest, SetDataAcceptsExactlyTheValueBoundaries) {
    Parcel source;
    source.writeInterfaceToken(String16("tk"));
    source.writeInt32(-9);
    source.writeStrongBinder(anObject());
    source.writeStrongBinder(nullptr);
    source.writeString16(String16("end"));
    // Offsets where a value ends: the token takes 5 + 4 bytes, the int32 5, the binder 5, the null
    // 1 and the string 5 + 6, which adds up to 31. A prefix of any other length cuts a value in
    // two.
    const std::vector<size_t> boundaries = {0, 9, 14, 19, 20, 31};
    ASSERT_EQ(source.dataSize(), boundaries.back());
    for (size_t length = 0; length <= source.dataSize(); ++length) {
        SCOPED_TRACE(length);
        Parcel parcel;
        // The table is passed whole even for prefixes that end before the binder: an object no
        // value refers to is no error.
        const status_t status = parcel.setData(source.data().substr(0, length), source.objects());
        size_t valuesBefore = 0;
        bool boundary = false;
        for (size_t b : boundaries) {
            // Counts the values that end at or before an accepted length: for 14, boundaries 0 and
            // 9 lie below it, giving two.
            if (b < length) ++valuesBefore;
            boundary |= b == length;
        }
        if (boundary) {
            EXPECT_EQ(status, OK);
            EXPECT_EQ(parcel.valueCount(), valuesBefore);
        } else {
            EXPECT_EQ(status, BAD_PARCEL);
            EXPECT_EQ(parcel.dataSize(), 0u);
        }
    }
}

TEST(ParcelTest, AppendNextValueOfCopiesEveryType) {
    const sp<IBinder> object = anObject();
    Parcel source;
    source.writeInterfaceToken(String16("tok"));
    source.writeInt32(INT_MIN);
    source.writeString16(String16("\xF0\x9F\x98\x80 s"));
    source.writeStrongBinder(nullptr);
    source.writeStrongBinder(object);

    Parcel copy;
    size_t copied = 0;
    status_t status;
    while ((status = copy.appendNextValueOf(source)) == OK) ++copied;
    // The loop stops on any failure, so the status is checked to be the plain end of the source
    // and not a value that could not be copied.
    EXPECT_EQ(status, NOT_ENOUGH_DATA);
    EXPECT_EQ(copied, 5u);
    EXPECT_EQ(source.dataPosition(), source.dataSize());
    // The bytes can be equal only because the copy's table began empty, so that the binder kept
    // index 0.
    EXPECT_EQ(hex(copy.data()), hex(source.data()));
    EXPECT_EQ(copy.valueCount(), source.valueCount());
    ASSERT_EQ(copy.objects().size(), 1u);
    EXPECT_EQ(copy.objects()[0].get(), object.get());

    // Behind a reference of its own, the copied one takes the next table index.
    Parcel behind;
    behind.writeStrongBinder(anObject());
    // The first loop consumed the source, so it is rewound. The binder was written last, which
    // puts it in the final five bytes: its index must be rewritten from 0 to 1, or it would name
    // the object already in the table.
    source.setDataPosition(0);
    while (behind.appendNextValueOf(source) == OK) {
    }
    EXPECT_EQ(hex(behind.data().substr(behind.dataSize() - 5)), hex(bytes("05 01000000")));
    ASSERT_EQ(behind.objects().size(), 2u);
    EXPECT_EQ(behind.objects()[1].get(), object.get());
    sp<IBinder> got;
    behind.setDataPosition(behind.dataSize() - 5);
    ASSERT_EQ(behind.readStrongBinder(&got), OK);
    EXPECT_EQ(got.get(), object.get());
}

// Strings are written, read and copied whole: every length, odd or even, from every offset,
// keeps each unit and its byte order, and ends where it should.
TEST(ParcelTest, StringsOfEveryLengthAtEveryOffsetKeepTheirUnits) {
    for (size_t units : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4097}}) {
        std::u16string text(units, u'\0');
        // Gives units whose two bytes mostly differ, so swapped bytes show: the first is 0x0102,
        // stored as 02 01. The cast wraps larger values to 16 bits.
        for (size_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(0x0102 * (i + 1) + i / 7);
        // Each null is a single byte, so this shifts the string by one byte at a time.
        for (int before = 0; before < 4; ++before) {
            SCOPED_TRACE("units " + std::to_string(units) + ", after " + std::to_string(before) + " nulls");
            Parcel parcel;
            for (int i = 0; i < before; ++i) parcel.writeStrongBinder(nullptr);
            ASSERT_EQ(parcel.writeString16(String16(text)), OK);
            ASSERT_EQ(parcel.writeInt32(-7), OK);
            // Nulls, then type and count, the units, and the int32: with 3 nulls and 3 units that
            // is 3 + 5 + 6 + 5 = 19.
            ASSERT_EQ(parcel.dataSize(), static_cast<size_t>(before) + 5 + 2 * units + 5);
            const size_t at = static_cast<size_t>(before) + 5;
            for (size_t i = 0; i < units; ++i) {
                ASSERT_EQ(static_cast<unsigned char>(parcel.data()[at + 2 * i]), text[i] & 0xFF);
                ASSERT_EQ(static_cast<unsigned char>(parcel.data()[at + 2 * i + 1]), text[i] >> 8);
            }
            // Copied behind an odd number of bytes of its own, and read back from there.
            Parcel copy;
            // This one byte puts the copied units at offset 6, while in the source they start at 5
            // to 8, so the copy is made between offsets of equal and of different parity.
            copy.writeStrongBinder(nullptr);
            parcel.setDataPosition(static_cast<size_t>(before));
            ASSERT_EQ(copy.appendNextValueOf(parcel), OK);
            ASSERT_EQ(copy.appendNextValueOf(parcel), OK);
            EXPECT_EQ(parcel.dataPosition(), parcel.dataSize());
            EXPECT_EQ(copy.valueCount(), 3u);
            copy.setDataPosition(1);
            String16 got;
            ASSERT_EQ(copy.readString16(&got), OK);
            EXPECT_EQ(got.units(), text);
            int32_t after = 0;
            ASSERT_EQ(copy.readInt32(&after), OK);
            // The int32 comes out right only if the string read ended exactly at its last unit.
            EXPECT_EQ(after, -7);
        }
    }
}

TEST(ParcelTest, RenderingByTable) {
    const struct {
        const char* what;
        std::vector<Value> values;
        std::string expected;
    } cases[] = {
        {"empty", {}, "Parcel(empty)"},
        {"every type", {token(u"demo.IEcho"), i32(7), s16(u"hi"), null(), binder(anObject())},
         "Parcel(token \"demo.IEcho\", i32 7 (0x00000007), s16 \"hi\", null, binder)"},
        {"negative numbers", {i32(-1), i32(INT_MIN)}, "Parcel(i32 -1 (0xffffffff), i32 -2147483648 (0x80000000))"},
        {"empty strings", {s16(u""), token(u"")}, "Parcel(s16 \"\", token \"\")"},
        {"escapes", {s16(u"\"\\\n\t\r")}, "Parcel(s16 \"\\\"\\\\\\n\\t\\r\")"},
        {"printable edges", {s16(u" ~")}, "Parcel(s16 \" ~\")"},
        {"control and non-ascii", {s16(u"\x01\x1F\x7F\x00E9\x20AC\xD83D\xDE00")},
         "Parcel(s16 \"\\u0001\\u001f\\u007f\\u00e9\\u20ac\\ud83d\\ude00\")"},
        {"nul unit", {token(std::u16string(u"a\0b", 3))}, "Parcel(token \"a\\u0000b\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Parcel parcel;
        for (const Value& v : c.values) ASSERT_EQ(write(parcel, v), OK);
        EXPECT_EQ(parcel.toString(), c.expected);
        BufferTextOutput out;
        parcel.print(out, 0);
        EXPECT_EQ(out.text(), c.expected);
    }
}

TEST(ParcelTest, RenderingShowsEverythingAndKeepsThePosition) {
    Parcel parcel;
    parcel.writeInt32(1);
    parcel.writeInt32(2);
    int32_t v;
    ASSERT_EQ(parcel.readInt32(&v), OK);
    // One int32 has been read, yet both are shown: rendering starts from the first value and
    // leaves the position at 5 for the next read.
    EXPECT_EQ(parcel.toString(), "Parcel(i32 1 (0x00000001), i32 2 (0x00000002))");
    EXPECT_EQ(parcel.dataPosition(), 5u);
    ASSERT_EQ(parcel.readInt32(&v), OK);
    EXPECT_EQ(v, 2);
}

TEST(ParcelTest, CopyAndFreeData) {
    const sp<IBinder> object = anObject();
    Parcel parcel;
    parcel.writeStrongBinder(object);
    parcel.writeInt32(8);
    Parcel copy(parcel);
    EXPECT_EQ(copy.data(), parcel.data());
    ASSERT_EQ(copy.objects().size(), 1u);
    EXPECT_EQ(copy.objects()[0].get(), object.get());
    // Emptying the original must not reach the copy, which still reads both values from its start
    // and yields the same object.
    parcel.freeData();
    EXPECT_EQ(parcel.dataSize(), 0u);
    EXPECT_EQ(parcel.valueCount(), 0u);
    EXPECT_TRUE(parcel.objects().empty());
    EXPECT_EQ(parcel.toString(), "Parcel(empty)");
    expectRead(copy, binder(object));
    expectRead(copy, i32(8));
}

}  // namespace
}  // namespace platform
