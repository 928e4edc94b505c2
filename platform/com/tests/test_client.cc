// A client for the COM layer's tests: creates the object named on its
// command line, prints the server's process id and waits to be killed.
//   comTestClient <ProgID>
#include "platform/com/ptr.h"
#include "platform/com/tests/comtest.h"
#include "platform/win/msgloop.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  _com_ptr_t<ICalculator> calculator;
  if (FAILED(calculator.CreateInstance(argv[1]))) return 1;
  LONG pid = 0;
  if (FAILED(calculator->processId(&pid))) return 1;
  printf("%ld\n", long(pid));
  fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  return 0;
}
