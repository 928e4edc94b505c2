// What the exports share: the COM scope of one call and the output-text
// rule.
#pragma once

#include "platform/win/types.h"

#include <stdint.h>

#include <string>

// COM for the length of one export's call: a single-threaded apartment
// when the thread has none yet; the thread's own apartment otherwise.
// Writes the debugger line "COM initialization result <hr> for thread
// <id>" (both lower-case hexadecimal).
class CComInitializer {
 public:
  CComInitializer();
  ~CComInitializer();
  CComInitializer(const CComInitializer&) = delete;
  CComInitializer& operator=(const CComInitializer&) = delete;

  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

namespace setupaid {

// Copies `text` into (buffer, size) by the output-text rule; nothing for a
// null buffer or a size below 1.
void copyOutputText(const std::string& text, char* buffer, int32_t size);

}  // namespace setupaid
