// The module of the tools tests' pages: its resources are the pages, and
// the tests find it by its file.
#include "platform/win/folders.h"

#include <string>

extern "C" const char* toolsTestPagesModule() {
  static const std::string path =
      folders::moduleFile(reinterpret_cast<const void*>(&toolsTestPagesModule));
  return path.c_str();
}
