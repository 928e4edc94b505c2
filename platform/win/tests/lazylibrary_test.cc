// Libraries opened at first use: their functions found, and the first
// failure told in words.
#include "platform/win/lazylibrary.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(LazyLibrary, FindsFunctionsAndTellsTheFirstFailure) {
  LazyLibrary maths("libm.so.6");
  double (*cosine)(double) = nullptr;
  maths.bind(cosine, "cos");
  ASSERT_TRUE(maths.loaded()) << maths.failure();
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(maths.failure(), "");

  // A missing function: null, and named; the next one found still binds
  // and the first failure stays.
  double (*missing)(double) = cosine;
  maths.bind(missing, "lumora_no_such_function");
  EXPECT_EQ(missing, nullptr);
  maths.bind(missing, "lumora_nor_this");
  double (*sine)(double) = nullptr;
  maths.bind(sine, "sin");
  EXPECT_NE(sine, nullptr);
  EXPECT_FALSE(maths.loaded());
  EXPECT_EQ(maths.failure(), "No function lumora_no_such_function");

  // A missing library: every lookup null, the failure says which and why.
  LazyLibrary absent("liblumora-absent.so.9");
  double (*any)(double) = cosine;
  absent.bind(any, "cos");
  EXPECT_EQ(any, nullptr);
  EXPECT_FALSE(absent.loaded());
  EXPECT_EQ(absent.failure().rfind("Cannot load liblumora-absent.so.9: ", 0), 0u) << absent.failure();
}

}  // namespace
