// The archive shadow-file filter (".qzarc"): a shadow file names a file on
// an archived medium. The filter checks that the same medium is there (its
// label and serial number, by GetVolumeInformationW of the volumes layer),
// lets the archived file's own filter read it, passes that filter's chunks
// on, and adds the archive's name as property 21 of the system property set.
//
// Only shadow files inside the archive store (archiveStoreFolder, where the
// archiver writes them) are read, and at most 1 MiB of a regular file. The
// shadow file's "ripped-path" must be a file of its "original-root-path"
// (volumes::openMediumFile: on a mounted disc, below the mount point once
// links are followed; in an image, a member read into a private copy), and
// that is what the archived file's filter opens; a ripped path of a type
// whose filter reads yet another file (a shadow file, a ".url") is refused.
#pragma once

#include "filters/easyfilterbase.h"
#include "filters/qorfilters.h"
#include "platform/com/object.h"
#include "platform/win/volumes/volumes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qorfilters {

inline constexpr CLSID CLSID_QzarcPersistentHandler =
    makeGuid("353807BA-8819-414D-90FB-2BCBED9C5B3B");

// The archiver's store, "archives" in the user's data folder.
std::string archiveStoreFolder();

class CQzarcFilter : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CQzarcFilter, &CLSID_QzarcFilter>,
                     public IDispatchImpl<IQzarcFilter>,
                     public IFilter,
                     public EasyIFilterBase {
 public:
  CQzarcFilter();
  BEGIN_COM_MAP(CQzarcFilter)
    COM_INTERFACE_ENTRY(IQzarcFilter)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(IPersistFile)
    COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  // IFilter
  SCODE Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
             ULONG* pFlags) override;
  SCODE GetChunk(STAT_CHUNK* pStat) override;
  SCODE GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) override;
  SCODE GetValue(PROPVARIANT** ppPropValue) override;
  SCODE BindRegion(FILTERREGION origPos, REFIID riid, void** ppunk) override;
  // IPersistFile
  HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) override;

 private:
  HRESULT load(const std::string& shadowPath, DWORD dwMode);

  CComPtr<IFilter> m_spIFilter;
  CComPtr<IPersistFile> m_spPersist;
  std::string m_shadowPath;
  bool m_nativeActive = true;
  bool m_nameChunkDone = false;
  bool m_nameValueDone = false;
  std::string m_archiveName;
  // The archived file as the inner filter reads it.
  std::unique_ptr<volumes::MediumFile> m_member;
};

}  // namespace qorfilters
