// CNullFileFilter: the smallest simple filter plug-in. Its only text is the
// file's own path.
#pragma once

#include "filters/qorfilters.h"
#include "filters/simplefilter.h"
#include "platform/com/object.h"

#include <string>

namespace qorfilters {

class CNullFileFilter : public CComObjectRootEx<CComMultiThreadModel>,
                        public CComCoClass<CNullFileFilter, &CLSID_NullFileFilter>,
                        public ISimpleFileFilter {
 public:
  BEGIN_COM_MAP(CNullFileFilter)
    COM_INTERFACE_ENTRY(ISimpleFileFilter)
  END_COM_MAP()

  HRESULT GetChunk(SIMPLE_CHUNK* chunk) override;
  HRESULT Load(const char* path) override;

 private:
  std::string m_path;
  bool m_done = false;
};

}  // namespace qorfilters
