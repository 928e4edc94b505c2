// The installation settings as the catalog library reads and writes them:
// one SystemProperties object per call, nothing cached. Not part of the
// library's face.
#pragma once

#include "platform/win/types.h"

#include <string>

namespace catalog_detail {

// The value at `xpath` as text (an element's XML for an element path);
// `defaultValue` when nothing is there; an empty value reads as "".
std::string getSetting(const std::string& xpath, const _variant_t& defaultValue);
void setSetting(const std::string& xpath, const std::string& value);

// E_INVALIDARG unless `type` is a text of the catalog type table: only
// those may become part of an XPath.
void requireTableType(const std::string& type);

}  // namespace catalog_detail
