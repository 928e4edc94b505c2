// The Ogg Vorbis filter: the comments of the file's comment header as
// texts, TITLE, ARTIST and GENRE as values (the chunk sequence of
// mp3filter.h). Value chunks come only when every comment was read.
#pragma once

#include "filters/mp3filter.h"

#include <map>

namespace qorfilters {

inline constexpr CLSID CLSID_OggVorbisPersistentHandler =
    makeGuid("5304AD60-35B0-43F0-8F29-4F4AB558A7AA");

// At most this many texts (the vendor string and the comments) are kept.
constexpr uint32_t kMaxTagTexts = 65536;

// Reads the Vorbis comments of an open Ogg file: the vendor string and
// every comment value appended to `texts`, the first TITLE, ARTIST and
// GENRE values into `values`. false when the headers cannot be found or
// read; `complete` tells whether every comment was read. A comment block
// with more than kMaxTagTexts texts is not read past its vendor string.
bool readVorbisComments(int fd, std::vector<std::string>& texts,
                        std::map<std::string, std::string>& values, bool* complete);

class COggVorbisFilter : public CComObjectRootEx<CComMultiThreadModel>,
                         public CComCoClass<COggVorbisFilter, &CLSID_OggVorbisFilter>,
                         public IDispatchImpl<IOggVorbisFilter>,
                         public CMusicTagFilter {
 public:
  COggVorbisFilter() : CMusicTagFilter(CLSID_OggVorbisFilter) {}
  BEGIN_COM_MAP(COggVorbisFilter)
    COM_INTERFACE_ENTRY(IOggVorbisFilter)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(IFilter)
    COM_INTERFACE_ENTRY(IPersistFile)
    COM_INTERFACE_ENTRY(IPersist)
  END_COM_MAP()

 protected:
  void readTags() override;
  bool nextValueChunk() override;
  bool endWhenNothingWanted() const override { return !m_commentsRead; }
  bool blankAfterLastText() const override { return true; }
  std::string title() const override { return value("TITLE"); }
  std::string artist() const override { return value("ARTIST"); }
  std::string genre() const override { return value("GENRE"); }

 private:
  std::string value(const char* name) const;
  std::map<std::string, std::string> m_values;
  bool m_commentsRead = false;
  int m_valueChunksLeft = 0;
};

}  // namespace qorfilters
