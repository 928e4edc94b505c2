// What the service asks of two neighbouring servers that it knows by class
// identifier only: the MIME type table of the scriptable tools and the
// thumbnail service's decision whether it can thumbnail a file. Both are
// called by member name through IDispatch, so the service builds without
// their type libraries; a failure of either reaches the caller as
// _com_error.
#pragma once

#include "platform/com/com.h"
#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"

#include <string>

inline constexpr CLSID CLSID_MimeTypes = makeGuid("E81B43AF-CD15-46DE-8A9D-15DD4CCA3AE9");
inline constexpr CLSID CLSID_ThumbnailMonitorAccessor =
    makeGuid("A5D7817E-ECEA-4562-9A2D-7B8BC7CCC549");

// One MimeTypes object, made at construction (any server context) and kept.
class CMimeTypesClient {
 public:
  CMimeTypesClient();
  // The MIME type of a file extension given without its dot.
  std::string getMimeType(const std::string& extension);

 private:
  CComPtr<IDispatch> object_;
};

// A new ThumbnailMonitorAccessor for the one call, released after it:
// whether the thumbnail service would make a thumbnail of the file.
bool isThumbnailable(const std::string& path);
