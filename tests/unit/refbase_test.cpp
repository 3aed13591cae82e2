/*
 * Checks the counting of sp references to RefBase objects by what shows from outside: strongCount
 * while an object lives, and a counter that its destructor raises. Tests keep that counter in a
 * local int declared before the references that use it, so it outlives the objects pointing to it,
 * and look at it after references are copied, moved, cleared or replaced.
 */
#include "platform/base/RefBase.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform {
namespace {

// Counts its destructions, so a double free or a leak shows as a wrong number.
class Counted : public RefBase {
public:
    explicit Counted(int* destroyed) : mDestroyed(destroyed) {}
    ~Counted() override { ++*mDestroyed; }

private:
    int* mDestroyed;
};

class Derived : public Counted {
public:
    using Counted::Counted;
};

TEST(RefBaseTest, LastReleaseFreesExactlyOnce) {
    int destroyed = 0;
    {
        sp<Counted> first = make<Counted>(&destroyed);
        EXPECT_EQ(first->strongCount(), 1);
        {
            sp<Counted> second(first);
            EXPECT_EQ(first->strongCount(), 2);
            sp<Counted> third;
            third = second;
            EXPECT_EQ(first->strongCount(), 3);
        }
        EXPECT_EQ(first->strongCount(), 1);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(RefBaseTest, MoveHandsOverWithoutCounting) {
    int destroyed = 0;
    sp<Counted> source = make<Counted>(&destroyed);
    // A raw pointer adds no count; it is kept because source is null after the move.
    Counted* object = source.get();
    sp<Counted> target(std::move(source));
    EXPECT_EQ(source, nullptr);  // NOLINT: a moved-from reference is null by contract
    EXPECT_EQ(target.get(), object);
    EXPECT_EQ(object->strongCount(), 1);
    sp<Counted> assigned;
    assigned = std::move(target);
    EXPECT_EQ(target, nullptr);  // NOLINT
    EXPECT_EQ(object->strongCount(), 1);
    assigned.clear();
    EXPECT_EQ(destroyed, 1);
}

TEST(RefBaseTest, NullReferences) {
    sp<Counted> byDefault;
    sp<Counted> fromNull(nullptr);
    EXPECT_EQ(byDefault, nullptr);
    EXPECT_EQ(nullptr, fromNull);
    EXPECT_FALSE(byDefault);
    EXPECT_EQ(byDefault.get(), nullptr);
    sp<Counted> copyOfNull(byDefault);
    EXPECT_EQ(copyOfNull, nullptr);
    byDefault.clear();  // clearing a null reference is harmless

    int destroyed = 0;
    sp<Counted> held = make<Counted>(&destroyed);
    EXPECT_NE(held, nullptr);
    EXPECT_TRUE(held);
    held = nullptr;
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(held, nullptr);
}

TEST(RefBaseTest, AssignmentToSelfKeepsTheObject) {
    int destroyed = 0;
    sp<Counted> only = make<Counted>(&destroyed);
    sp<Counted>& alias = only;  // the alias hides the self-assignment from the compiler
    // With a count of 1, an assignment that released the old object before taking the new one
    // would free the very object it is about to hold.
    only = alias;
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(only->strongCount(), 1);
    // Source and target are one reference here, so a move that takes the pointer and then nulls
    // the source would leave it empty.
    only = std::move(alias);
    EXPECT_EQ(destroyed, 0);
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only->strongCount(), 1);
    only.clear();
    EXPECT_EQ(destroyed, 1);
}

TEST(RefBaseTest, AssigningAnotherObjectReleasesTheOld) {
    int destroyedA = 0, destroyedB = 0;
    sp<Counted> a = make<Counted>(&destroyedA);
    sp<Counted> b = make<Counted>(&destroyedB);
    sp<Counted> holder = a;
    // Leaves holder as the sole owner of the first object.
    a.clear();
    holder = b;  // a's last reference goes here
    EXPECT_EQ(destroyedA, 1);
    EXPECT_EQ(destroyedB, 0);
    EXPECT_EQ(b->strongCount(), 2);
    EXPECT_EQ(holder, b);
    EXPECT_NE(holder, sp<Counted>());
}

TEST(RefBaseTest, ConvertingConstructionCountsOnce) {
    int destroyed = 0;
    sp<Derived> derived = make<Derived>(&destroyed);
    sp<Counted> base(derived);
    EXPECT_EQ(derived->strongCount(), 2);
    EXPECT_EQ(base.get(), derived.get());
    sp<Counted> moved(std::move(derived));
    EXPECT_EQ(derived, nullptr);  // NOLINT
    // The two are base and moved: the converting move passed on derived's count instead of adding
    // one.
    EXPECT_EQ(moved->strongCount(), 2);
    sp<Counted> fromTemporary = make<Derived>(&destroyed);
    EXPECT_EQ(fromTemporary->strongCount(), 1);
    fromTemporary.clear();
    // Both objects share one counter, so it reads 1 here and 2 once base and moved have let go of
    // the other.
    EXPECT_EQ(destroyed, 1);
    base.clear();
    moved.clear();
    EXPECT_EQ(destroyed, 2);
}

TEST(RefBaseTest, ComparesAcrossRelatedTypesWithoutCounting) {
    int destroyed = 0;
    const sp<Derived> derived = make<Derived>(&destroyed);
    const sp<Counted> same = derived;
    const sp<Counted> other = make<Counted>(&destroyed);
    const sp<Derived> none;
    // Mixed pairs have to compile in either order without an explicit conversion.
    EXPECT_TRUE(same == derived);
    EXPECT_TRUE(derived == same);
    EXPECT_FALSE(other == derived);
    EXPECT_TRUE(derived != other);
    EXPECT_FALSE(none == derived);
    EXPECT_TRUE(none == sp<Counted>());
    EXPECT_EQ(derived->strongCount(), 2);
}

TEST(RefBaseTest, ConcurrentCopiesLeaveTheCountRight) {
    int destroyed = 0;
    sp<Counted> shared = make<Counted>(&destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The reference is captured by reference, so the threads themselves hold no count.
        // Together they make 8 * 20000 * 2 = 320000 copies and drop as many; a count that is not
        // atomic could lose updates, and then end off 1 or free the object early.
        threads.emplace_back([&shared] {
            for (int i = 0; i < 20000; ++i) {
                sp<Counted> copy(shared);
                sp<Counted> another = copy;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Must come after the joins: a copy still alive in a thread would add to the count.
    EXPECT_EQ(shared->strongCount(), 1);
    EXPECT_EQ(destroyed, 0);
    shared.clear();
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace platform
