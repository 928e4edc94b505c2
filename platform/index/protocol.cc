/*
 * Writer builds a frame in memory behind space kept for its length, and Reader consumes a payload
 * from the front, remembering the first failure. The functions on descriptors move whole frames:
 * writeFrame and readFrame work directly on the socket, while FrameReader keeps bytes left over
 * between calls. So one stream must not be switched from FrameReader to readFrame while frames are
 * still buffered.
 */
#include "platform/index/protocol.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ci::protocol {

Writer& Writer::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) buf_.push_back(char((v >> (8 * i)) & 0xFF));
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) buf_.push_back(char((v >> (8 * i)) & 0xFF));
  return *this;
}

// Sends the bit pattern as an integer, so the byte order is that of u64() and no precision is
// lost.
Writer& Writer::f64(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return u64(bits);
}

Writer& Writer::str(std::string_view s) {
  u32(uint32_t(s.size()));
  buf_.append(s);
  return *this;
}

Writer& Writer::key(const PropertyKey& k) {
  u32(k.set.Data1);
  u8(uint8_t(k.set.Data2 & 0xFF)).u8(uint8_t(k.set.Data2 >> 8));
  u8(uint8_t(k.set.Data3 & 0xFF)).u8(uint8_t(k.set.Data3 >> 8));
  for (uint8_t b : k.set.Data4) u8(b);
  if (k.id) {
    u8(1).u32(*k.id);
  } else {
    u8(0).str(k.name);
  }
  return *this;
}

// The kind goes first because it tells the reader which fields follow; an Empty value is just five
// bytes, kind and vt.
Writer& Writer::value(const PropertyValue& v) {
  using K = PropertyValue::Kind;
  u8(uint8_t(v.kind));
  u32(v.vt);
  switch (v.kind) {
    case K::Empty: break;
    case K::Integer:
    case K::FileTime: i64(v.integer); break;
    case K::Real: f64(v.real); break;
    case K::Text: str(v.text); break;
    case K::TextList:
      u32(uint32_t(v.list.size()));
      for (const std::string& s : v.list) str(s);
      break;
  }
  return *this;
}

// The length leaves out its own four bytes but counts the type: a type and three payload bytes
// make a buffer of 8 and a length of 4. Only those four bytes are overwritten.
const std::string& Writer::frame() {
  uint32_t n = uint32_t(buf_.size() - 4);
  for (int i = 0; i < 4; ++i) buf_[size_t(i)] = char((n >> (8 * i)) & 0xFF);
  return buf_;
}

// Failure is sticky and yields zeros, so a caller may decode a whole payload and check bad() once
// at the end.
bool Reader::take(void* out, size_t n) {
  if (bad_ || p_.size() < n) {
    bad_ = true;
    std::memset(out, 0, n);
    return false;
  }
  std::memcpy(out, p_.data(), n);
  p_.remove_prefix(n);
  return true;
}

uint8_t Reader::u8() {
  uint8_t v;
  take(&v, 1);
  return v;
}

uint32_t Reader::u32() {
  uint8_t b[4];
  take(b, 4);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint64_t Reader::u64() {
  uint64_t lo = u32();
  uint64_t hi = u32();
  return lo | hi << 32;
}

double Reader::f64() {
  uint64_t bits = u64();
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

std::string Reader::str() {
  uint32_t n = u32();
  // Checked before the string is made, so a false length cannot cause a huge allocation.
  if (bad_ || p_.size() < n) {
    bad_ = true;
    return {};
  }
  std::string s(p_.substr(0, n));
  p_.remove_prefix(n);
  return s;
}

PropertyKey Reader::key() {
  PropertyKey k;
  k.set.Data1 = u32();
  k.set.Data2 = uint16_t(u8() | u8() << 8);
  k.set.Data3 = uint16_t(u8() | u8() << 8);
  for (uint8_t& b : k.set.Data4) b = u8();
  if (u8())
    k.id = u32();
  else
    k.name = str();
  return k;
}

PropertyValue Reader::value() {
  using K = PropertyValue::Kind;
  PropertyValue v;
  uint8_t kind = u8();
  v.vt = VARTYPE(u32());
  // Checked before the cast; a kind added after TextList must move this bound.
  if (kind > uint8_t(K::TextList)) {
    bad_ = true;
    return v;
  }
  v.kind = K(kind);
  switch (v.kind) {
    case K::Empty: break;
    case K::Integer:
    case K::FileTime: v.integer = i64(); break;
    case K::Real: v.real = f64(); break;
    case K::Text: v.text = str(); break;
    case K::TextList: {
      uint32_t n = u32();
      // Testing bad_ ends the loop at the first failed string, however large the count claims to
      // be.
      for (uint32_t i = 0; i < n && !bad_; ++i) v.list.push_back(str());
      break;
    }
  }
  return v;
}

namespace {

// A write may accept only part of the bytes, so it continues from where the last one stopped.
bool writeAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// A frame's length, as its first four bytes give it (little-endian).
uint32_t lengthAt(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

bool readAll(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace

bool writeFrame(int fd, const std::string& frame) { return writeAll(fd, frame.data(), frame.size()); }

bool readFrame(int fd, char* type, std::string* payload) {
  char head[5];
  if (!readAll(fd, head, 5)) return false;
  const uint32_t n = lengthAt(head);
  if (n < 1 || n > kMaxFrame) return false;
  *type = head[4];
  payload->resize(n - 1);
  // A length of 1 is a type alone, with nothing more to read.
  return n == 1 || readAll(fd, payload->data(), n - 1);
}

void FrameReader::reset(int fd) {
  fd_ = fd;
  at_ = end_ = 0;
}

bool FrameReader::ready() const {
  const size_t have = end_ - at_;
  if (have < 5) return false;
  const uint32_t n = lengthAt(buffer_.data() + at_);
  // A malformed length is ready too: take() tells of it without a read.
  return n < 1 || n > kMaxFrame || have >= 4 + size_t(n);
}

bool FrameReader::take(char* type, std::string* payload) {
  if (buffer_.empty()) buffer_.resize(kChunk);
  for (;;) {
    const size_t have = end_ - at_;
    if (have >= 5) {
      const uint32_t n = lengthAt(buffer_.data() + at_);
      if (n < 1 || n > kMaxFrame) return false;
      *type = buffer_[at_ + 4];
      if (have >= 4 + size_t(n)) {
        payload->assign(buffer_.data() + at_ + 5, n - 1);
        at_ += 4 + size_t(n);
        if (at_ == end_) at_ = end_ = 0;
        return true;
      }
      // Everything buffered belongs to this frame. With n = 100000 and 65536 bytes buffered, 65531
      // are copied and exactly 34468 read, leaving the next frame in the socket.
      if (4 + size_t(n) > kChunk) {
        // Longer than the buffer: the rest goes straight into the payload.
        payload->assign(buffer_.data() + at_ + 5, have - 5);
        const size_t got = have - 5;
        payload->resize(n - 1);
        at_ = end_ = 0;
        return readAll(fd_, payload->data() + got, n - 1 - got);
      }
    }
    // Moving the partial frame to the front guarantees room behind it; a read of zero bytes would
    // return 0 and pass for end of file.
    if (at_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + at_, have);
      at_ = 0;
      end_ = have;
    }
    ssize_t r;
    do {
      r = ::read(fd_, buffer_.data() + end_, kChunk - end_);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    end_ += size_t(r);
  }
}

}  // namespace ci::protocol
