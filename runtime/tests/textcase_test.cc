// Texts compared without regard to case.
#include "runtime/textcase.h"

#include <gtest/gtest.h>

namespace {

TEST(TextCase, EqualityByCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Mail", "mail", true},
      {"", "", true},
      {"STRASSE", "Straße", true},
      {"ΣΟΦΟΣ", "σοφος", true},
      {"Ärger", "ärger", true},
      {"mail", "mails", false},
      {"résumé", "resume", false},  // accents are not case
      {"a\xff", "A\xff", true},     // a stray byte folds like itself
  };
  for (const auto& c : cases)
    EXPECT_EQ(QOR::equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(TextCase, OrderIgnoresCase) {
  EXPECT_LT(QOR::compareIgnoringCase("apple", "Banana"), 0);
  EXPECT_GT(QOR::compareIgnoringCase("Cherry", "banana"), 0);
  EXPECT_EQ(QOR::compareIgnoringCase("Zoo", "zOO"), 0);
  // Embedded NUL bytes are part of the text, not its end.
  EXPECT_FALSE(QOR::equalsIgnoringCase(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
