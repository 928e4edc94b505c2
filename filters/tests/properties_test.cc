// The named-property table.
#include "filters/properties.h"

#include <gtest/gtest.h>

namespace {

using qorfilters::CNamedProperties;
using qorfilters::CNamedPropertyNotFoundException;

// Each row gives one spelling to the static lookup. Three spellings of "title" all yield id 11,
// while "contents" and "Content" are two names for one property, id 19 of the storage set.
TEST(NamedPropertiesTest, NamesResolveWithoutCaseToTheirSetAndId) {
  struct Row {
    const char* name;
    GUID set;
    PROPID id;
  } rows[] = {
      {"Title", qorfilters::kLumoraPropertySet, 11},
      {"TITLE", qorfilters::kLumoraPropertySet, 11},
      {"title", qorfilters::kLumoraPropertySet, 11},
      {"contents", PSGUID_STORAGE, 19},
      {"Content", PSGUID_STORAGE, 19},
      {"attachment-info", qorfilters::kLumoraPropertySet, 10},
      {"Num-Attachments", qorfilters::kLumoraPropertySet, 9},
      {"message-size", qorfilters::kLumoraPropertySet, 13},
      {"summary", qorfilters::kLumoraPropertySet, 6},
      {"FROM", qorfilters::kLumoraPropertySet, 12},
  };
  for (const Row& r : rows) {
    FULLPROPSPEC spec = CNamedProperties::lookup(r.name);
    EXPECT_EQ(spec.guidPropSet, r.set) << r.name;
    // The kind is checked before the id because propid shares a union with the name pointer and
    // means something only for PRSPEC_PROPID.
    EXPECT_EQ(spec.psProperty.ulKind, PRSPEC_PROPID) << r.name;
    EXPECT_EQ(spec.psProperty.propid, r.id) << r.name;
  }
}

TEST(NamedPropertiesTest, AnUnknownNameThrowsWithItsLowerCasedName) {
  try {
    CNamedProperties::lookup("Keywords");
    FAIL() << "no exception";
  } catch (const CNamedPropertyNotFoundException& e) {
    // The exception carries the name as it was searched for, in lower case, not as the caller
    // spelled it.
    EXPECT_EQ(e.name(), "keywords");
    EXPECT_STREQ(e.what(), "CNamedPropertyNotFoundException: 'keywords' not found");
    // A copy must give the same message text; the comparison is by content, not by pointer.
    CNamedPropertyNotFoundException copy = e;
    EXPECT_STREQ(copy.what(), e.what());
  }
}

}  // namespace
