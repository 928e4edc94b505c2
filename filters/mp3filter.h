// The music filters: ".mp3" (ID3 tags) and, through the same base,
// ".ogg" (Vorbis comments, oggfilter.h).
//
// Both give, when values are wanted, four value chunks (summary
// information title twice, author = artist, document summary category =
// genre), then one text chunk with a summary of the tags ("Artist: ",
// "Title: ", "Genre: " lines) and one text chunk per tag text. The file is
// opened at Init and stays open until the next Init or the end of the
// object.
//
// Tags come from outside: every length in them is bounded by the bytes the
// file really holds, and no tag, frame or comment makes the filter hold
// more than kMaxTagBytes of it.
#pragma once

#include "filters/qorfilters.h"
#include "platform/com/object.h"
#include "platform/index/filter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qorfilters {

inline constexpr CLSID CLSID_Mp3PersistentHandler =
    makeGuid("888471FB-9560-47CF-A4B4-3B9E89B56C6D");

// Document summary information: category is id 2.
inline constexpr GUID FMTID_DocSummaryInformation =
    makeGuid("D5CDD502-2E9C-101B-9397-08002B2CF9AE");

// Upper bound of what one tag (ID3v2 tag, Vorbis comment block) may make
// the filter read and keep.
constexpr uint64_t kMaxTagBytes = 4u << 20;

// The ID3v1 genre name of a number below 148, else empty.
std::string id3v1Genre(unsigned number);
// ISO-8859-1 bytes as UTF-8, up to the first byte below 0x20.
std::string latin1Text(const unsigned char* bytes, size_t length);

// Reads the ID3v2 tag at the start of a file and the ID3v1 tag at its end.
class Id3TagReader {
 public:
  explicit Id3TagReader(int fd);
  std::string title, artist, genre;
  std::vector<std::string> texts;

 private:
  // Which of title, artist and genre were found.
  bool readV2(int fd);
  void readV1(int fd);
};

// Opened file, text list, chunk sequence, GetText and GetValue of both
// music filters.
class CMusicTagFilter : public IFilter, public IPersistFile {
 public:
  // IFilter
  SCODE Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
             ULONG* pFlags) override;
  SCODE GetChunk(STAT_CHUNK* pStat) override;
  SCODE GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) override;
  SCODE GetValue(PROPVARIANT** ppPropValue) override;
  SCODE BindRegion(FILTERREGION, REFIID, void**) override { return E_NOTIMPL; }
  // IPersistFile
  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) override;
  HRESULT Save(LPCOLESTR, BOOL) override { return E_FAIL; }
  HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT GetCurFile(LPOLESTR* ppszFileName) override;

 protected:
  explicit CMusicTagFilter(const CLSID& clsid) : m_clsid(clsid) {}
  virtual ~CMusicTagFilter();

  // Reads the tags of the open file into m_texts and the three values.
  virtual void readTags() = 0;
  // Whether another value chunk is due (consumes one when it is).
  virtual bool nextValueChunk() = 0;
  // Whether chunks end at once when none is wanted.
  virtual bool endWhenNothingWanted() const { return true; }
  // Whether the last text also gets its trailing blank.
  virtual bool blankAfterLastText() const = 0;
  virtual std::string title() const = 0;
  virtual std::string artist() const = 0;
  virtual std::string genre() const = 0;

  void closeFile();

  std::string m_fileName;
  int m_fd = -1;
  std::vector<std::string> m_texts;
  size_t m_textIndex = 0;
  ULONG m_chunkId = 0;
  std::string m_currentText;
  bool m_propertiesWanted = false;
  bool m_chunksWanted = false;
  bool m_valueGiven = false;
  bool m_valueChunk = false;
  bool m_summaryDone = false;

 private:
  CLSID m_clsid;
};

class CMp3Filter : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CMp3Filter, &CLSID_Mp3Filter>,
                   public IDispatchImpl<IMp3Filter>,
                   public CMusicTagFilter {
 public:
  CMp3Filter() : CMusicTagFilter(CLSID_Mp3Filter) {}
  BEGIN_COM_MAP(CMp3Filter)
    COM_INTERFACE_ENTRY(IMp3Filter)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(IPersistFile)
    COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()

 protected:
  void readTags() override;
  bool nextValueChunk() override { return m_chunkId < 4; }
  bool blankAfterLastText() const override { return false; }
  std::string title() const override { return m_title; }
  std::string artist() const override { return m_artist; }
  std::string genre() const override { return m_genre; }

 private:
  std::string m_title, m_artist, m_genre;
};

}  // namespace qorfilters
