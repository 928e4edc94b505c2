/*
 * Holds a document as a list of pieces and hands them out one at a time. Load only records the
 * path; Init rewinds the read state and has the subclass's prepare fill the list through addText
 * and addValue. GetChunk then moves to the next piece, and GetText or GetValue reads from that
 * piece until the next GetChunk. The calls must come in that order, since they share the list, its
 * position and the offset within the current text.
 */
#include "platform/index/chunkfilter.h"

#include <algorithm>
#include <cstring>

namespace ci {

HRESULT ChunkFilter::Load(LPCOLESTR pszFileName, DWORD) {
  if (!pszFileName || !*pszFileName) return E_INVALIDARG;
  path_ = pszFileName;
  return S_OK;
}

HRESULT ChunkFilter::GetCurFile(LPOLESTR* ppszFileName) {
  if (!ppszFileName) return E_POINTER;
  *ppszFileName = nullptr;
  if (path_.empty()) return E_FAIL;
  *ppszFileName = CoTaskMemStrdup(path_.c_str());
  return *ppszFileName ? S_OK : E_OUTOFMEMORY;
}

SCODE ChunkFilter::Init(ULONG, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
                        ULONG* pFlags) {
  if (cAttributes > 0 && !aAttributes) return E_INVALIDARG;
  if (pFlags) *pFlags = 0;
  if (path_.empty()) return E_FAIL;
  // Clearing the list and every position lets the same object be initialized again without handing
  // out old pieces.
  pieces_.clear();
  next_ = 0;
  offset_ = 0;
  current_ = false;
  valueGiven_ = false;
  chunkId_ = 0;
  try {
    // prepare is subclass code and may throw; the catches below turn that into a result code, so
    // no exception leaves Init.
    return prepare(path_);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

void ChunkFilter::addText(const GUID& set, PROPID id, const std::string& text,
                          CHUNK_BREAKTYPE breakType) {
  size_t start = 0;
  while (start < text.size()) {
    // 150,000 bytes of ASCII become pieces of 65,536, 65,536 and 18,928 bytes. If a three-byte
    // character starts at byte 65,535, the first piece ends before it and the second begins with
    // it. Stopping at start + 1 keeps each piece non-empty, so the loop ends even on malformed
    // bytes.
    size_t end = std::min(text.size(), start + kChunkBytes);
    // Back to a character boundary (never past the start).
    while (end < text.size() && end > start + 1 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      --end;
    Piece p;
    p.set = set;
    p.id = id;
    p.data = text.substr(start, end - start);
    // Only the last piece carries the caller's break; the earlier ones say no break, so a word cut
    // between two pieces is still read as one.
    p.breakType = end == text.size() ? breakType : CHUNK_NO_BREAK;
    pieces_.push_back(std::move(p));
    start = end;
  }
}

void ChunkFilter::addValue(const GUID& set, PROPID id, const std::string& text) {
  Piece p;
  p.text = false;
  p.set = set;
  p.id = id;
  p.data = text;
  p.breakType = CHUNK_EOS;
  pieces_.push_back(std::move(p));
}

void ChunkFilter::addValue(const GUID& set, const std::string& name, const std::string& text) {
  Piece p;
  p.text = false;
  p.set = set;
  p.name = name;
  p.data = text;
  p.breakType = CHUNK_EOS;
  pieces_.push_back(std::move(p));
}

SCODE ChunkFilter::GetChunk(STAT_CHUNK* pStat) {
  if (!pStat) return E_POINTER;
  if (path_.empty()) return E_FAIL;
  if (next_ >= pieces_.size()) return cut_ ? FILTER_E_PARTIALLY_FILTERED : FILTER_E_END_OF_CHUNKS;
  const Piece& p = pieces_[next_];
  current_ = true;
  offset_ = 0;
  valueGiven_ = false;
  // From here the current piece is pieces_[next_ - 1], which is how GetText and GetValue find it.
  ++next_;
  *pStat = STAT_CHUNK{};
  pStat->idChunk = ++chunkId_;
  pStat->breakType = p.breakType;
  pStat->flags = p.text ? CHUNK_TEXT : CHUNK_VALUE;
  pStat->locale = 0;
  pStat->attribute.guidPropSet = p.set;
  if (p.name.empty()) {
    pStat->attribute.psProperty.ulKind = PRSPEC_PROPID;
    pStat->attribute.psProperty.propid = p.id;
  } else {
    // The caller gets a pointer into nameBuffer_, so it holds only until a later named chunk
    // overwrites the buffer.
    nameBuffer_ = p.name;
    pStat->attribute.psProperty.ulKind = PRSPEC_LPWSTR;
    pStat->attribute.psProperty.lpwstr = nameBuffer_.data();
  }
  pStat->idChunkSource = pStat->idChunk;
  return S_OK;
}

SCODE ChunkFilter::GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) {
  if (!pcwcBuffer || !awcBuffer) return E_POINTER;
  if (!current_) return FILTER_E_NO_MORE_TEXT;
  const Piece& p = pieces_[next_ - 1];
  if (!p.text) return FILTER_E_NO_TEXT;
  if (offset_ >= p.data.size()) {
    *pcwcBuffer = 0;
    return FILTER_E_NO_MORE_TEXT;
  }
  const size_t n = textThatFits(p.data, offset_, *pcwcBuffer);
  std::memcpy(awcBuffer, p.data.data() + offset_, n);
  offset_ += n;
  *pcwcBuffer = ULONG(n);
  // The last portion is already marked as last, which spares the caller another call just to learn
  // that the text has ended.
  return offset_ >= p.data.size() ? FILTER_S_LAST_TEXT : S_OK;
}

SCODE ChunkFilter::GetValue(PROPVARIANT** ppPropValue) {
  if (!ppPropValue) return E_POINTER;
  *ppPropValue = nullptr;
  if (!current_) return FILTER_E_NO_MORE_VALUES;
  const Piece& p = pieces_[next_ - 1];
  if (p.text) return FILTER_E_NO_VALUES;
  if (valueGiven_) return FILTER_E_NO_MORE_VALUES;
  auto* pv = static_cast<PROPVARIANT*>(CoTaskMemAlloc(sizeof(PROPVARIANT)));
  if (!pv) return E_OUTOFMEMORY;
  PropVariantInit(pv);
  pv->vt = VT_LPWSTR;
  // Variant and string are separate allocations that pass to the caller, who frees both.
  pv->pwszVal = CoTaskMemStrdup(p.data.c_str());
  if (!pv->pwszVal) {
    CoTaskMemFree(pv);
    return E_OUTOFMEMORY;
  }
  // Set only once both allocations have succeeded, so a call that ran out of memory can be
  // repeated.
  valueGiven_ = true;
  *ppPropValue = pv;
  return S_OK;
}

SCODE ChunkFilter::BindRegion(FILTERREGION, REFIID, void** ppunk) {
  if (ppunk) *ppunk = nullptr;
  return E_NOTIMPL;
}

}  // namespace ci
