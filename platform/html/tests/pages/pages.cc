// The module of the test pages: its resources are the pages, and the test
// finds it by its file.
#include "platform/win/folders.h"

#include <string>

extern "C" const char* htmlTestPagesModule() {
  static const std::string path = folders::moduleFile(reinterpret_cast<const void*>(&htmlTestPagesModule));
  return path.c_str();
}
