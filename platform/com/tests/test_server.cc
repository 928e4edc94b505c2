// A local server program for the COM layer's tests, built once per class
// set (COM_TEST_SERVER selects it), so that a test that watches a server
// end has a server of its own.
//   <program> -RegServer | -UnregServer | -Embedding
#include "platform/com/module.h"
#include "platform/com/tests/calculator.h"
#include "platform/win/msgloop.h"

#include <strings.h>

using CCalculator = CCalculatorT<&CLSID_Calculator>;
using CFreeCalculator = CCalculatorT<&CLSID_FreeCalculator, CComMultiThreadModel>;
using CSolo = CCalculatorT<&CLSID_Solo>;
using CIdleCalculator = CCalculatorT<&CLSID_IdleCalculator>;
using CKillCalculator = CCalculatorT<&CLSID_KillCalculator>;
using CRegCalculator = CCalculatorT<&CLSID_RegCalculator>;
using CSuspendCalculator = CCalculatorT<&CLSID_SuspendCalculator>;

CServerAppModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
#if COM_TEST_SERVER == 1
OBJECT_ENTRY(CLSID_Calculator, CCalculator)
OBJECT_ENTRY(CLSID_FreeCalculator, CFreeCalculator)
OBJECT_ENTRY(CLSID_Solo, CSolo)
#elif COM_TEST_SERVER == 2
OBJECT_ENTRY(CLSID_IdleCalculator, CIdleCalculator)
#elif COM_TEST_SERVER == 3
OBJECT_ENTRY(CLSID_KillCalculator, CKillCalculator)
#elif COM_TEST_SERVER == 4
OBJECT_ENTRY(CLSID_RegCalculator, CRegCalculator)
#elif COM_TEST_SERVER == 5
OBJECT_ENTRY(CLSID_SuspendCalculator, CSuspendCalculator)
#endif
END_OBJECT_MAP()

int main(int argc, char** argv) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  CTextDocument::installMarshaller();
  _Module.Init(ObjectMap, nullptr, &LIBID_ComTestLib);
  // Short, so that the tests of idle exit are quick.
  _Module.m_dwTimeOut = 1000;
  _Module.m_dwPause = 200;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-' && arg[0] != '/') continue;
    if (strcasecmp(arg + 1, "UnregServer") == 0) return _Module.UnregisterServer(TRUE) == S_OK ? 0 : 1;
    if (strcasecmp(arg + 1, "RegServer") == 0) return _Module.RegisterServer(TRUE) == S_OK ? 0 : 1;
  }
  _Module.StartMonitor();
  _Module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
  CoResumeClassObjects();
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  _Module.RevokeClassObjects();
  Sleep(_Module.m_dwPause);
  _Module.StopMonitor();
  _Module.Term();
  CoUninitialize();
  return 0;
}
