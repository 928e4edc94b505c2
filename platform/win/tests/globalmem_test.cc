// Global memory blocks: locks, sizes, zeroing and handles that name no block.
#include "platform/win/globalmem.h"
#include "platform/win/kernel.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(GlobalMemory, AMoveableBlockCountsItsLocks) {
  HGLOBAL block = GlobalAlloc(GHND, 100);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(GlobalSize(block), 100u);
  auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
  ASSERT_NE(bytes, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], 0) << i;
  std::memcpy(bytes, "text", 5);
  EXPECT_EQ(GlobalLock(block), bytes);  // the second lock, same address
  EXPECT_TRUE(GlobalUnlock(block));
  // A FALSE from GlobalUnlock has two meanings, told apart by the last error alone, so an
  // unrelated error goes in first. Two locks are held here: the unlock above went from 2 to 1 and
  // gave TRUE, the next goes from 1 to 0 and must write ERROR_SUCCESS, and the one after finds no
  // lock.
  SetLastError(ERROR_INVALID_DATA);
  EXPECT_FALSE(GlobalUnlock(block));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_FALSE(GlobalUnlock(block));
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  EXPECT_STREQ(static_cast<char*>(GlobalLock(block)), "text");
  GlobalUnlock(block);
  EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST(GlobalMemory, AFixedBlockAndAnEmptyOne) {
  HGLOBAL fixed = GlobalAlloc(GPTR, 8);
  ASSERT_NE(fixed, nullptr);
  void* first = GlobalLock(fixed);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GlobalLock(fixed), first);
  EXPECT_FALSE(GlobalUnlock(fixed));  // a fixed block counts no locks
  EXPECT_EQ(GetLastError(), ERROR_NOT_LOCKED);
  // Zero bytes still make a real block: it has its own handle, can be locked and has to be freed.
  HGLOBAL empty = GlobalAlloc(GMEM_MOVEABLE, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(empty, fixed);
  EXPECT_EQ(GlobalSize(empty), 0u);
  EXPECT_NE(GlobalLock(empty), nullptr);
  EXPECT_EQ(GlobalFree(empty), nullptr);
  EXPECT_EQ(GlobalFree(fixed), nullptr);
}

TEST(GlobalMemory, HandlesThatNameNoBlockAreRefused) {
  HGLOBAL freed = GlobalAlloc(GMEM_MOVEABLE, 4);
  ASSERT_EQ(GlobalFree(freed), nullptr);
  int local = 0;
  for (HGLOBAL h : {freed, static_cast<HGLOBAL>(&local), static_cast<HGLOBAL>(nullptr)}) {
    SetLastError(0);
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(GlobalSize(h), 0u);
    // On failure GlobalFree gives back the handle it was passed. For null that equals the result
    // of a success, so only the last error shows the refusal.
    EXPECT_EQ(GlobalFree(h), h);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, size_t(-1) / 2), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}
