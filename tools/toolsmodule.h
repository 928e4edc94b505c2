// The tools library module: the class table of libqortools.so, the
// library's own path, and the resources compiled into it.
//
// Stands in for the library's ATL module and its resource section. The
// module path is the library's file as the loader reports it, recorded when
// the library is loaded; res:// addresses and a replacement MIME table
// beside the library are found from it.
#pragma once

#include "platform/com/module.h"

#include <optional>
#include <string>

class CToolsModule : public CComModule {
 public:
  // Initialises the class table and records the module path.
  HRESULT initLibrary();
  const std::string& getModulePath() const { return modulePath_; }

 private:
  std::string modulePath_;
};

extern CToolsModule _Module;

namespace qortools {

// The file name under which the library's resources are registered.
inline constexpr const char kResourceModule[] = "libqortools.so";

// A resource of the library by name, compared without case ("mimetypes.xml"
// finds "MIMETYPES.XML"); its bytes, or nothing when the library has none
// of that name.
std::optional<std::string> loadResource(const std::string& name);

}  // namespace qortools
