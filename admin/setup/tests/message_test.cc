// The administration program's message texts: inserts replaced as a
// message format does, and a string-table id, which finds no table.
#include "admin/setup/adminprogram.h"

#include "platform/ui/dialog.h"

#include <gtest/gtest.h>

namespace {

// Two digits are read as one insert number, so "%10" takes the tenth argument and not the first
// followed by a 0. Inserted text is not scanned again: with "%2" and "b", "%1 may hold %2 itself"
// gives "%2 may hold b itself". An insert without an argument stays as written.
TEST(FormattedMessage, InsertsAreReplacedByTheArguments) {
  const struct {
    const char* text;
    std::vector<std::string> arguments;
    const char* shown;
  } cases[] = {
      {"Catalog %1 could not be opened: %2", {"Local", "access denied"}, "Catalog Local could not be opened: access denied"},
      {"%2 before %1, %1 again", {"a", "b"}, "b before a, a again"},
      {"%1!s! and %2!d! items", {"Mail", "12"}, "Mail and 12 items"},
      {"100%% done%nnext line", {}, "100% done\nnext line"},
      {"cut here%0 never shown", {"x"}, "cut here"},
      {"%10 and %1", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten and 1"},
      {"missing %3 stays", {"a"}, "missing %3 stays"},
      {"%1 may hold %2 itself", {"%2", "b"}, "%2 may hold b itself"},
      {"trailing %", {}, "trailing %"},
      {"", {"unused"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(adminprogram::formatInserts(c.text, c.arguments), c.shown) << c.text;
}

// MAKEINTRESOURCEW packs 101 into the pointer itself, so it must be told from text before it is
// read. Both this and null answer 0.
TEST(FormattedMessage, AStringTableIdShowsNothing) {
  EXPECT_EQ(adminprogram::showFormattedMessage(MB_OK, nullptr, MAKEINTRESOURCEW(101), {"a"}), 0);
  EXPECT_EQ(adminprogram::showFormattedMessage(MB_OK, nullptr, nullptr, {}), 0);
}

}  // namespace
