/*
 * Walks the start of an Ogg file by hand: past the first page, into the second, and through its
 * vendor string and comment list. The bounded Reader refuses a length the file cannot hold, and
 * readVorbisComments turns what it reads into texts and named values. readTags must run before
 * nextValueChunk and the value getters, because it fills the map and the countdown they use.
 */
#include "filters/oggfilter.h"

#include "filters/easyfilterbase.h"

#include <sys/stat.h>
#include <unistd.h>

namespace qorfilters {

namespace {

// Sequential reads over the file, every length checked against what is left.
class Reader {
 public:
  // A failed fstat or an empty file gives size 0, so every later read of one byte or more is
  // refused.
  explicit Reader(int fd) : fd_(fd) {
    struct stat st{};
    size_ = fstat(fd, &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
  }
  bool bytes(unsigned char* out, uint64_t n) {
    // Comparing with the rest of the file avoids an overflow in pos_ + n. With size 100 and
    // position 90, n = 11 is refused and n = 10 passes.
    if (n > size_ - std::min(pos_, size_)) return false;
    size_t done = 0;
    while (done < n) {
      ssize_t r = pread(fd_, out + done, size_t(n - done), off_t(pos_ + done));
      if (r <= 0) return false;
      done += size_t(r);
    }
    pos_ += n;
    return true;
  }
  bool skip(uint64_t n) {
    if (n > size_ - std::min(pos_, size_)) return false;
    pos_ += n;
    return true;
  }
  bool u8(unsigned* v) {
    unsigned char b;
    if (!bytes(&b, 1)) return false;
    *v = b;
    return true;
  }
  bool u32(uint32_t* v) {
    unsigned char b[4];
    if (!bytes(b, 4)) return false;
    *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
  }
  // A length-prefixed string; refused when longer than what is left or
  // than `limit`.
  bool string(std::string* s, uint64_t limit) {
    uint32_t n;
    // The limit is checked before the assign, so a huge length prefix cannot cause a huge
    // allocation.
    if (!u32(&n) || n > limit) return false;
    s->assign(n, '\0');
    return bytes(reinterpret_cast<unsigned char*>(s->data()), n);
  }
  bool capture() {
    unsigned char b[4];
    return bytes(b, 4) && b[0] == 0x4F && b[1] == 0x67 && b[2] == 0x67 && b[3] == 0x53;
  }

 private:
  int fd_;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
};

std::string latin1(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      text += char(c);
    } else {
      // Bytes from 0x80 up become two UTF-8 bytes: 0xE9 gives 0xC3 0xA9.
      text += char(0xC0 | (c >> 6));
      text += char(0x80 | (c & 0x3F));
    }
  }
  return text;
}

}  // namespace

bool readVorbisComments(int fd, std::vector<std::string>& texts,
                        std::map<std::string, std::string>& values, bool* complete) {
  *complete = false;
  Reader r(fd);
  unsigned count;
  // The segment count is at offset 26 of a page header: 4 magic bytes plus 22 skipped. The lacing
  // values that follow add up to the length of the page body.
  if (!r.capture() || !r.skip(22) || !r.u8(&count)) return false;
  uint64_t sum = 0;
  for (unsigned i = 0; i < count; ++i) {
    unsigned lacing;
    if (!r.u8(&lacing)) return false;
    sum += lacing;
  }
  if (!r.skip(sum)) return false;
  // Skips the second page's lacing table plus 7 bytes, the packet type and the word vorbis, to
  // reach the vendor length. A count of 10 skips 17.
  if (!r.capture() || !r.skip(22) || !r.u8(&count) || !r.skip(uint64_t(count) + 7)) return false;
  std::string vendor;
  if (!r.string(&vendor, kMaxTagBytes)) return false;
  texts.push_back(latin1(vendor));
  uint64_t kept = vendor.size();
  uint32_t comments;
  // From here on a short or oversized block still returns true with complete unset: the texts read
  // so far stay, but no value chunks follow.
  if (!r.u32(&comments)) return true;
  // Empty comments cost no bytes of the budget, yet each is a text to keep.
  if (comments > kMaxTagTexts - 1) return true;
  for (uint32_t i = 0; i < comments; ++i) {
    std::string comment;
    // Vendor string and comments share one budget, so each comment may only use what the earlier
    // ones left.
    if (!r.string(&comment, kMaxTagBytes - kept)) return true;
    kept += comment.size();
    std::string name, gathered;
    for (unsigned char c : comment) {
      if (c == '=') {
        name = gathered;
        gathered.clear();
      } else {
        gathered += char(c);
      }
    }
    std::string value = latin1(gathered);
    texts.push_back(value);
    if ((name == "TITLE" || name == "ARTIST" || name == "GENRE") && !values.count(name))
      values[name] = value;
  }
  *complete = true;
  return true;
}

void COggVorbisFilter::readTags() {
  bool complete = false;
  m_values.clear();
  m_commentsRead = readVorbisComments(m_fd, m_texts, m_values, &complete);
  m_valueChunksLeft = m_commentsRead && complete ? 4 : 0;
}

bool COggVorbisFilter::nextValueChunk() {
  if (m_valueChunksLeft <= 0) return false;
  --m_valueChunksLeft;
  return true;
}

std::string COggVorbisFilter::value(const char* name) const {
  auto it = m_values.find(name);
  return it == m_values.end() ? std::string() : it->second;
}

}  // namespace qorfilters
