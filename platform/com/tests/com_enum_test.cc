// Enumerators: IEnumVARIANT over a list, a collection's _NewEnum in this
// process and from a server program, and the enumerator's wire form.
#include "platform/com/enumvariant.h"
#include "platform/com/tests/calculator.h"
#include "platform/com/wire.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "com_test_support.h"

namespace {

using CCalculator = CCalculatorT<&CLSID_Calculator>;

// Each item's value equals its index, so a position in the enumerator can be read off the value it
// returns, and expected results can be written as ranges.
std::vector<VARIANT> numbers(LONG count) {
  std::vector<VARIANT> items;
  for (LONG n = 0; n < count; ++n) items.push_back(com::detail::toVariant<VT_I4>(n));
  return items;
}

// Next(celt) once: what came (as numbers) and the result.
std::pair<HRESULT, std::vector<LONG>> next(IEnumVARIANT* enumerator, ULONG celt) {
  std::vector<VARIANT> slots(celt);
  // The odd start value exposes a Next that leaves the count unwritten: the check below fails as
  // 12345 exceeds celt. The loop is bounded by celt as well, so a wrong count cannot read past the
  // slots.
  ULONG fetched = 12345;
  HRESULT hr = enumerator->Next(celt, slots.data(), &fetched);
  std::vector<LONG> got;
  for (ULONG i = 0; i < fetched && i < celt; ++i) got.push_back(slots[i].lVal);
  EXPECT_LE(fetched, celt);
  return {hr, got};
}

// The upper bound is excluded: range(10, 310) holds the 300 numbers 10 to 309.
std::vector<LONG> range(LONG from, LONG to) {
  std::vector<LONG> out;
  for (LONG n = from; n < to; ++n) out.push_back(n);
  return out;
}

// The same walk, whether the enumerator is here or in another program:
// after `prefix` other items it holds the numbers 0 to 599.
void walkSixHundred(IEnumVARIANT* e, ULONG prefix) {
  using Result = std::pair<HRESULT, std::vector<LONG>>;
  // Puts the enumerator on the number 0, whatever was read before. A failed ASSERT inside the
  // lambda leaves only the lambda, so the walk goes on and reports its own mismatches.
  auto restart = [&] {
    ASSERT_EQ(e->Reset(), S_OK);
    ASSERT_EQ(e->Skip(prefix), S_OK);
  };
  restart();
  // Asking for nothing succeeds and does not move. The position then goes 0, 2 after reading two,
  // and 10 after skipping eight, which is where the long read begins.
  EXPECT_EQ(next(e, 0), Result(S_OK, {}));
  EXPECT_EQ(next(e, 2), Result(S_OK, range(0, 2)));
  EXPECT_EQ(e->Skip(8), S_OK);
  // More than one batch of the wire in one call.
  EXPECT_EQ(next(e, 300), Result(S_OK, range(10, 310)));

  CComPtr<IEnumVARIANT> clone;
  ASSERT_EQ(e->Clone(&clone.p), S_OK);
  ASSERT_TRUE(clone);
  // The clone starts where the original was and goes on by itself.
  EXPECT_EQ(next(clone, 1), Result(S_OK, {310}));
  // The original also returns 310, so reading from the clone did not move it.
  EXPECT_EQ(next(e, 1), Result(S_OK, {310}));

  // Past the end: what is left, and S_FALSE.
  EXPECT_EQ(next(e, 1000), Result(S_FALSE, range(311, 600)));
  EXPECT_EQ(next(e, 1), Result(S_FALSE, {}));
  EXPECT_EQ(e->Skip(1), S_FALSE);
  restart();
  // Skipping 599 of the 600 items leaves exactly one. Skip(2) then runs out and reports S_FALSE,
  // just as a short Next does.
  EXPECT_EQ(e->Skip(599), S_OK);
  EXPECT_EQ(e->Skip(2), S_FALSE);
  restart();
  EXPECT_EQ(next(e, 1), Result(S_OK, {0}));
  // The clone had read 310 before, and now continues with 311 and 312 although the original has
  // since reached its end and been reset twice.
  EXPECT_EQ(next(clone, 2), Result(S_OK, range(311, 313)));

  // Null slots for items are refused; a null count is allowed.
  EXPECT_EQ(e->Next(1, nullptr, nullptr), E_POINTER);
  // The original had read only the item 0, and the refused call must not have advanced it, so the
  // next item is 1.
  VARIANT one;
  EXPECT_EQ(e->Next(1, &one, nullptr), S_OK);
  EXPECT_EQ(one.lVal, 1);
}

TEST(EnumVariantTest, WalksItsItemsInProcess) {
  CComPtr<IEnumVARIANT> e;
  ASSERT_EQ(com::createEnumVariant(numbers(600), &e.p), S_OK);
  walkSixHundred(e, 0);
}

TEST(EnumVariantTest, AnEmptyListEndsAtOnce) {
  CComPtr<IEnumVARIANT> e;
  ASSERT_EQ(com::createEnumVariant({}, &e.p), S_OK);
  VARIANT slot;
  // A start value other than 0 shows that Next writes the count even when there is nothing to
  // return. Below, Skip(0) still succeeds on an empty list, since it asks for no item.
  ULONG fetched = 7;
  EXPECT_EQ(e->Next(1, &slot, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(e->Skip(0), S_OK);
  EXPECT_EQ(e->Skip(1), S_FALSE);
}

TEST(EnumVariantTest, ItemsKeepTheirReferencesAfterTheCallerDropsThem) {
  CComObject<CCalculator>* object = nullptr;
  ASSERT_EQ(CComObject<CCalculator>::CreateInstance(&object), S_OK);
  CComPtr<ICalculator> calculator(object);
  calculator->put_label("kept");
  std::vector<VARIANT> items{com::detail::interfaceToVariant(calculator, VT_DISPATCH)};
  CComPtr<IEnumVARIANT> e;
  ASSERT_EQ(com::createEnumVariant(std::move(items), &e.p), S_OK);
  // raw holds no reference. Once calculator lets go, the object lives on only through the
  // enumerator's list and later the fetched item, so the get_label call at the end depends on both
  // having counted it properly.
  ICalculator* raw = calculator;
  calculator.Release();
  VARIANT item;
  ASSERT_EQ(e->Next(1, &item, nullptr), S_OK);
  ASSERT_EQ(item.vt, VT_DISPATCH);
  EXPECT_EQ(static_cast<IUnknown*>(item.pdispVal), static_cast<IUnknown*>(raw));
  BSTR label;
  ASSERT_EQ(raw->get_label(&label), S_OK);
  EXPECT_EQ(label, "kept");
}

// The items of a calculator's collection: its label, a child, then numbers.
void expectCollection(IEnumVARIANT* e, const std::string& label, LONG count) {
  std::vector<VARIANT> items(count + 2);
  ULONG fetched = 0;
  ASSERT_EQ(e->Next(ULONG(items.size()), items.data(), &fetched), S_OK);
  ASSERT_EQ(fetched, ULONG(count + 2));
  ASSERT_EQ(items[0].vt, VT_BSTR);
  EXPECT_EQ(items[0].bstrVal, label);
  ASSERT_EQ(items[1].vt, VT_DISPATCH);
  CComPtr<ICalculator> child;
  // The child is delivered as a bare IDispatch, so its typed interface has to be asked for before
  // the label can be read.
  ASSERT_EQ(items[1].pdispVal->QueryInterface(IID_ICalculator, reinterpret_cast<void**>(&child.p)),
            S_OK);
  BSTR childLabel;
  ASSERT_EQ(child->get_label(&childLabel), S_OK);
  EXPECT_EQ(childLabel, "child");
  for (LONG n = 0; n < count; ++n) {
    ASSERT_EQ(items[n + 2].vt, VT_I4);
    EXPECT_EQ(items[n + 2].lVal, n);
  }
  VARIANT more;
  EXPECT_EQ(e->Next(1, &more, nullptr), S_FALSE);
}

TEST(EnumVariantTest, ACollectionHandsOutItsEnumeratorByNameAndByDispid) {
  CComObject<CCalculator>* object = nullptr;
  ASSERT_EQ(CComObject<CCalculator>::CreateInstance(&object), S_OK);
  CComPtr<ICalculator> calculator(object);
  calculator->put_label("here");

  CComPtr<IEnumVARIANT> byName;
  ASSERT_EQ(com::getNewEnum(calculator, &byName.p), S_OK);
  expectCollection(byName, "here", 3);

  DISPPARAMS none;
  VARIANT result;
  // The reserved DISPID_NEWENUM needs no name lookup. It yields the enumerator as a plain
  // IUnknown, which is why IEnumVARIANT is queried from it below. The three numbers are the count
  // in effect when enumCount was never called.
  ASSERT_EQ(calculator->Invoke(DISPID_NEWENUM, IID_NULL, LOCALE_USER_DEFAULT,
                               DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
            S_OK);
  ASSERT_EQ(result.vt, VT_UNKNOWN);
  CComPtr<IEnumVARIANT> byId;
  ASSERT_EQ(result.punkVal->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&byId.p)),
            S_OK);
  expectCollection(byId, "here", 3);

  // An object without a collection has no enumerator to give.
  CComObject<CTextDocument>* text = nullptr;
  ASSERT_EQ(CComObject<CTextDocument>::CreateInstance(&text), S_OK);
  CComPtr<IText> document(text);
  CComPtr<IEnumVARIANT> none2;
  EXPECT_EQ(com::getNewEnum(document, &none2.p), DISP_E_UNKNOWNNAME);
  EXPECT_FALSE(none2);
}

// Runs against a calculator in a separate server program. The server is registered once for the
// whole suite, while each test enters its own apartment and creates its own calculator.
class EnumServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(comtest::registerServer("comTestServer")); }
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(calculator.CreateInstance("ComTest.Calculator"), S_OK);
  }
  void TearDown() override {
    // The calculator is released before CoUninitialize, because interface pointers must not
    // outlive the apartment they were obtained in.
    calculator = nullptr;
    CoUninitialize();
  }
  _com_ptr_t<ICalculator> calculator;
};

TEST_F(EnumServerTest, AnEnumeratorOfAnotherProgramWalksLikeALocalOne) {
  ASSERT_TRUE(com::objectLocation(calculator, nullptr, nullptr));
  ASSERT_EQ(calculator->put_label("remote"), S_OK);
  ASSERT_EQ(calculator->enumCount(600), S_OK);
  CComPtr<IEnumVARIANT> e;
  ASSERT_EQ(com::getNewEnum(calculator, &e.p), S_OK);
  // The enumerator is itself an object in the server, not a list copied over at once, so the walk
  // below really crosses between programs.
  ASSERT_TRUE(com::objectLocation(e, nullptr, nullptr));
  expectCollection(e, "remote", 600);

  // The typed property; the walk past the label and the child.
  CComPtr<IUnknown> unknown;
  // The first enumerator was read to its end, so a new one is fetched. Its label and child come
  // before the numbers, which is the prefix of 2 passed to the walk.
  ASSERT_EQ(calculator->get__NewEnum(&unknown.p), S_OK);
  CComPtr<IEnumVARIANT> again;
  ASSERT_EQ(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&again.p)), S_OK);
  walkSixHundred(again, 2);
}

TEST_F(EnumServerTest, DispidNewEnumReachesAnObjectKnownOnlyAsIDispatch) {
  CComPtr<IDispatch> plain;
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID("ComTest.Calculator", &clsid), S_OK);
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&plain.p)),
            S_OK);
  DISPPARAMS none;
  VARIANT result;
  ASSERT_EQ(plain->Invoke(DISPID_NEWENUM, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                          &none, &result, nullptr, nullptr),
            S_OK);
  ASSERT_EQ(result.vt, VT_UNKNOWN);
  CComPtr<IEnumVARIANT> e;
  ASSERT_EQ(result.punkVal->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e.p)),
            S_OK);
  // This is a new object, not the fixture's calculator: its label was never set and its count
  // never changed, hence the empty text and three numbers.
  expectCollection(e, "", 3);
}

TEST_F(EnumServerTest, WireForm) {
  ASSERT_EQ(calculator->enumCount(5), S_OK);
  CComPtr<IEnumVARIANT> e;
  ASSERT_EQ(com::getNewEnum(calculator, &e.p), S_OK);
  std::string owner, path;
  ASSERT_TRUE(com::objectLocation(e, &owner, &path));

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // Calls the enumerator over D-Bus without its proxy, so the exact reply can be compared as text.
  // The 1u is DISPATCH_METHOD. The "@" in the format takes over the floating args, so callers do
  // not free what they pass. A failed call returns the error's message instead, which then shows
  // in the mismatch.
  auto invoke = [&](const char* member, GVariant* args) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, owner.c_str(), path.c_str(), com::kDispatchInterface, "Invoke",
        g_variant_new("(su@a(qv))", member, 1u, args), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    std::string text = reply ? g_variant_print(reply, FALSE) : error->message;
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    return text;
  };
  // Builds the argument list for one number: an array with a single pair of VARTYPE and value.
  auto count = [](guint32 n) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(qv)"));
    g_variant_builder_add(&b, "(qv)", guint16(VT_UI4), g_variant_new_uint32(n));
    return g_variant_builder_end(&b);
  };
  // An empty array has no element to take its type from, so the element type is spelled out.
  auto empty = [] { return g_variant_new_array(G_VARIANT_TYPE("(qv)"), nullptr, 0); };

  // Skip the label and the child; then the numbers as VT_ARRAY|VT_VARIANT
  // (0x200c = 8204) of VT_I4 (3).
  EXPECT_EQ(invoke("Skip", count(2)), "((11, <true>), [])");
  EXPECT_EQ(invoke("Next", count(3)), "((8204, <[(uint16 3, <0>), (3, <1>), (3, <2>)]>), [])");
  // Of the five numbers three are read, so skipping nine runs past the end and replies false. It
  // still moves to the end, which is why the next call returns an empty array and not the last
  // two.
  EXPECT_EQ(invoke("Skip", count(9)), "((11, <false>), [])");
  EXPECT_EQ(invoke("Next", count(1)), "((8204, <@a(qv) []>), [])");
  EXPECT_EQ(invoke("Reset", empty()), "((0, <false>), [])");
  // Clone: VT_UNKNOWN (13), a new object of the enumerator's program.
  const std::string clone = invoke("Clone", empty());
  // Only the start of the reply is compared, since the rest of the object path is chosen by the
  // server. The owner must be the same bus name that serves the original.
  EXPECT_EQ(clone.rfind("((13, <('" + owner + "', objectpath '/objects/", 0), 0u) << clone;
  g_object_unref(bus);
}

}  // namespace
