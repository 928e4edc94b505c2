// The scalable font families of the desktop.
#include "platform/ui/fontfamilies.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <algorithm>

TEST(FontFamilies, TheOutlineFamiliesSortedOnceEach) {
  const std::vector<std::string> families = GetScalableFontFamilies();
  ASSERT_FALSE(families.empty());
  EXPECT_TRUE(std::is_sorted(families.begin(), families.end()));
  EXPECT_EQ(std::adjacent_find(families.begin(), families.end()), families.end());
  // Every family offered has an outline font behind it.
  for (const std::string& family : families) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
    EXPECT_TRUE(fonts && fonts->nfont > 0) << family;
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
  }
  // The system's installed outline families are there.
  EXPECT_NE(std::find(families.begin(), families.end(), "DejaVu Sans"), families.end());
}
