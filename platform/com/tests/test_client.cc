// A client for the COM layer's tests: creates the object named on its
// command line, prints the server's process id and waits to be killed.
// With "hang", it then calls the object back into itself and, inside that
// call, prints "in call" and waits to be killed there. With "keep", it
// keeps the object in a global and ends by returning from main.
//   comTestClient <ProgID> [hang | keep]
#include "platform/com/object.h"
#include "platform/com/ptr.h"
#include "platform/com/tests/comtest.h"
#include "platform/win/msgloop.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

class CHang : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<ICallback> {
 public:
  BEGIN_COM_MAP(CHang)
  COM_INTERFACE_ENTRY(ICallback)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT ping(BSTR, BSTR*) override {
    printf("in call\n");
    fflush(stdout);
    for (;;) pause();
  }
};

// Released by the static destructors, after main.
_com_ptr_t<ICalculator> kept;

}  // namespace

int main(int argc, char** argv) {
  const bool hangs = argc == 3 && strcmp(argv[2], "hang") == 0;
  const bool keeps = argc == 3 && strcmp(argv[2], "keep") == 0;
  if (argc != 2 && !hangs && !keeps) return 2;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  _com_ptr_t<ICalculator> calculator;
  if (FAILED(calculator.CreateInstance(argv[1]))) return 1;
  LONG pid = 0;
  if (FAILED(calculator->processId(&pid))) return 1;
  printf("%ld\n", long(pid));
  fflush(stdout);
  if (keeps) {
    kept = calculator;
    return 0;
  }
  if (hangs) {
    CComObject<CHang>* hang = nullptr;
    CComObject<CHang>::CreateInstance(&hang);
    CComPtr<ICallback> callback(static_cast<ICallback*>(hang));
    BSTR answer;
    const HRESULT hr = calculator->callBack(callback, "x", &answer);
    printf("the call ended: 0x%08X\n", unsigned(hr));
    return 1;
  }
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  return 0;
}
