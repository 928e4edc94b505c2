// An in-process server library for the COM layer's tests.
#include "platform/com/module.h"
#include "platform/com/registration.h"
#include "platform/com/tests/calculator.h"

using CInprocCalculator = CCalculatorT<&CLSID_InprocCalculator>;

CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_InprocCalculator, CInprocCalculator)
END_OBJECT_MAP()

namespace {
const HRESULT initialized [[maybe_unused]] = _Module.Init(ObjectMap, nullptr, &LIBID_ComTestLib);
}

COM_DLL_EXPORTS(_Module)
