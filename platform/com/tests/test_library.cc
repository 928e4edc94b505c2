// An in-process server library for the COM layer's tests, built once per
// class (COM_TEST_LIBRARY selects it): the tests' own library and the one
// a test server program loads.
#include "platform/com/module.h"
#include "platform/com/registration.h"
#include "platform/com/tests/calculator.h"

#if COM_TEST_LIBRARY == 1
#define LIBRARY_CLSID CLSID_InprocCalculator
#else
#define LIBRARY_CLSID CLSID_HostedCalculator
#endif
using CLibraryCalculator = CCalculatorT<&LIBRARY_CLSID>;

CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(LIBRARY_CLSID, CLibraryCalculator)
END_OBJECT_MAP()

namespace {
const HRESULT initialized [[maybe_unused]] = _Module.Init(ObjectMap, nullptr, &LIBID_ComTestLib);
}

COM_DLL_EXPORTS(_Module)
