/*
 * Checks that copies, moves and casts of a CountedPtr share one count and that the object is
 * destroyed once, when its last owner goes. The test objects report their end by adding to an int
 * of the test, which must outlive them.
 */
#include <gtest/gtest.h>

#include "core/CountedPtr.h"

using Varno::Core::CountedPtr;
using Varno::Core::makeCounted;

namespace {

struct Base {
    explicit Base(int* destroyed) : destroyed_(destroyed) {}
    virtual ~Base() { ++*destroyed_; }
    int* destroyed_;
};

struct Derived : Base {
    using Base::Base;
};

// A sibling of Derived, needed for a downcast that has to fail.
struct Other : Base {
    using Base::Base;
};

TEST(CountedPtr, CountsCopiesAndDestroysOnceThroughTheBase) {
    int destroyed = 0;
    {
        CountedPtr<Base> a(new Derived(&destroyed));
        EXPECT_EQ(a.useCount(), 1);
        CountedPtr<Base> b = a;
        EXPECT_EQ(a.useCount(), 2);
        {
            CountedPtr<Base> c(b);
            EXPECT_EQ(a.useCount(), 3);
        }
        EXPECT_EQ(a.useCount(), 2);
        b.reset();
        EXPECT_TRUE(b.isNull());
        EXPECT_EQ(a.useCount(), 1);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(CountedPtr, MoveAndAssignmentKeepOneOwnerCount) {
    int destroyed = 0;
    CountedPtr<Base> a = makeCounted<Derived>(&destroyed);
    CountedPtr<Base> moved(std::move(a));
    // Looks at the moved-from pointer on purpose: a move leaves it null and does not raise the
    // count.
    EXPECT_TRUE(a.isNull());
    EXPECT_EQ(moved.useCount(), 1);

    CountedPtr<Base> other = makeCounted<Other>(&destroyed);
    // `other` was the only owner of the Other, so the assignment destroys it and makes `other` the
    // second owner of the Derived.
    other = moved;  // the Other goes
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(moved.useCount(), 2);
    other = other;  // self-assignment keeps it
    EXPECT_EQ(moved.useCount(), 2);
    moved = nullptr;
    other = nullptr;
    // The two null assignments release both owners of the Derived, whose end is the second one
    // counted.
    EXPECT_EQ(destroyed, 2);
}

TEST(CountedPtr, ConvertsUpAndCastsDownSharingTheCount) {
    int destroyed = 0;
    CountedPtr<Derived> derived = makeCounted<Derived>(&destroyed);
    CountedPtr<Base> base = derived;
    EXPECT_EQ(derived.useCount(), 2);
    CountedPtr<Derived> back = CountedPtr<Derived>::dynamicCast(base);
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(back.get(), derived.get());
    EXPECT_EQ(derived.useCount(), 3);
    // The object is a Derived, so the cast gives null and takes no share: the count stays 3, for
    // `derived`, `base` and `back`.
    CountedPtr<Other> wrong = CountedPtr<Other>::dynamicCast(base);
    EXPECT_TRUE(wrong.isNull());
    EXPECT_EQ(wrong.useCount(), 0);
    EXPECT_EQ(derived.useCount(), 3);
    EXPECT_EQ(base.get(), back.get());
}

TEST(CountedPtr, NullPointersHaveNoCount) {
    CountedPtr<Base> empty;
    CountedPtr<Base> fromNull(static_cast<Base*>(nullptr));
    EXPECT_EQ(empty.useCount(), 0);
    // A null raw pointer is treated like no pointer at all, and copying it does not start a count
    // either.
    EXPECT_EQ(fromNull.useCount(), 0);
    EXPECT_TRUE(empty == nullptr);
    EXPECT_FALSE(static_cast<bool>(fromNull));
    CountedPtr<Base> copy = fromNull;
    EXPECT_EQ(copy.useCount(), 0);
}

}  // namespace
