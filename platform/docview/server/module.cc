// liblumora_imageextractor.so: the in-process server of the default image
// extractor, which the thumbnail maker creates by class.
#include "platform/com/module.h"
#include "platform/com/registration.h"
#include "platform/docview/server/htmlimageextractor.h"

CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_HtmlImageExtractor, CHtmlImageExtractor)
END_OBJECT_MAP()

namespace {
const HRESULT initialized [[maybe_unused]] = _Module.Init(ObjectMap, nullptr, &LIBID_LUMORADOCVIEWLib);
}

COM_DLL_EXPORTS(_Module)
