// Two descriptions naming a class and an interface alike (other
// identifiers) in one program: the one described for another server keeps
// its names in its library's namespace.
#include "platform/com/tests/comtest.h"
#include "platform/com/tests/comtest_foreign.h"

#include <gtest/gtest.h>

namespace {

// Both headers are included together, so this file compiling at all shows that the two sets of
// names do not collide. The checks then show that the identifiers differ.
TEST(ComForeignTest, AForeignClassAndItsInterfaceLiveInTheirLibrarysNamespace) {
  EXPECT_NE(ComForeignLib::CLSID_Calculator, CLSID_Calculator);
  EXPECT_NE(ComForeignLib::IID_ICalculator, IID_ICalculator);
  EXPECT_EQ(uuidof<ComForeignLib::ICalculator>(), ComForeignLib::IID_ICalculator);
  EXPECT_EQ(uuidof<ICalculator>(), IID_ICalculator);

  const com::InterfaceInfo* foreign = com::findInterfaceInfo(ComForeignLib::IID_ICalculator);
  ASSERT_TRUE(foreign);
  EXPECT_STREQ(foreign->name, "ICalculator");
  // Both descriptions carry the name "ICalculator", so the search must go by IID. The member count
  // tells that the foreign one was found.
  EXPECT_EQ(foreign->memberCount, 1);
  const com::InterfaceInfo* own = com::findInterfaceInfo(IID_ICalculator);
  ASSERT_TRUE(own);
  EXPECT_NE(own, foreign);

  const com::CoClassInfo* foreignClass = com::findCoClassInfo(ComForeignLib::CLSID_Calculator);
  ASSERT_TRUE(foreignClass);
  // Compares addresses: each class must point to the description of its own library.
  EXPECT_EQ(foreignClass->typeLib, &TypeLib_ComForeignLib);
  EXPECT_EQ(foreignClass->progId, nullptr);
  const com::CoClassInfo* ownClass = com::findCoClassInfo(CLSID_Calculator);
  ASSERT_TRUE(ownClass);
  EXPECT_EQ(ownClass->typeLib, &TypeLib_ComTestLib);
}

TEST(ComForeignTest, TheLibrarysOtherNamesStayGlobal) {
  // Only names that clash move into the namespace. IPlainThing and CLSID_PlainThing are reached
  // without a qualifier, though they belong to the same library.
  EXPECT_EQ(uuidof<IPlainThing>(), IID_IPlainThing);
  const com::CoClassInfo* plain = com::findCoClassInfo(CLSID_PlainThing);
  ASSERT_TRUE(plain);
  EXPECT_STREQ(plain->progId, "ComForeign.PlainThing.1");
  EXPECT_EQ(TypeLib_ComForeignLib.classCount, 2u);
  EXPECT_EQ(TypeLib_ComForeignLib.interfaceCount, 2u);
}

}  // namespace
