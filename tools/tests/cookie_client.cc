// A second process for the cookie tests: "cookieClient get <url>" prints
// what a Cookie object answers for the address; "cookieClient set <url>
// <cookie>" stores one.
#include "tools/qortools.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;
  int status = 0;
  {
    ICookiePtr cookie;
    if (cookie.CreateInstance("qortools.cookie") != S_OK) {
      status = 4;
    } else if (command == "get") {
      BSTR data;
      if (cookie->getCookie(argv[2], BSTR(), &data) != S_OK) status = 5;
      else std::printf("%s", data.c_str());
    } else if (command == "set" && argc > 3) {
      if (cookie->setCookie(argv[2], BSTR(), argv[3]) != S_OK) status = 5;
    } else {
      status = 2;
    }
  }
  CoUninitialize();
  return status;
}
