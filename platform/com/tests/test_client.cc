// A client for the COM layer's tests: creates the object named on its
// command line, prints the server's process id and waits to be killed.
// With "hang", it then calls the object back into itself and, inside that
// call, prints "in call" and waits to be killed there.
//   comTestClient <ProgID> [hang]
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && strcmp(argv[2], "hang") == 0)) return 2;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  _com_ptr_t<ICalculator> calculator;
  if (FAILED(calculator.CreateInstance(argv[1]))) return 1;
  LONG pid = 0;
  if (FAILED(calculator->processId(&pid))) return 1;
  printf("%ld\n", long(pid));
  fflush(stdout);
  if (argc == 3) {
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
