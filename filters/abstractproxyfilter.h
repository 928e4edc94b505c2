// CAbstractProxyFilter: the base of the filters of the system's own item
// files (mail and PIM stubs, feed items, saved web pages). The item's real
// content is a common format (RFC 822 mail, XML, HTML): the subclass
// prepares it (fetched from a monitor's pipe server into a temporary file,
// copied, or the stub itself) and loads it into the filter that normally
// handles that format (the "proxied filter", found through the registry).
// Every chunk of the proxied filter is passed on; after its last one the
// subclass adds value chunks of the system property set, one value each.
//
// Temporary files. Fetched item content is private: each temporary file is
// made mode 0600 in the user repository's "temp" folder, held (a shared
// lock) while its object lives, and deleted when the object is released,
// when a load fails and before a new load. The first object of a process
// clears the files of dead objects (those no object holds) from the folder.
//
// COM methods catch everything: a thrown HRESULT or _com_error becomes the
// result, anything else E_FAIL.
#pragma once

#include "platform/index/filter.h"
#include "runtime/logger.h"

#include <cstdint>
#include <string>

namespace qorfilters {

// The ".eml", ".xml" and ".htm" rows of the proxied-filter lookup.
struct ProxiedFilterDefaults {
  const char* extension;
  const char* progId;
  const char* documentClass;
  const char* handler;
  const char* filter;
};
extern const ProxiedFilterDefaults kEmlFilterDefaults;
extern const ProxiedFilterDefaults kXmlFilterDefaults;
extern const ProxiedFilterDefaults kHtmFilterDefaults;

// The filter behind an extension's handler as the system's registration
// saved it, or the row's defaults.
std::string proxiedFilterClsid(const ProxiedFilterDefaults& row);

// How long a fetch from a monitor's pipe server may wait for the server:
// half the indexer's "FilterIdleTimeout", at most 30 seconds, at least 1.
DWORD pipeServerReadyTimeout();

class CAbstractProxyFilter : public IFilter, public IPersistFile {
 public:
  // IFilter
  SCODE Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
             ULONG* pFlags) override;
  SCODE GetChunk(STAT_CHUNK* pStat) override;
  SCODE GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) override;
  SCODE GetValue(PROPVARIANT** ppPropValue) override;
  SCODE BindRegion(FILTERREGION origPos, REFIID riid, void** ppunk) override;
  // IPersistFile
  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT IsDirty() override { return E_NOTIMPL; }
  HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) override;
  HRESULT Save(LPCOLESTR, BOOL) override { return S_OK; }
  HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT GetCurFile(LPOLESTR* ppszFileName) override;

  HRESULT FinalConstruct();
  void FinalRelease();

  // The temporary file of the current load ("" when none; tests).
  const std::string& temporaryFile() const { return m_tempFile; }

 protected:
  // `logPrefix`: three letters naming the subclass's log files.
  explicit CAbstractProxyFilter(const char* logPrefix);
  virtual ~CAbstractProxyFilter();

  virtual const CLSID& classId() const = 0;
  // Sets the property id of own chunk `index` (1 for the first), or
  // FILTER_E_END_OF_CHUNKS.
  virtual HRESULT getPropertyChunk(ULONG index, STAT_CHUNK* chunk) = 0;
  // Fills the (zeroed) value of the current own chunk.
  virtual HRESULT getPropertyValue(const STAT_CHUNK* chunk, PROPVARIANT* value) = 0;
  // Prepares the content and loads it into the proxied filter.
  virtual HRESULT loadProxiedFilter(IPersistFile* proxied, const std::string& path, DWORD mode) = 0;
  virtual std::string getProxiedFilterClsid() = 0;

  // ---- utilities (they throw a failing HRESULT as a number)
  // A new empty private file named from `prefix` (its first three
  // characters, "qor" when empty) in the user repository's "temp" folder;
  // it becomes the object's temporary file.
  std::string getTempFile(const std::string& prefix);
  // Deletes the object's temporary file (nothing when there is none).
  void deleteTempFile();
  // The source's last-write time as the target's access and write times.
  void copyFileTimes(const std::string& source, const std::string& target);
  // The file's size (low 32 bits); 0 when it cannot be read.
  uint32_t getFileSize(const std::string& path);
  std::string readFile(const std::string& path);
  // A non-empty REG_SZ / REG_EXPAND_SZ of at most 255 bytes under HKLM.
  std::string readRegistryString(const std::string& keyPath, const std::string& valueName);

  // Copies for value chunks.
  static HRESULT setString(PROPVARIANT* value, const std::string& text);

  CSimpleLogger m_logger;
  std::string m_loadFilePath;
  std::string m_tempFile;

 private:
  IFilter* m_proxied = nullptr;
  ULONG m_ownChunkIndex = 0;
  ULONG m_valueCount = 0;
  ULONG m_lastChunkId = 0;
  STAT_CHUNK m_currentChunk{};
  int m_tempLock = -1;
};

}  // namespace qorfilters
