/*
 * Checks that the pointer list keeps insertion order, accepts null entries and frees its records
 * only through deleteAll. Each Counted raises a shared counter when built and lowers it when
 * destroyed, so the tests see exactly when records die.
 */
#include "visualview/toolkit/ptrarray.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Counted {
  explicit Counted(int* live) : live(live) { ++*live; }
  ~Counted() { --*live; }
  int* live;
};

TEST(PtrArray, KeepsOrderAndDeletesOnlyWhenAsked) {
  int live = 0;
  CPtrArray<Counted> list;
  EXPECT_EQ(list.count(), 0);
  list.deleteAll();
  EXPECT_EQ(list.count(), 0);
  auto* a = new Counted(&live);
  auto* b = new Counted(&live);
  list.add(a);
  list.add(nullptr);
  list.add(b);
  EXPECT_EQ(list.count(), 3);
  EXPECT_EQ(list.at(0), a);
  EXPECT_EQ(list.at(1), nullptr);
  EXPECT_EQ(list.at(2), b);
  EXPECT_EQ(live, 2);
  list.deleteAll();
  EXPECT_EQ(live, 0);
  EXPECT_EQ(list.count(), 0);
}

TEST(PtrArray, DestroyingTheListLeavesTheRecords) {
  int live = 0;
  Counted* kept = new Counted(&live);
  {
    CPtrArray<Counted> list;
    list.add(kept);
  }
  // The list went out of scope at the brace above, so a count of 1 shows that its destructor left
  // the record alone.
  EXPECT_EQ(live, 1);
  delete kept;
}

}  // namespace
