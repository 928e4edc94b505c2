// Automation inside one process: the generated descriptions, IDispatch by
// DISPID and by name, argument conversion, optional arguments and errors.
#include "platform/com/dispatch.h"
#include "platform/com/tests/calculator.h"
#include "platform/com/tests/comtest_extra.h"
#include "platform/com/wire.h"

#include <gtest/gtest.h>

namespace {

using CCalculator = CCalculatorT<&CLSID_Calculator>;

// Each test gets a fresh calculator, held twice: calculator for direct calls and the error tests,
// dispatch for calls by DISPID. The helpers chain: invoke() lays out the arguments, resolves the
// name through id(), then calls Invoke on the same object.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CComObject<CCalculator>* object = nullptr;
    ASSERT_EQ(CComObject<CCalculator>::CreateInstance(&object), S_OK);
    calculator = static_cast<ICalculator*>(object);
    // QueryInterface hands back a counted pointer, so it is written straight into dispatch.p,
    // which must be empty at this point. The smart pointer then owns that reference without adding
    // another.
    ASSERT_EQ(calculator->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch.p)),
              S_OK);
  }

  // This returns a value, so it can only use EXPECT: a failed lookup marks the test as failed, and
  // the caller still goes on with whatever result holds, DISPID_UNKNOWN unless the call wrote
  // something else.
  DISPID id(const char* name) {
    DISPID result = DISPID_UNKNOWN;
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &result), S_OK)
        << name;
    return result;
  }

  // Invoke with arguments in declaration order (reversed here as DISPPARAMS wants).
  HRESULT invoke(const char* name, WORD flags, std::vector<VARIANT> args, VARIANT* result,
                 EXCEPINFO* excep = nullptr, UINT* argErr = nullptr) {
    // DISPPARAMS holds the last argument first: add(2, 40) is sent as rgvarg[0] = 40 and rgvarg[1]
    // = 2. Argument positions reported through argErr count in this reversed order too.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), nullptr, UINT(reversed.size()), 0};
    DISPID put = DISPID_PROPERTYPUT;
    // Automation requires the value assigned by a property put to be a named argument with the id
    // DISPID_PROPERTYPUT. params only points at put, so put is declared outside this block to live
    // until Invoke returns.
    if (flags & DISPATCH_PROPERTYPUT) {
      params.rgdispidNamedArgs = &put;
      params.cNamedArgs = 1;
    }
    return dispatch->Invoke(id(name), IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result,
                            excep, argErr);
  }

  CComPtr<ICalculator> calculator;
  CComPtr<IDispatch> dispatch;
};

TEST(TypeDescriptionTest, DescriptionsRegisterThemselves) {
  const com::InterfaceInfo* itf = com::findInterfaceInfo(IID_ICalculator);
  ASSERT_NE(itf, nullptr);
  EXPECT_STREQ(itf->name, "ICalculator");
  EXPECT_TRUE(itf->automation);
  // The getter and setter of a property share a DISPID, so the lookup needs the kind as well as
  // the name. The upper-case spelling shows that the name search ignores case.
  const com::MemberInfo* put = com::findMember(*itf, "LABEL", DISPATCH_PROPERTYPUT);
  ASSERT_NE(put, nullptr);
  EXPECT_EQ(put->dispid, 7);
  EXPECT_EQ(put->kind, DISPATCH_PROPERTYPUT);

  struct Row {
    CLSID clsid;
    const char* progId;
    const char* independent;
    const char* threading;
    bool singleUse;
  } rows[] = {
      {CLSID_Calculator, "ComTest.Calculator.1", "ComTest.Calculator", "Apartment", false},
      {CLSID_Solo, "ComTest.Solo.1", "ComTest.Solo", "Apartment", true},
      {CLSID_IdleCalculator, "ComTest.IdleCalculator.1", "ComTest.IdleCalculator", nullptr, false},
  };
  for (const Row& row : rows) {
    const com::CoClassInfo* info = com::findCoClassInfo(row.clsid);
    ASSERT_NE(info, nullptr) << row.progId;
    EXPECT_STREQ(info->progId, row.progId);
    EXPECT_STREQ(info->versionIndependentProgId, row.independent);
    // A null in the table means that the class declares no threading model, and then the
    // description must hold a null pointer rather than an empty text.
    if (row.threading) {
      EXPECT_STREQ(info->threadingModel, row.threading);
    } else {
      EXPECT_EQ(info->threadingModel, nullptr);
    }
    EXPECT_EQ(info->singleUse, row.singleUse);
    EXPECT_EQ(*info->typeLib->libid, LIBID_ComTestLib);
  }
  const com::CoClassInfo* calculator = com::findCoClassInfo(CLSID_Calculator);
  EXPECT_EQ(*calculator->defaultInterface, IID_ICalculator);
  EXPECT_EQ(*calculator->defaultSource, DIID__ICalculatorEvents);
  EXPECT_STREQ(calculator->description, "Calculator Class");
}

TEST_F(DispatchTest, NamesAreMatchedWithoutCase) {
  struct Row {
    const char* name;
    DISPID expected;
  } rows[] = {{"add", 1}, {"ADD", 1}, {"Label", 7}, {"fireevents", 11}};
  for (const Row& row : rows) EXPECT_EQ(id(row.name), row.expected) << row.name;
  const char* unknown = "subtract";
  // Starting from 0 instead of DISPID_UNKNOWN shows that the failed lookup itself writes
  // DISPID_UNKNOWN into the result.
  DISPID result = 0;
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &unknown, 1, 0, &result), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(result, DISPID_UNKNOWN);
}

TEST_F(DispatchTest, InvokeCallsTheMethods) {
  _variant_t result;
  ASSERT_EQ(invoke("add", DISPATCH_METHOD, {_variant_t(2), _variant_t(40)}, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 42);

  // Scripts pass numbers as text and the like: converted as VariantChangeType does.
  ASSERT_EQ(invoke("add", DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                   {_variant_t("7"), _variant_t(1.0)}, &result),
            S_OK);
  // The text "7" becomes 7 and the double 1.0 becomes 1, which add up to 8. The call passes the
  // method and property-get flags together, and a plain method must still be found under that
  // combination.
  EXPECT_EQ(result.lVal, 8);

  // A put yields no value, so a null result pointer has to be accepted. The get that follows reads
  // the text back through the same name, with only the flag changed.
  ASSERT_EQ(invoke("label", DISPATCH_PROPERTYPUT, {_variant_t("tape")}, nullptr), S_OK);
  ASSERT_EQ(invoke("label", DISPATCH_PROPERTYGET, {}, &result), S_OK);
  EXPECT_EQ(result.bstrVal, "tape");
}

TEST_F(DispatchTest, FullParameterListGetsOutValuesBack) {
  // describe(name, loud, when, [out] text, [out, retval] length): every
  // non-retval slot given, the [out] one is written back.
  VARIANT args[4];
  // The slots are filled by hand, bypassing invoke(), because its reversed copy would swallow the
  // value written back. In reversed order args[3] is name, args[2] loud, args[1] when, and args[0]
  // the [out] text, left unset.
  args[3] = _variant_t("hi");
  args[2] = _variant_t(true);
  VARIANT when;
  when.vt = VT_DATE;
  when.date = 2.5;
  args[1] = when;
  DISPPARAMS params{args, nullptr, 4, 0};
  _variant_t result;
  ASSERT_EQ(dispatch->Invoke(id("describe"), IID_NULL, 0, DISPATCH_METHOD, &params, &result,
                             nullptr, nullptr),
            S_OK);
  EXPECT_EQ(args[0].vt, VT_BSTR);
  // loud adds the "!", and the date 2.5 is printed with six decimals. The text has 12 characters,
  // which is also the value that comes back as the retval.
  EXPECT_EQ(args[0].bstrVal, "hi! 2.500000");
  EXPECT_EQ(result.lVal, LONG(args[0].bstrVal.size()));
}

TEST_F(DispatchTest, BadArgumentsAreRefused) {
  struct Row {
    const char* name;
    std::vector<VARIANT> args;
    HRESULT expected;
    UINT argErr;
  };
  // Assigning punkVal by hand takes no reference, so the AddRef below supplies the one that the
  // VARIANT holds. The object serves as an argument that cannot be converted to a number.
  VARIANT object;
  object.vt = VT_UNKNOWN;
  object.punkVal = calculator;
  calculator->AddRef();
  std::vector<Row> rows;
  // The first two rows give one argument too few and one too many for add. Their argErr of 0 is a
  // filler, as a wrong count has no single argument to point at and the loop checks argErr for
  // type mismatches only.
  rows.push_back({"add", {_variant_t(1)}, DISP_E_BADPARAMCOUNT, 0});
  rows.push_back({"add", {_variant_t(1), _variant_t(2), _variant_t(3)}, DISP_E_BADPARAMCOUNT, 0});
  // The bad argument is declared first, but of two reversed arguments it sits at index 1, so 1 is
  // expected. In the next row the bad one is declared last and sits at index 0.
  rows.push_back({"add", {_variant_t("x"), _variant_t(2)}, DISP_E_TYPEMISMATCH, 1});
  rows.push_back({"add", {_variant_t(1), object}, DISP_E_TYPEMISMATCH, 0});
  for (Row& row : rows) {
    // 99 is no valid index here, so an argErr that Invoke never wrote cannot pass for the expected
    // 0 or 1.
    UINT argErr = 99;
    _variant_t result;
    EXPECT_EQ(invoke(row.name, DISPATCH_METHOD, row.args, &result, nullptr, &argErr),
              row.expected);
    if (row.expected == DISP_E_TYPEMISMATCH) {
      EXPECT_EQ(argErr, row.argErr);
    }
  }
}

TEST_F(DispatchTest, OptionalArgumentTakesItsDefault) {
  _variant_t result;
  ASSERT_EQ(invoke("scaled", DISPATCH_METHOD, {_variant_t(3)}, &result), S_OK);
  // With the second argument left out, 3 becomes 30, so the default factor is 10. Giving 2
  // explicitly yields 6, which shows that the default does not override a supplied value.
  EXPECT_EQ(result.lVal, 30);
  ASSERT_EQ(invoke("scaled", DISPATCH_METHOD, {_variant_t(3), _variant_t(2)}, &result), S_OK);
  EXPECT_EQ(result.lVal, 6);
}

TEST_F(DispatchTest, FailureBecomesAnException) {
  EXCEPINFO excep;
  _variant_t result;
  // The method is told which HRESULT to fail with and which text to attach. With an EXCEPINFO
  // supplied, Invoke itself returns DISP_E_EXCEPTION, and the method's own code moves into scode.
  EXPECT_EQ(invoke("fail", DISPATCH_METHOD, {_variant_t(int32_t(0x80041234)), _variant_t("broken")},
                   &result, &excep),
            DISP_E_EXCEPTION);
  EXPECT_EQ(excep.scode, HRESULT(0x80041234));
  EXPECT_EQ(excep.bstrDescription, "broken");
  // Without EXCEPINFO the method's own result, description in the error info.
  EXPECT_EQ(invoke("fail", DISPATCH_METHOD, {_variant_t(int32_t(E_ACCESSDENIED)), _variant_t("no")},
                   &result),
            E_ACCESSDENIED);
  std::string description;
  EXPECT_TRUE(ComGetErrorInfo(&description));
  EXPECT_EQ(description, "no");
  // Reading the error info takes it away, so the second call finds nothing. Code that needs the
  // description twice has to keep its own copy.
  EXPECT_FALSE(ComGetErrorInfo(&description));
}

TEST_F(DispatchTest, InvokeByNameHasTheWiresShape) {
  // [in, out] parameters: in args, out in byref.
  std::vector<VARIANT> args{_variant_t("four"), _variant_t(12)};
  std::vector<VARIANT> byref;
  _variant_t result;
  // Unlike DISPPARAMS, InvokeByName takes its arguments in declaration order, so nothing is
  // reversed here. swap has no retval, which leaves result empty, and its two [in, out] parameters
  // return in byref, also in declaration order.
  ASSERT_EQ(com::InvokeByName(calculator, "swap", DISPATCH_METHOD, args, &result, &byref), S_OK);
  EXPECT_EQ(result.vt, VT_EMPTY);
  ASSERT_EQ(byref.size(), 2u);
  EXPECT_EQ(byref[0].bstrVal, "12");
  EXPECT_EQ(byref[1].lVal, 4);

  // A member of the object's second interface.
  args = {_variant_t("Ann")};
  ASSERT_EQ(com::InvokeByName(calculator, "GREET", DISPATCH_METHOD, args, &result, &byref), S_OK);
  EXPECT_EQ(result.bstrVal, "Hello, Ann");

  // Enumerations travel as VT_I4.
  args = {_variant_t(int32_t(SHADE_LIGHT))};
  ASSERT_EQ(com::InvokeByName(calculator, "nextShade", DISPATCH_METHOD, args, &result), S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, SHADE_DARK);

  args.clear();
  EXPECT_EQ(com::InvokeByName(calculator, "nothing", DISPATCH_METHOD, args, &result),
            DISP_E_UNKNOWNNAME);
  // Drops any error info the failed lookup left behind, so that it cannot show up in a later test
  // that reads it.
  ComClearErrorInfo();
}

// A small object for a derived interface: IDispatchImpl is given ISquare alone, yet calls to the
// members of its base IShape must work through it as well. The area is computed from side on each
// call, so a put of side shows in the next get of area.
class CSquare : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<ISquare> {
 public:
  // QueryInterface answers from this map, so the base interface IShape needs an entry of its own.
  // Deriving from ISquare does not add it.
  BEGIN_COM_MAP(CSquare)
  COM_INTERFACE_ENTRY(ISquare)
  COM_INTERFACE_ENTRY(IShape)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT get_area(double* value) override {
    *value = side * side;
    return S_OK;
  }
  HRESULT name(BSTR* value) override {
    *value = "square";
    return S_OK;
  }
  HRESULT get_side(double* value) override {
    *value = side;
    return S_OK;
  }
  HRESULT put_side(double value) override {
    side = value;
    return S_OK;
  }
  // Calls out to an object supplied by the caller, using it only for the length of the call and
  // keeping no reference. The answer and the HRESULT of ping are passed on unchanged.
  HRESULT ask(ICallback* who, Shade shade, BSTR* answer) override {
    return who->ping(shade == SHADE_DARK ? "dark" : "light", answer);
  }
  double side = 0;
};

// The callback that CSquare::ask calls. Its "echo " prefix proves that the answer came through
// this object and was not made up by the square.
class CEcho : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<ICallback> {
 public:
  BEGIN_COM_MAP(CEcho)
  COM_INTERFACE_ENTRY(ICallback)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT ping(BSTR text, BSTR* answer) override {
    *answer = "echo " + text;
    return S_OK;
  }
};

TEST(GeneratedCodeTest, ImportedAndDerivedInterfaces) {
  const com::InterfaceInfo* square = com::findInterfaceInfo(IID_ISquare);
  ASSERT_NE(square, nullptr);
  // Compares addresses, not contents: the derived description must point at the one shared IShape
  // description, even though that interface is imported.
  EXPECT_EQ(square->base, &InterfaceInfo_IShape);
  EXPECT_TRUE(square->automation);
  const com::InterfaceInfo* raw = com::findInterfaceInfo(IID_IRawReader);
  ASSERT_NE(raw, nullptr);
  EXPECT_FALSE(raw->automation);
  // An interface outside automation still has a description that can be found by its IID, but it
  // carries no function for making a proxy.
  EXPECT_EQ(raw->makeProxy, nullptr);
  EXPECT_EQ(TypeLib_ComExtraLib.majorVersion, 2);
  EXPECT_EQ(TypeLib_ComExtraLib.minorVersion, 3);
  // Properties of a dispinterface become accessors; a read-only one has no put.
  const com::InterfaceInfo* events = com::findInterfaceInfo(DIID__ISquareEvents);
  ASSERT_NE(events, nullptr);
  EXPECT_NE(com::findMember(*events, "count", DISPATCH_PROPERTYPUT), nullptr);
  EXPECT_EQ(com::findMember(*events, "title", DISPATCH_PROPERTYPUT), nullptr);
  EXPECT_EQ(com::findMember(*events, "resized", DISPATCH_METHOD)->dispid, 3);

  CComObject<CSquare>* object = nullptr;
  ASSERT_EQ(CComObject<CSquare>::CreateInstance(&object), S_OK);
  CComPtr<ISquare> shape(static_cast<ISquare*>(object));
  // Members without an id are numbered in order; inherited ones are found too.
  const char* names[] = {"area", "NAME", "side", "ask"};
  const DISPID expected[] = {1, 2, 10, 11};
  // Names are looked up one per call because GetIDsOfNames takes further names in the same call to
  // be parameter names of the first one.
  for (int i = 0; i < 4; ++i) {
    DISPID id = 0;
    ASSERT_EQ(shape->GetIDsOfNames(IID_NULL, &names[i], 1, 0, &id), S_OK) << names[i];
    EXPECT_EQ(id, expected[i]) << names[i];
  }
  std::vector<VARIANT> args{_variant_t(3.0)};
  _variant_t result;
  ASSERT_EQ(com::InvokeByName(shape, "side", DISPATCH_PROPERTYPUT, args, nullptr), S_OK);
  // The property get takes no arguments, so the 3.0 left from the put has to go first. The area is
  // then 3.0 * 3.0 = 9.0.
  args.clear();
  ASSERT_EQ(com::InvokeByName(shape, "area", DISPATCH_PROPERTYGET, args, &result), S_OK);
  EXPECT_DOUBLE_EQ(result.dblVal, 9.0);
  ASSERT_EQ(com::InvokeByName(shape, "name", DISPATCH_METHOD, args, &result), S_OK);
  EXPECT_EQ(result.bstrVal, "square");

  CComObject<CEcho>* echo = nullptr;
  ASSERT_EQ(CComObject<CEcho>::CreateInstance(&echo), S_OK);
  CComPtr<ICallback> callback(static_cast<ICallback*>(echo));
  // The callback is passed as a plain IDispatch although ask declares an ICallback, so the call
  // has to obtain the right interface from it. SHADE_DARK makes ask send "dark", hence "echo
  // dark".
  args = {_variant_t(static_cast<IDispatch*>(callback.p)), _variant_t(int32_t(SHADE_DARK))};
  ASSERT_EQ(com::InvokeByName(shape, "ask", DISPATCH_METHOD, args, &result), S_OK);
  EXPECT_EQ(result.bstrVal, "echo dark");
}

TEST(WireFormTest, NamesAndPaths) {
  // D-Bus object paths allow only letters, digits and underscores between the slashes, so the
  // hyphens of the GUID become underscores and its braces are dropped.
  EXPECT_EQ(com::classObjectPath(CLSID_Calculator),
            "/classes/3021F9AD_77D6_417F_A3FB_9DDC0B1E0A25");
  struct Row {
    const char* program;
    const char* bus;
  } rows[] = {
      {"/usr/bin/qorProperties", "com.brevimark.Lumora.qorProperties"},
      {"qorLumoraSvc", "com.brevimark.Lumora.qorLumoraSvc"},
      {"/opt/x/my.prog", "com.brevimark.Lumora.my_prog"},
      {"/opt/x/9lives", "com.brevimark.Lumora._9lives"},
  };
  // Only the last part of the program's path counts. A dot in it becomes an underscore, since a
  // dot would start a new element of the bus name, and a leading digit gets an underscore in front
  // because D-Bus forbids elements that begin with one.
  for (const Row& row : rows) EXPECT_EQ(com::busNameForProgram(row.program), row.bus);
}

TEST(WireFormTest, ErrorTextRoundTrips) {
  EXPECT_EQ(com::errorText(HRESULT(0x80020006u), "Unknown name."), "0x80020006 Unknown name.");
  HRESULT hr = 0;
  std::string description;
  ASSERT_TRUE(com::parseErrorText("0x80004005 it broke", &hr, &description));
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(description, "it broke");
  // The description is optional after the code. Expecting an empty text here also shows that the
  // "it broke" from the previous parse is overwritten.
  ASSERT_TRUE(com::parseErrorText("0x8007000E", &hr, &description));
  EXPECT_EQ(hr, E_OUTOFMEMORY);
  EXPECT_EQ(description, "");
  // In order: no text at all, no 0x prefix, only seven digits, a character that is not
  // hexadecimal, and no space between code and description.
  for (const char* bad : {"", "80004005 x", "0x8000400 x", "0x8000400G x", "0x80004005x"})
    EXPECT_FALSE(com::parseErrorText(bad, &hr, &description)) << bad;
}

}  // namespace
