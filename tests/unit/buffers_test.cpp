// The room kept for large frames and parcels (SpareBuffers), and a channel's input (InputBuffer).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/SpareBuffers.h"
#include "platform/unix/InputBuffer.h"

namespace platform {
namespace {

using spare::KEPT_COUNT;
using spare::KEPT_MAX;
using spare::KEPT_MIN;

std::string withRoom(size_t bytes, char fill = 'x') {
    std::string s;
    s.reserve(bytes);
    s.assign(bytes / 2, fill);
    return s;
}

class SpareBuffersTest : public ::testing::Test {
protected:
    void SetUp() override { spare::dropKept(); }
    void TearDown() override { spare::dropKept(); }
};

TEST_F(SpareBuffersTest, OnlyRoomBetweenTheBoundsIsKeptAndTheRestIsLeftAsItWas) {
    const struct {
        size_t room;
        bool kept;
    } cases[] = {
        {KEPT_MIN - 1, false}, {KEPT_MIN, true}, {KEPT_MAX, true}, {KEPT_MAX + 1, false}, {4 * KEPT_MAX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("room " + std::to_string(c.room));
        spare::dropKept();
        std::string buffer = withRoom(c.room);
        const size_t room = buffer.capacity();
        const std::string before = buffer;
        EXPECT_EQ(spare::keep(buffer), c.kept);
        if (c.kept) {
            EXPECT_TRUE(buffer.empty());
            EXPECT_EQ(spare::keptCount(), 1u);
            EXPECT_EQ(spare::keptBytes(), room);
        } else {
            EXPECT_EQ(buffer, before);
            EXPECT_EQ(buffer.capacity(), room);
            EXPECT_EQ(spare::keptCount(), 0u);
        }
    }
}

TEST_F(SpareBuffersTest, AtMostTheCountIsKeptAndTheSmallestMakesWayForALargerOne) {
    for (size_t i = 0; i < KEPT_COUNT; ++i) {
        std::string buffer = withRoom(KEPT_MIN + i * 4096);
        ASSERT_TRUE(spare::keep(buffer));
    }
    const size_t full = spare::keptBytes();
    // No larger than the smallest kept: refused, and it stays with its owner.
    std::string same = withRoom(KEPT_MIN);
    EXPECT_FALSE(spare::keep(same));
    EXPECT_GE(same.capacity(), KEPT_MIN);
    // Larger: kept in the smallest one's place.
    std::string larger = withRoom(KEPT_MAX);
    const size_t room = larger.capacity();
    EXPECT_TRUE(spare::keep(larger));
    EXPECT_EQ(spare::keptCount(), KEPT_COUNT);
    EXPECT_GT(spare::keptBytes(), full);
    EXPECT_LE(spare::keptBytes(), KEPT_COUNT * KEPT_MAX);
    EXPECT_EQ(spare::take(KEPT_MIN).capacity(), KEPT_MIN + 4096);  // the smallest went
    EXPECT_EQ(spare::take(room).capacity(), room);
}

TEST_F(SpareBuffersTest, TakeGivesTheBestFitOfAtMostTwiceWhatIsAsked) {
    std::string small = withRoom(KEPT_MIN), big = withRoom(KEPT_MAX);
    const size_t smallRoom = small.capacity(), bigRoom = big.capacity();
    ASSERT_TRUE(spare::keep(small));
    ASSERT_TRUE(spare::keep(big));
    EXPECT_LT(spare::take(bigRoom + 1).capacity(), KEPT_MIN);      // none large enough
    EXPECT_LT(spare::take(bigRoom / 2 - 1).capacity(), KEPT_MIN);  // the big one is too big for it
    EXPECT_EQ(spare::take(smallRoom / 2).capacity(), smallRoom);
    EXPECT_EQ(spare::take(bigRoom / 2).capacity(), bigRoom);
    EXPECT_EQ(spare::keptCount(), 0u);
}

TEST_F(SpareBuffersTest, ReserveKeepsWhatTheBufferHeldAndAParcelGivesItsRoomBack) {
    std::string kept = withRoom(KEPT_MAX, 'k');
    const size_t room = kept.capacity();
    ASSERT_TRUE(spare::keep(kept));
    std::string buffer = "what it held";
    spare::reserve(buffer, room - 10);
    EXPECT_EQ(buffer, "what it held");
    EXPECT_EQ(buffer.capacity(), room);
    EXPECT_EQ(spare::keptCount(), 0u);
    ASSERT_TRUE(spare::keep(buffer));

    {
        Parcel parcel;
        parcel.writeString16(String16(std::u16string(KEPT_MAX / 2 - 16, u'p')));
        EXPECT_EQ(parcel.data().capacity(), room);  // the kept room, not a fresh one
        EXPECT_EQ(parcel.dataSize(), 5 + 2 * (KEPT_MAX / 2 - 16));
    }
    EXPECT_EQ(spare::keptCount(), 1u);
    // Freed explicitly, a large parcel gives its room back too, and reads as empty.
    Parcel again;
    again.writeString16(String16(std::u16string(KEPT_MAX / 2 - 16, u'q')));
    EXPECT_EQ(spare::keptCount(), 0u);
    again.freeData();
    EXPECT_EQ(spare::keptCount(), 1u);
    EXPECT_EQ(again.dataSize(), 0u);
    EXPECT_EQ(again.toString(), "Parcel(empty)");
}

TEST_F(SpareBuffersTest, InputKeepsWhatItHoldsAsItMakesRoomAndGivesALargeBlockBack) {
    InputBuffer in;
    in.append("abcdef", 6);
    in.consume(2);
    // Room for a large frame's rest: what it held comes along.
    char* at = in.room(KEPT_MAX - 100);
    ASSERT_GE(in.roomLeft(), KEPT_MAX - 100);
    std::memset(at, 'z', KEPT_MAX - 100);
    in.added(KEPT_MAX - 100);
    ASSERT_EQ(in.size(), 4 + KEPT_MAX - 100);
    EXPECT_EQ(std::string(in.data(), 4), "cdef");
    EXPECT_EQ(in.data()[in.size() - 1], 'z');
    // Taken but for a few bytes: more room moves them up to the front of the same block.
    in.consume(in.size() - 3);
    const size_t block = in.capacity();
    in.room(block - 3);
    EXPECT_EQ(in.capacity(), block);
    EXPECT_EQ(std::string(in.data(), 3), "zzz");
    // Small frames behind it use the same block.
    in.append("123", 3);
    EXPECT_EQ(std::string(in.data(), in.size()), "zzz123");
    EXPECT_EQ(in.capacity(), block);
    in.consume(6);
    EXPECT_TRUE(in.empty());
    in.release();
    EXPECT_EQ(in.capacity(), 0u);
    EXPECT_EQ(spare::keptCount(), 1u);
    // The next large frame, in another input, is read into that block.
    InputBuffer next;
    next.room(KEPT_MAX - 200);
    EXPECT_EQ(next.capacity(), block);
    EXPECT_EQ(spare::keptCount(), 0u);
}

// A peer that announces the largest frame and sends a little of it has us hold little more than
// it sent, room growing with what comes; with room kept from an earlier frame, the rest is read
// into that at once.
TEST_F(SpareBuffersTest, AFrameAnnouncedLargeGetsRoomAsItComesUnlessKeptRoomTakesItAll) {
    const size_t frame = KEPT_MAX - 100;
    const size_t least = 4096;
    InputBuffer in;
    in.append("head", 4);
    while (in.size() < frame) {
        in.roomToward(frame - in.size(), least);
        ASSERT_GT(in.roomLeft(), 0u);
        EXPECT_LE(in.capacity(), std::max(2 * in.size(), in.size() + least));
        const size_t count = std::min(in.roomLeft(), frame - in.size());
        std::memset(in.room(count), 'f', count);
        in.added(count);
    }
    EXPECT_EQ(std::string(in.data(), 4), "head");
    in.consume(in.size());
    in.release();

    spare::dropKept();  // the blocks it grew out of
    std::string kept = withRoom(KEPT_MAX);
    ASSERT_TRUE(spare::keep(kept));
    // Kept room more than a page past a smaller frame's end is not taken for it: a frame being
    // assembled holds about its own length.
    InputBuffer smaller;
    smaller.append("head", 4);
    smaller.roomToward(KEPT_MAX / 4, least);
    EXPECT_LE(smaller.capacity(), 4 + least);
    EXPECT_EQ(spare::keptCount(), 1u);
    InputBuffer next;
    next.append("head", 4);
    next.roomToward(frame - 4, least);
    EXPECT_GE(next.roomLeft(), frame - 4);
    EXPECT_LE(next.capacity(), KEPT_MAX);
    EXPECT_EQ(std::string(next.data(), 4), "head");
    EXPECT_EQ(spare::keptCount(), 0u);
}

// Fitted, an input holds its bytes in a block of just their size and gives its block to the
// kept room; held so from then on, it grows by what each append brings until it is empty, and
// then grows as ever. Fitted only for now, it grows as ever when more comes.
TEST_F(SpareBuffersTest, AFittedInputHoldsJustItsBytesAndGrowsByWhatComes) {
    InputBuffer in;
    char* at = in.room(KEPT_MAX / 2);
    std::memset(at, 'a', 100000);
    in.added(100000);
    in.consume(1000);
    ASSERT_GE(in.held(), KEPT_MAX / 2);
    in.fitExactly();
    EXPECT_EQ(in.held(), 99000u);
    EXPECT_EQ(in.size(), 99000u);
    EXPECT_EQ(std::string(in.data(), in.size()), std::string(99000, 'a'));
    EXPECT_EQ(spare::keptCount(), 1u) << "the block it left is kept for a later large frame";
    EXPECT_TRUE(in.exact());
    for (int i = 0; i < 3; ++i) {
        in.append("0123456789", 10);
        EXPECT_EQ(in.held(), in.size());
    }
    EXPECT_EQ(std::string(in.data() + 99000, 10), "0123456789");
    EXPECT_EQ(in.size(), 99030u);
    in.consume(in.size());
    EXPECT_FALSE(in.exact());
    in.append(std::string(200000, 'e').data(), 200000);
    in.append("f", 1);
    EXPECT_GT(in.held(), in.size()) << "an input not fitted grows ahead of what comes";

    InputBuffer once;
    once.append(std::string(70000, 'b').data(), 70000);
    once.append("c", 1);
    ASSERT_GT(once.held(), 70001u);
    once.fitExactly(false);
    EXPECT_EQ(once.held(), 70001u);
    EXPECT_FALSE(once.exact());
    once.append("d", 1);
    EXPECT_GT(once.held(), once.size());
    EXPECT_EQ(std::string(once.data() + 69999, 3), "bcd");
}

}  // namespace
}  // namespace platform
