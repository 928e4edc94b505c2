// The framed protocol between the daemon and its filter hosts, over a
// connected AF_UNIX stream socket (a socketpair made by the daemon).
//
// A frame is a 32-bit little-endian length (of what follows), a one-byte
// type and the payload. Integers are little-endian; a string is a 32-bit
// length and its bytes; a property key is the set GUID (16 bytes: Data1,
// Data2, Data3 little-endian, Data4), a byte (1 = number, 0 = name) and the
// number (32-bit) or the name (string).
//
// Daemon -> host:
//   'F' filter:    u64 request, string path
//   'R' register:  u64 request, string library path (DllRegisterServer)
// Host -> daemon:
//   'T' text:      key, string UTF-8 text (a piece of one chunk's text)
//   'V' value:     key, value (byte kind, then by kind: i64 integer or file
//                  time, f64 real, string text, u32 count + strings)
//   'E' end:       u64 request, i32 HRESULT, byte status (documents.status),
//                  string filter class id ("" when none was found), byte 1
//                  when the host ends after this request (it holds more
//                  memory than it may keep), else 0
// A host answers requests one at a time, in order; a request's 'T' and 'V'
// frames come before its 'E'.
#pragma once

#include "platform/index/common.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ci::protocol {

constexpr uint32_t kMaxFrame = 64u << 20;

class Writer {
 public:
  explicit Writer(char type) { buf_.resize(4); buf_.push_back(type); }
  Writer& u8(uint8_t v) { buf_.push_back(char(v)); return *this; }
  Writer& u32(uint32_t v);
  Writer& u64(uint64_t v);
  Writer& i64(int64_t v) { return u64(uint64_t(v)); }
  Writer& f64(double v);
  Writer& str(std::string_view s);
  Writer& key(const PropertyKey& k);
  Writer& value(const PropertyValue& v);
  // The frame with its length filled in.
  const std::string& frame();

 private:
  std::string buf_;
};

class Reader {
 public:
  explicit Reader(std::string_view payload) : p_(payload) {}
  uint8_t u8();
  uint32_t u32();
  uint64_t u64();
  int64_t i64() { return int64_t(u64()); }
  double f64();
  std::string str();
  PropertyKey key();
  PropertyValue value();
  // Set once a read ran past the end (the frame is malformed).
  bool bad() const { return bad_; }

 private:
  bool take(void* out, size_t n);
  std::string_view p_;
  bool bad_ = false;
};

// Blocking I/O of whole frames on `fd`. writeFrame: false when the peer is
// gone. readFrame: false at end of file or on an error or a malformed
// length; `type` and `payload` are set on success.
bool writeFrame(int fd, const std::string& frame);
bool readFrame(int fd, char* type, std::string* payload);

// Reads whole frames from one stream through a buffer: a read takes in
// every frame that has arrived, so a document's frames cost a few system
// calls instead of two each (the daemon reads a host's answers so).
class FrameReader {
 public:
  // Reads from `fd` from now on, dropping what was buffered.
  void reset(int fd);
  // A whole frame is buffered: take() needs no read, and poll() would not
  // tell of it.
  bool ready() const;
  // As readFrame.
  bool take(char* type, std::string* payload);

 private:
  static constexpr size_t kChunk = 64u << 10;
  int fd_ = -1;
  std::string buffer_;  // kChunk bytes once used
  size_t at_ = 0;       // where the next frame begins in buffer_
  size_t end_ = 0;      // where what was read ends
};

}  // namespace ci::protocol
