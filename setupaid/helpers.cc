#include "setupaid/helpers.h"

#include "platform/com/com.h"
#include "platform/win/debugapi.h"
#include "platform/win/kernel.h"

#include <cstdio>
#include <cstring>

CComInitializer::CComInitializer() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {
  char line[96];
  snprintf(line, sizeof line, "COM initialization result %x for thread %x\n", unsigned(result_),
           unsigned(GetCurrentThreadId()));
  OutputDebugStringA(line);
}

CComInitializer::~CComInitializer() {
  // A thread already in the other apartment kind keeps it.
  if (result_ == S_OK || result_ == S_FALSE) CoUninitialize();
}

namespace setupaid {

void copyOutputText(const std::string& text, char* buffer, int32_t size) {
  if (!buffer || size < 1) return;
  size_t n = text.size();
  if (n > size_t(size)) {
    n = size_t(size);
    // Back to the start of the sequence the cut would fall inside.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  memcpy(buffer, text.data(), n);
  memset(buffer + n, 0, size_t(size) - n);
}

}  // namespace setupaid
