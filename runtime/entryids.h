// Entry identifiers of the mail layer as text, and the holder of a buffer
// that the mail layer allocated. Both mail and PIM sessions use them.
//
// The text is upper-case hexadecimal, two digits a byte, high nibble first.
// The whole value is written: a shortened identifier names nothing that can
// be opened again, and a store that cannot keep a long key refuses it itself.
#pragma once

#include "platform/win/types.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace QOR {

std::string hexFromBinary(const void* bytes, std::size_t count);

// As many bytes as the text has pairs of characters (a last odd one is
// ignored). Read leniently, as identifiers always were: a decimal digit is its
// value, anything else its lower-case code less 87, so "a"-"f" and "A"-"F" are
// 10-15; nothing is checked.
std::vector<BYTE> binaryFromHex(std::string_view text);

// Frees one buffer through its session's `freeBuffer` when the reading scope
// ends; a failure to free is the session's to log and never leaves here.
template <class Session>
class CAutoBuffer {
 public:
  CAutoBuffer(Session* session, void* buffer) : session_(session), buffer_(buffer) {}
  CAutoBuffer(const CAutoBuffer&) = delete;
  CAutoBuffer& operator=(const CAutoBuffer&) = delete;
  virtual ~CAutoBuffer() {
    if (!buffer_ || !session_) return;
    try {
      session_->freeBuffer(buffer_);
    } catch (...) {
    }
    buffer_ = nullptr;
  }

  void* get() const { return buffer_; }

 private:
  Session* session_;
  void* buffer_;
};

}  // namespace QOR
