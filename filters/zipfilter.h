// The zip archive filter: unpacks an archive's members one at a time into
// a private folder, gives each member's file name as text followed by the
// text of the member's own filter, and ends with a summary value (member
// count, sizes, compression). The walk stops at a deadline taken from the
// indexer's "FilterIdleTimeout", and the summary then says how far it got.
//
// Archives come from outside, so unpacking is confined: a member name that
// is absolute or climbs out of the folder, and a symbolic link, are never
// unpacked; archives nested in archives are read at most kMaxNesting deep;
// all unpacking for one archive (its nested archives included) stops at
// kMaxUnpackedBytes, each entry counted too. A name part too long for the
// file system is shortened; an entry that still cannot be made is skipped
// (and logged) and the walk goes on. Extract folders are held (a shared
// lock) while their filter lives; the first filter of a process removes
// those of dead ones.
#pragma once

#include "filters/easyfilterbase.h"
#include "filters/qorfilters.h"
#include "platform/com/object.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct zip;

namespace qorfilters {

inline constexpr CLSID CLSID_ArchivePersistentHandler =
    makeGuid("9F1B0CF7-D27C-4B23-8BDB-AC3CCC97B916");
// The ".url" files' handler: members it would filter are not opened.
inline constexpr CLSID CLSID_URLPersistentHandler =
    makeGuid("7A0A1557-46F8-4687-8512-456CD892A6D0");

constexpr int kMaxNesting = 3;
constexpr int64_t kMaxUnpackedBytes = int64_t(1) << 30;
// What each entry, folders included, costs of that budget besides its bytes.
constexpr int64_t kEntryCost = 512;

// The archive engine behind the filter.
class UnZipper {
 public:
  virtual ~UnZipper() = default;
  virtual bool setExtractPath(const std::string& path) = 0;
  virtual bool openFile(const std::string& path) = 0;
  virtual bool extractAll() = 0;
  virtual bool cleanup() = 0;
  // Unpacks the next entry and returns its path in the extract folder; the
  // folder itself for an entry that is not unpacked; "" when unpacking
  // failed.
  virtual std::string next() = 0;
  virtual bool hasNext() = 0;
  virtual int32_t getFileCount() = 0;
  virtual int32_t getTotalSize() = 0;
  virtual int32_t getCompressedSize() = 0;
};

// UnZipper over libzip.
class LibzipUnZipper final : public UnZipper {
 public:
  // `budget`: what one archive and those nested in it may unpack.
  explicit LibzipUnZipper(int64_t budget = kMaxUnpackedBytes);
  ~LibzipUnZipper() override;
  bool setExtractPath(const std::string& path) override;
  // Also decides the nesting depth and the unpacking budget: an archive
  // inside another one's extract folder shares that one's budget, one
  // level deeper; past kMaxNesting it is refused.
  bool openFile(const std::string& path) override;
  bool extractAll() override;
  bool cleanup() override;
  std::string next() override;
  bool hasNext() override;
  int32_t getFileCount() override;
  int32_t getTotalSize() override;
  int32_t getCompressedSize() override;

  // Why the last entry was not unpacked ("" when it was), for the log.
  const std::string& lastRefusal() const { return refusal_; }
  // The last entry's name as the archive gives it.
  const std::string& lastEntryName() const { return entryName_; }
  // The last entry was a symbolic link: nothing of it is content.
  bool refusedAsLink() const { return link_; }
  // openFile refused the archive for its depth.
  bool refusedAsTooDeep() const { return tooDeep_; }

 private:
  std::string unpack(int64_t index);

  zip* archive_ = nullptr;
  std::string archivePath_;
  std::string extractPath_;
  int64_t entries_ = 0;
  int64_t nextIndex_ = 0;
  int depth_ = 1;
  std::shared_ptr<std::atomic<int64_t>> budget_;
  std::string refusal_;
  std::string entryName_;
  bool link_ = false;
  bool tooDeep_ = false;
  int64_t initialBudget_;
  bool registered_ = false;
};

// The summary text of an archive (the lines of the summary value).
std::string archiveSummary(bool timeUp, int32_t taken, int32_t fileCount, int32_t totalSize,
                           int32_t compressedSize);

class CArchiveFilter : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CArchiveFilter, &CLSID_ArchiveFilter>,
                       public IDispatchImpl<IArchiveFilter>,
                       public IFilter,
                       public EasyIFilterBase {
 public:
  CArchiveFilter() : EasyIFilterBase("Archive", CLSID_ArchiveFilter) {}
  BEGIN_COM_MAP(CArchiveFilter)
    COM_INTERFACE_ENTRY(IArchiveFilter)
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

  // The extract folder of the current pass (tests).
  const std::string& extractFolder() const { return m_extractFolder; }
  // The clock of the deadline, in seconds (tests); the system's by default.
  void setClock(std::function<int64_t()> clock) { m_clock = std::move(clock); }
  // What the archive and those nested in it may unpack (before Init).
  void setUnpackingBudget(int64_t bytes) { m_unzipper = std::make_unique<LibzipUnZipper>(bytes); }

 private:
  void openMember();
  void releaseMember();
  std::string newExtractFolder();
  void releaseExtractFolder();
  int64_t now() const;

  std::unique_ptr<UnZipper> m_unzipper;
  CComPtr<IFilter> m_spIFilter;
  CComPtr<IPersistFile> m_spPersist;
  ULONG m_grfFlags = 0;
  std::string m_memberPath;
  std::string m_extractFolder;
  std::string m_nameText;
  bool m_namePending = false;
  int64_t m_deadline = 0;
  bool m_timeUp = false;
  // Content was left out (an entry refused, the unpacking budget spent, a
  // member read in part, an archive nested too deeply): the walk ends with
  // FILTER_E_PARTIALLY_FILTERED, so that the document says so.
  bool m_partial = false;
  // This archive itself is nested too deeply: it gives nothing but that.
  bool m_tooDeep = false;
  bool m_summaryDone = false;
  bool m_summaryGiven = false;
  int32_t m_takenCount = 0;
  int m_extractLock = -1;
  std::function<int64_t()> m_clock;
};

}  // namespace qorfilters
