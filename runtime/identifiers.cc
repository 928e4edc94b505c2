// GUID texts, MD5 through GLib's checksums (no cryptographic library to
// load in every program), and the stop watch.
#include "runtime/identifiers.h"

#include "runtime/utf16.h"

#include <glib.h>

#include <algorithm>
#include <chrono>

Cguid::Cguid(const GUID* guid) : guid_(guid ? *guid : newGuid()) {}

const _bstr_t& Cguid::getString() {
  // Formatted at the first call; later calls return the same member, so the reference lives as
  // long as the object.
  if (text_.isNull()) text_ = _bstr_t(guidToString(guid_));
  return text_;
}

std::string createGuidString() {
  const std::string braced = guidToString(newGuid());
  return braced.substr(1, braced.size() - 2);
}

void CMD5Hash::ContextFree::operator()(GChecksum* context) const { g_checksum_free(context); }

CMD5Hash::CMD5Hash() : context_(g_checksum_new(G_CHECKSUM_MD5)) {}

CMD5Hash::~CMD5Hash() = default;

bool CMD5Hash::update(const void* bytes, DWORD length, DWORD) {
  // A read digest is final: later data would not change it.
  if (!context_ || !digest_.empty()) return false;
  // GLib takes a negative length to mean "up to the terminating zero"; the unsigned 32-bit length
  // stays non-negative in a 64-bit gssize.
  g_checksum_update(context_.get(), static_cast<const guchar*>(bytes), gssize(length));
  return true;
}

bool CMD5Hash::update(const std::string& text) {
  std::string bytes;
  // ASCII text (most of it) is its own UTF-16 units, without a conversion.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; })) {
    bytes.assign(text.size() * 2, '\0');
    // The zeros filled in above stay as the high bytes: "AB" gives 41 00 42 00.
    for (size_t i = 0; i < text.size(); ++i) bytes[2 * i] = text[i];
    return update(bytes.data(), DWORD(bytes.size()));
  }
  const std::u16string units = utf8ToUtf16(text);
  bytes.reserve(units.size() * 2);
  // Low byte first, whatever the machine's own order: U+20AC gives AC 20. A character above U+FFFF
  // comes as two surrogate units, so four bytes.
  for (char16_t u : units) {
    bytes += char(u & 0xFF);
    bytes += char(u >> 8);
  }
  return update(bytes.data(), DWORD(bytes.size()));
}

bool CMD5Hash::update(const _bstr_t& text) {
  // Nothing is added, but the answer is the one a real update would give: false once the digest
  // has been read.
  if (text.isNull()) return isValid() && digest_.empty();
  return update(text.str());
}

const BYTE* CMD5Hash::getValue() {
  if (!digest_.empty()) return digest_.data();
  if (!context_) return nullptr;
  std::vector<BYTE> digest(g_checksum_type_get_length(G_CHECKSUM_MD5));
  // Goes in as the room in the buffer and comes back as the bytes written.
  gsize length = digest.size();
  g_checksum_get_digest(context_.get(), digest.data(), &length);
  if (length == 0) {
    // The digest cannot be finished twice: nothing can be read any more.
    context_.reset();
    return nullptr;
  }
  digest.resize(length);
  // From here on the filled digest_ makes update refuse data and getValue return the same bytes.
  digest_ = std::move(digest);
  length_ = DWORD(length);
  return digest_.data();
}

DWORD CMD5Hash::getLength() {
  if (digest_.empty() && !getValue()) return 0;
  return length_;
}

namespace {
const auto kProcessStart = std::chrono::steady_clock::now();

DWORD processMilliseconds() {
  // Wraps after 2^32 ms, about 49.7 days; the unsigned subtraction in elapsed still gives the
  // right span across one wrap.
  return DWORD(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - kProcessStart)
                   .count());
}
}  // namespace

DWORD CStopWatch::start() {
  points_.clear();
  return lap("start");
}

DWORD CStopWatch::lap(const std::string& name) {
  const DWORD now = processMilliseconds();
  points_.push_back({name, now});
  return now;
}

DWORD CStopWatch::finish() {
  lap("finish");
  // With no earlier point, both indexes are 0 and elapsed answers 0.
  return elapsed(0, int(points_.size()) - 1);
}

DWORD CStopWatch::elapsed(int from, int to) const {
  if (from < 0 || to < 0 || from >= to || size_t(to) >= points_.size()) return 0;
  return points_[size_t(to)].time - points_[size_t(from)].time;
}
