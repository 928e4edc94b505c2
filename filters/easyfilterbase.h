// EasyIFilterBase: the IPersistFile half and the start of IFilter::Init
// shared by the filters that read a file themselves (the zip archive
// filter, the archive shadow-file filter), and the small pieces of the
// IFilter protocol that the library's own filters share.
//
// IPersistFile: Load only keeps the name (the file is opened at Init);
// GetCurFile gives a CoTaskMemAlloc copy of it, E_FAIL before Load.
// Init (the common part): resets the chunk counter and decides from the
// flags and attributes whether chunks and value chunks are wanted; pFlags
// gets IFILTER_FLAGS_OLE_PROPERTIES. The derived class supplies IUnknown
// (its COM object) and IFilter.
//
// Logging goes to the folder "Debug.Filter" beside the user repository's
// "Debug" folder, only while that folder exists.
#pragma once

#include "platform/index/filter.h"
#include "runtime/logger.h"

#include <sstream>
#include <string>

namespace easyfilter {

// The locale the library's own chunks carry: the system default.
constexpr LCID kSystemDefaultLocale = 0x0800;

// What an Init call asks for, by the rules every file filter of this
// library applies: no attributes and no flags: contents only; no
// attributes with flags: contents and values; attributes: everything unless
// one of them names the storage contents (PID_STG_CONTENTS), then nothing.
// E_INVALIDARG for a count without a list. `log` (may be null) receives
// the lines that describe the request.
struct InitRequest {
  bool emitChunks = false;
  bool emitProperties = false;
};
HRESULT readInitRequest(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
                        InitRequest* request, CSimpleLogger* log);

// Hands `text` out through a GetText buffer of *pcwcBuffer units, never
// cutting a UTF-8 character in two (unless a single character does not fit
// at all); removes what was given from the front. The number given goes to
// *pcwcBuffer.
void giveText(std::string& text, ULONG* pcwcBuffer, WCHAR* awcBuffer);

// A CoTaskMemAlloc copy; throws E_OUTOFMEMORY (as a number) when it fails.
char* taskCopy(const std::string& text);
// A zeroed CoTaskMemAlloc PROPVARIANT; null when out of memory.
PROPVARIANT* newPropVariant();
// A CoTaskMemAlloc VT_LPWSTR PROPVARIANT holding a copy of `text`; null
// when out of memory.
PROPVARIANT* newStringValue(const std::string& text);

// A CoTaskMemAlloc copy of `name` for GetCurFile: E_FAIL when empty.
HRESULT copyCurFile(const std::string& name, LPOLESTR* ppszFileName);

// The filter that stands behind a persistent handler: the value
// "QORLumoraSavedFilterKey" of HKCR
// "CLSID\<handler>\PersistentAddinsRegistered\{89BCB740-...}" when it is a
// non-empty REG_SZ of at most `maxBytes`; without one (no proxy in front of the handler) the key's default value,
// the handler's own filter; else the handler text unchanged.
std::string savedFilterOf(const std::string& handler, DWORD maxBytes);

// The persistent handler that the document type manager reports for an
// extension (with its dot): HRESULT of GetFilter.
HRESULT persistentHandlerOf(const std::string& dotExtension, std::string* handler);

// Whether the filter behind `handler` reads another file that the document
// names (the shadow-file and ".url" filters) rather than the document: such
// documents are not followed from inside an archive or a shadow file.
bool redirectingHandler(const std::string& handler);
// The same with the handler's saved filter (savedFilterOf, 512 bytes) read
// already.
bool redirectingHandler(const std::string& handler, const std::string& savedFilter);

// The name of an HRESULT of the filter protocol for log lines, or
// "0x" and its hexadecimal digits.
std::string filterResultName(HRESULT hr);

}  // namespace easyfilter

class EasyIFilterBase : public IPersistFile {
 public:
  // IPersistFile
  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) override;
  HRESULT Save(LPCOLESTR, BOOL) override { return E_FAIL; }
  HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT GetCurFile(LPOLESTR* ppszFileName) override;

  // What Init decided (for tests and the derived classes).
  bool emitProperties() const { return m_emitProperties; }
  bool emitChunks() const { return m_emitChunks; }
  const std::string& fileName() const { return m_fileName; }

 protected:
  EasyIFilterBase(const std::string& loggerName, const CLSID& clsid);
  virtual ~EasyIFilterBase() = default;

  // Called by the derived class's FinalConstruct.
  HRESULT FinalConstruct();
  // The common part of IFilter::Init; the derived Init stops with a result
  // other than S_OK.
  HRESULT Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes, ULONG* pFlags);

  void log(const std::string& text) { m_logger.write(text); }

  std::string m_fileName;
  CSimpleLogger m_logger;
  std::ostringstream m_logStream;
  ULONG m_chunkId = 0;
  bool m_emitProperties = false;
  bool m_emitChunks = false;
  CLSID m_clsid;
};
