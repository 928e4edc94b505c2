// GUID texts, MD5 digests and the stop watch of the timing logs.
//
// The braced GUID text of a GUID is `guidToString` (platform/win/types.h).
#pragma once

#include "platform/win/types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct _GChecksum;

class Cguid {
 public:
  // A copy of `guid`; a new GUID when it is null.
  explicit Cguid(const GUID* guid = nullptr);
  virtual ~Cguid() = default;

  const GUID& getGuid() const { return guid_; }
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case; made once.
  const _bstr_t& getString();

 private:
  GUID guid_;
  _bstr_t text_;
};

// A new GUID's text without braces (36 characters).
std::string createGuidString();

class CMD5Hash {
 public:
  // Prepares an MD5 digest; when that fails the object is not valid and
  // every later call fails.
  CMD5Hash();
  CMD5Hash(const CMD5Hash&) = delete;
  CMD5Hash& operator=(const CMD5Hash&) = delete;
  virtual ~CMD5Hash();

  bool isValid() const { return context_ != nullptr; }
  // Adds bytes; `flags` is accepted for shape. False once the digest has
  // been read, or when the digest is not valid.
  bool update(const void* bytes, DWORD length, DWORD flags = 0);
  // Adds the text's UTF-16 code units, two bytes each, little-endian,
  // without a terminator.
  bool update(const std::string& text);
  // The same for a BSTR; a null string adds nothing.
  bool update(const _bstr_t& text);
  // The digest bytes, computed at the first call and kept; null when the
  // digest cannot be read.
  const BYTE* getValue();
  // 16 once the digest is read (it is read when needed); 0 when it cannot be.
  DWORD getLength();

 private:
  struct ContextFree {
    void operator()(_GChecksum* context) const;
  };
  std::unique_ptr<_GChecksum, ContextFree> context_;
  DWORD length_ = 0;
  std::vector<BYTE> digest_;
};

class CStopWatch {
 public:
  struct Point {
    std::string name;
    DWORD time;  // milliseconds since the process started
  };

  CStopWatch() = default;
  virtual ~CStopWatch() = default;

  // Forgets the points and records "start".
  DWORD start();
  DWORD lap(const std::string& name);
  // Records "finish"; the milliseconds from the first to the last point.
  DWORD finish();
  // The time of point `to` less that of point `from`; 0 unless
  // 0 <= from < to < the number of points.
  DWORD elapsed(int from, int to) const;

 private:
  std::vector<Point> points_;
};
