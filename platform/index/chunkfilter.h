// A base for filters that read the whole document at Init and then hand
// out a prepared list of chunks: the built-in filters use it.
//
// A subclass implements `prepare(path)`, calling addText / addValue; the
// base implements IFilter and IPersistFile over that list (text is cut into
// chunks of at most kChunkBytes at character boundaries; each value chunk
// carries one value). The COM object (its map, class and module) is the
// subclass's.
#pragma once

#include "platform/index/filter.h"

#include <memory>
#include <string>
#include <vector>

namespace ci {

class ChunkFilter : public IFilter, public IPersistFile {
 public:
  static constexpr size_t kChunkBytes = 64 * 1024;

  // IFilter
  SCODE Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
             ULONG* pFlags) override;
  SCODE GetChunk(STAT_CHUNK* pStat) override;
  SCODE GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) override;
  SCODE GetValue(PROPVARIANT** ppPropValue) override;
  SCODE BindRegion(FILTERREGION origPos, REFIID riid, void** ppunk) override;

  // IPersistFile
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) override;
  HRESULT Save(LPCOLESTR, BOOL) override { return E_NOTIMPL; }
  HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT GetCurFile(LPOLESTR* ppszFileName) override;

 protected:
  virtual ~ChunkFilter() = default;
  // Fills the chunk list from the file; a failure is Init's result.
  virtual HRESULT prepare(const std::string& path) = 0;

  void addText(const GUID& set, PROPID id, const std::string& text,
               CHUNK_BREAKTYPE breakType = CHUNK_EOP);
  void addContents(const std::string& text) { addText(PSGUID_STORAGE, PID_STG_CONTENTS, text); }
  void addValue(const GUID& set, PROPID id, const std::string& text);
  void addValue(const GUID& set, const std::string& name, const std::string& text);

  const std::string& path() const { return path_; }
  // The document was read only in part: the chunks end with
  // FILTER_E_PARTIALLY_FILTERED.
  void cutShort() { cut_ = true; }

 private:
  struct Piece {
    bool text = true;
    GUID set{};
    PROPID id = 0;
    std::string name;  // a named property when not empty
    std::string data;
    CHUNK_BREAKTYPE breakType = CHUNK_EOP;
  };
  std::string path_;
  std::vector<Piece> pieces_;
  size_t next_ = 0;           // the next piece to hand out
  size_t offset_ = 0;         // read position in the current text piece
  bool current_ = false;      // a piece has been handed out
  bool valueGiven_ = false;
  bool cut_ = false;
  ULONG chunkId_ = 0;
  std::string nameBuffer_;    // keeps a named property's name for the caller
};

}  // namespace ci
