/*
 * Reads ID3 tags from music files and offers them as IFilter chunks. Init opens the file named by
 * Load and calls readTags, which for MP3 copies the results of an Id3TagReader into the members.
 * GetChunk then hands out value chunks for title, artist and genre, followed by a summary and the
 * single texts. GetText and GetValue serve only the chunk announced last, so they depend on the
 * state GetChunk left behind.
 */
#include "filters/mp3filter.h"

#include "filters/easyfilterbase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace qorfilters {

namespace {

// The position is the ID3v1 genre number, so entries cannot be moved or removed: 0 is "Blues" and
// 17 is "Rock".
const char* const kGenres[148] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggea", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental",
    "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "Alt. Rock", "Bass", "Soul", "Punk",
    "Space", "Meditative", "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic",
    "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream",
    "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk", "Jungle",
    "Native American", "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes", "Trailer",
    "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll",
    "Hard Rock", "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin",
    "Revival", "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock",
    "Psychedelic Rock", "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening",
    "Acoustic", "Humour", "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony",
    "Booty Bass", "Primus", "Porn Grove", "Satire", "Slow Jam", "Club", "Tango", "Samba",
    "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock",
    "Drum Solo", "A capella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House",
    "Hardcore", "Terror", "Indie", "BritPop", "Negerpunk", "Polsk Punk", "Beat",
    "Christian Gangsta Rap", "Heavy Metal", "Black Metal", "Crossover", "Contemporary Christian",
    "Christian Rock", "Merengue", "Salsa", "Trash Metal", "Anime", "JPop", "Synthpop"};

// Reads exactly `length` bytes at `offset`; false when fewer are there.
bool readAt(int fd, uint64_t offset, unsigned char* buffer, size_t length) {
  // pread may return less than asked for, so the loop goes on until the buffer is full; end of
  // file and errors both give false.
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, buffer + done, length - done, off_t(offset + done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

uint64_t fileSize(int fd) {
  struct stat st{};
  // A failed fstat gives 0, which the callers treat as a file too short for a tag.
  return fstat(fd, &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
}

// Four bytes read as 7-bit digits, most significant first; the top bit of
// a byte is not masked.
uint64_t syncsafe(const unsigned char* b) {
  // Each byte weighs 128 times the next: 00 00 02 01 gives 2 * 128 + 1 = 257.
  return ((uint64_t(b[0]) * 128 + b[1]) * 128 + b[2]) * 128 + b[3];
}

}  // namespace

std::string id3v1Genre(unsigned number) { return number < 148 ? kGenres[number] : std::string(); }

std::string latin1Text(const unsigned char* bytes, size_t length) {
  std::string text;
  // Stops at the first control byte, which also cuts off the NUL padding of fixed-length fields.
  for (size_t i = 0; i < length && bytes[i] >= 0x20; ++i) {
    unsigned char c = bytes[i];
    if (c < 0x80) {
      text += char(c);
    } else {
      // Latin-1 codes from 0x80 take two bytes in UTF-8: 0xE9 becomes C3 A9.
      text += char(0xC0 | (c >> 6));
      text += char(0x80 | (c & 0x3F));
    }
  }
  return text;
}

Id3TagReader::Id3TagReader(int fd) {
  unsigned char header[10];
  bool all = false;
  if (readAt(fd, 0, header, 10) && header[0] == 'I' && header[1] == 'D' && header[2] == '3')
    all = readV2(fd);
  // The old tag at the end of the file is consulted only when the first one left title, artist or
  // genre empty.
  if (!all) readV1(fd);
}

bool Id3TagReader::readV2(int fd) {
  auto found = [this] { return !title.empty() && !artist.empty() && !genre.empty(); };
  unsigned char h[10];
  if (!readAt(fd, 0, h, 10)) return false;
  if (h[3] >= 5) return false;
  const bool extended = h[5] & 0x40;
  uint64_t size = syncsafe(h + 6);
  // This flag announces a 10-byte footer, which the size in the header does not count.
  if (h[5] & 0x10) size += 10;
  // The tag must lie in the file; of a very large one only the first
  // kMaxTagBytes are walked.
  const uint64_t present = fileSize(fd);
  // The first test keeps the unsigned subtraction in the second from wrapping.
  if (present < 10 || size > present - 10) return false;
  const size_t length = size_t(std::min(size, kMaxTagBytes));
  std::vector<unsigned char> tag(length);
  if (length && !readAt(fd, 10, tag.data(), length)) return false;

  uint64_t offset = 0;
  if (extended) {
    if (length < 4) return found();
    // The first four bytes give the offset where the frames start. If it lies beyond the tag, the
    // loop does not run.
    offset = syncsafe(tag.data());
  }
  // A frame header takes 10 bytes. Testing offset < length first keeps the subtraction from
  // wrapping.
  while (offset < length && length - offset >= 10) {
    const unsigned char* f = tag.data() + offset;
    // A zero byte in place of a frame id means that padding has begun.
    if (f[0] == 0) break;
    std::string id = latin1Text(f, 4);
    if (id.empty()) break;
    uint64_t frameSize = (uint64_t(f[4]) << 24) | (uint64_t(f[5]) << 16) | (uint64_t(f[6]) << 8) | f[7];
    // One of these flag bits ends the whole walk, not just this frame; what was found before
    // stays.
    if (f[9] & (0x08 | 0x04 | 0x01)) break;
    // The frame's data as far as the tag holds it.
    const uint64_t available = std::min<uint64_t>(frameSize, length - offset - 10);
    const unsigned char* data = f + 10;
    if ((id[0] == 'T' || id[0] == 'W') && available > 0) {
      unsigned char encoding = data[0];
      // Encoding 0 is read as Latin-1. Values 1 to 25 end the walk, and higher ones yield an empty
      // text, so that frame is passed over.
      if (encoding >= 1 && encoding <= 25) break;
      std::string text = encoding == 0 ? latin1Text(data + 1, size_t(available - 1)) : std::string();
      if (!text.empty()) {
        texts.push_back(text);
        // With repeated frames the last one wins here, while texts keeps them all.
        if (id == "TIT2") title = text;
        else if (id == "TPE1") artist = text;
        else if (id == "TCON") genre = text;
      }
    }
    // Advances by the declared size, not the available one: a 20-byte frame at 0 puts the next at
    // 30. The 64-bit sum cannot wrap, and an oversized frame ends the loop.
    offset += 10 + frameSize;
  }
  return found();
}

void Id3TagReader::readV1(int fd) {
  const uint64_t size = fileSize(fd);
  // Guards the subtraction below: the tag is the last 128 bytes of the file.
  if (size < 128) return;
  unsigned char t[128];
  if (!readAt(fd, size - 128, t, 128) || t[0] != 'T' || t[1] != 'A' || t[2] != 'G') return;
  // Genre, title and artist are taken only where the ID3v2 tag gave none, so its values have
  // precedence.
  if (genre.empty() && t[127] < 148) {
    genre = id3v1Genre(t[127]);
    texts.push_back(genre);
  }
  if (title.empty()) {
    title = latin1Text(t + 3, 30);
    texts.push_back(title);
  }
  if (artist.empty()) {
    artist = latin1Text(t + 33, 30);
    texts.push_back(artist);
  }
  // These three fields are added in any case, even when empty.
  texts.push_back(latin1Text(t + 63, 30));
  texts.push_back(latin1Text(t + 93, 4));
  texts.push_back(latin1Text(t + 97, 30));
}

// ---------------------------------------------------------------- the base

CMusicTagFilter::~CMusicTagFilter() { closeFile(); }

void CMusicTagFilter::closeFile() {
  if (m_fd >= 0) close(m_fd);
  // -1 marks the file as closed, so a second call does nothing and GetChunk can refuse to work.
  m_fd = -1;
}

HRESULT CMusicTagFilter::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = m_clsid;
  return S_OK;
}

HRESULT CMusicTagFilter::Load(LPCOLESTR pszFileName, DWORD) {
  if (!pszFileName) return E_POINTER;
  // The file is not touched yet; one that cannot be opened is reported by Init.
  m_fileName = pszFileName;
  return S_OK;
}

HRESULT CMusicTagFilter::GetCurFile(LPOLESTR* ppszFileName) {
  return easyfilter::copyCurFile(m_fileName, ppszFileName);
}

SCODE CMusicTagFilter::Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes,
                            ULONG* pFlags) {
  try {
    m_chunkId = 0;
    m_textIndex = 0;
    m_summaryDone = false;
    m_currentText.clear();
    easyfilter::InitRequest request{m_chunksWanted, m_propertiesWanted};
    HRESULT hr = easyfilter::readInitRequest(grfFlags, cAttributes, aAttributes, &request, nullptr);
    if (FAILED(hr)) return hr;
    m_chunksWanted = request.emitChunks;
    m_propertiesWanted = request.emitProperties;
    if (m_fileName.empty()) return E_FAIL;
    // Init may be called again on the same object; the earlier descriptor would leak without this.
    closeFile();
    m_fd = open(m_fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) return FILTER_E_ACCESS;
    // Emptied before readTags, so that texts of an earlier file cannot remain.
    m_texts.clear();
    readTags();
    if (pFlags) *pFlags = IFILTER_FLAGS_OLE_PROPERTIES;
    return S_OK;
  } catch (HRESULT hr) {
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

SCODE CMusicTagFilter::GetChunk(STAT_CHUNK* pStat) {
  if (!pStat) return E_POINTER;
  if (m_fd < 0) return FILTER_E_ACCESS;
  if (!m_propertiesWanted && !m_chunksWanted && endWhenNothingWanted())
    return FILTER_E_END_OF_CHUNKS;
  if (m_propertiesWanted && nextValueChunk()) {
    static const struct {
      const GUID* set;
      PROPID id;
    } kValues[4] = {{&FMTID_SummaryInformation, PIDSI_TITLE},
                    {&FMTID_SummaryInformation, PIDSI_TITLE},
                    {&FMTID_SummaryInformation, PIDSI_AUTHOR},
                    {&FMTID_DocSummaryInformation, 2}};
    // Uses the id before it is incremented, while GetValue uses it afterwards; both must agree. On
    // the third value chunk m_chunkId is 2 here, which selects the author, and 3 in GetValue,
    // which selects artist().
    const auto& v = kValues[std::min<ULONG>(m_chunkId, 3)];
    *pStat = STAT_CHUNK{};
    pStat->attribute.guidPropSet = *v.set;
    pStat->attribute.psProperty.ulKind = PRSPEC_PROPID;
    pStat->attribute.psProperty.propid = v.id;
    pStat->flags = CHUNK_VALUE;
    pStat->breakType = CHUNK_EOW;
    pStat->idChunk = ++m_chunkId;
    pStat->idChunkSource = 0;
    pStat->locale = easyfilter::kSystemDefaultLocale;
    m_valueChunk = true;
    m_valueGiven = false;
    return S_OK;
  }
  // Reached once the last text has been handed out, and at once for a file without texts, which
  // then gets no summary either.
  if (m_textIndex == m_texts.size()) return FILTER_E_END_OF_CHUNKS;
  if (!m_summaryDone) {
    std::string summary;
    if (!artist().empty()) summary += "Artist: " + artist() + "\n";
    if (!title().empty()) summary += "Title: " + title() + "\n";
    if (!genre().empty()) summary += "Genre: " + genre() + "\n";
    if (!summary.empty()) summary += "\n";
    m_currentText = summary;
    m_summaryDone = true;
  }
  // True in the same call when the summary came out empty. A summary not read to its end is kept
  // and continued in the next chunk.
  if (m_currentText.empty()) {
    m_currentText = m_texts[m_textIndex++];
    // The blank keeps the last word of one text from running into the first of the next.
    if (m_textIndex < m_texts.size() || blankAfterLastText()) m_currentText += ' ';
  }
  *pStat = STAT_CHUNK{};
  pStat->attribute.guidPropSet = PSGUID_STORAGE;
  pStat->attribute.psProperty.ulKind = PRSPEC_PROPID;
  pStat->attribute.psProperty.propid = PID_STG_CONTENTS;
  pStat->flags = CHUNK_TEXT;
  pStat->breakType = CHUNK_EOS;
  pStat->idChunk = pStat->idChunkSource = ++m_chunkId;
  pStat->locale = easyfilter::kSystemDefaultLocale;
  m_valueChunk = false;
  return S_OK;
}

SCODE CMusicTagFilter::GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) {
  if (!pcwcBuffer || !awcBuffer) return E_POINTER;
  if (m_valueChunk) return FILTER_E_NO_MORE_TEXT;
  if (m_currentText.empty()) return FILTER_E_NO_TEXT;
  easyfilter::giveText(m_currentText, pcwcBuffer, awcBuffer);
  // The last piece already carries the end mark: ten ASCII letters read through a buffer of four
  // give S_OK twice and then FILTER_S_LAST_TEXT with two letters.
  return m_currentText.empty() ? FILTER_S_LAST_TEXT : S_OK;
}

SCODE CMusicTagFilter::GetValue(PROPVARIANT** ppPropValue) {
  if (!ppPropValue) return E_POINTER;
  if (!m_valueChunk) return FILTER_E_NO_VALUES;
  if (m_valueGiven) return FILTER_E_NO_MORE_VALUES;
  std::string value = m_chunkId <= 2 ? title() : m_chunkId == 3 ? artist() : genre();
  PROPVARIANT* pv = easyfilter::newStringValue(value);
  if (!pv) return E_OUTOFMEMORY;
  *ppPropValue = pv;
  // Set only after the allocation succeeded, so a call that ran out of memory can be repeated.
  m_valueGiven = true;
  return S_OK;
}

void CMp3Filter::readTags() {
  // Needs the descriptor that Init has just opened. All four results are overwritten, so nothing
  // of an earlier file survives.
  Id3TagReader reader(m_fd);
  m_texts = reader.texts;
  m_title = reader.title;
  m_artist = reader.artist;
  m_genre = reader.genre;
}

}  // namespace qorfilters
