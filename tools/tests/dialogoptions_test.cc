// The options of an HTML dialog as a table: text in, stored options out.
#include "tools/dialogoptions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* options;
  DialogOptions expected;
};

// The four switches as stored when nothing turns one on.
DialogOptions off(DialogOptions more = {}) {
  DialogOptions all{{"unadorned", 0}, {"resizable", 0}, {"center", 0}, {"scroll", 0}};
  for (const auto& [name, value] : more) all[name] = value;
  return all;
}

VARIANT text(const char* value) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = value;
  return v;
}

}  // namespace

TEST(DialogOptions, Table) {
  const Case cases[] = {
      // Nothing given: no frame to resize, no scroll bars, the template's size and place.
      {"", off()},
      {"center: yes; resizable: yes; dialogWidth: 400; dialogHeight: 100;",
       off({{"center", -1}, {"resizable", -1}, {"dialogWidth", 400}, {"dialogHeight", 100}})},
      {"center: yes; resizable: no; dialogWidth: 680; dialogHeight: 423",
       off({{"center", -1}, {"dialogWidth", 680}, {"dialogHeight", 423}})},
      // Spaces around names and values.
      {" dialogHeight : 300 ", off({{"dialogHeight", 300}})},
      // Only the words of a switch count.
      {"resizable: maybe", off()},
      {"resizable: 1; scroll: TRUE; unadorned: Yes",
       off({{"resizable", -1}, {"scroll", -1}, {"unadorned", -1}})},
      {"resizable: 0; scroll: false", off()},
      // The first item wins.
      {"dialogWidth: 400; dialogWidth: 500", off({{"dialogWidth", 400}})},
      // A width without a height is stored alone (the dialog leaves its size).
      {"dialogWidth: 400", off({{"dialogWidth", 400}})},
      // 400px does not convert: nothing is stored for it.
      {"dialogWidth: 400px; dialogHeight: 300", off({{"dialogHeight", 300}})},
      {"dialogLeft: 100; dialogTop: 0", off({{"dialogLeft", 100}, {"dialogTop", 0}})},
      {"CENTER: YES", off({{"center", -1}})},
      // An item is recognised only at the start or after ";".
      {"xcenter: yes", off()},
      {"a center: yes", off()},
      {"dialogWidth: ; dialogHeight: 200", off({{"dialogHeight", 200}})},
      {"dialogHeight: -5", off({{"dialogHeight", -5}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("options \"") + c.options + "\"");
    EXPECT_EQ(evaluateDialogOptions(text(c.options)), c.expected);
  }
}

// Page script may pass a text of any length: an item of 100 KB is read
// like any other, and so are the items after it.
TEST(DialogOptions, ALongTextIsReadWhole) {
  const std::string filler(100000, 'x');
  const std::string blanks(100000, ' ');
  const struct {
    std::string options;
    DialogOptions expected;
  } cases[] = {
      {"dialogWidth:" + filler, off()},
      {"center:" + filler + "; center: yes; dialogWidth: 300", off({{"center", -1}, {"dialogWidth", 300}})},
      {"dialogHeight:" + blanks + "250;scroll:" + blanks + "yes" + blanks,
       off({{"dialogHeight", 250}, {"scroll", -1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.substr(0, 20));
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = c.options;
    EXPECT_EQ(evaluateDialogOptions(v), c.expected);
  }
}

TEST(DialogOptions, ValuesThatAreNoTextAreReadAsScriptReadsThem) {
  VARIANT number;
  number.vt = VT_I4;
  number.lVal = 400;
  EXPECT_EQ(evaluateDialogOptions(number), off());
  VARIANT none;
  EXPECT_EQ(evaluateDialogOptions(none), off());
  VARIANT null;
  null.vt = VT_NULL;
  EXPECT_EQ(evaluateDialogOptions(null), off());
  // An object without a default value: no options at all.
  VARIANT object;
  object.vt = VT_DISPATCH;
  object.pdispVal = nullptr;
  EXPECT_EQ(evaluateDialogOptions(object), off());
}
