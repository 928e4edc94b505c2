// GUID texts, MD5 through OpenSSL's EVP interface, and the stop watch.
#include "runtime/identifiers.h"

#include "runtime/utf16.h"

#include <openssl/evp.h>

#include <chrono>

Cguid::Cguid(const GUID* guid) : guid_(guid ? *guid : newGuid()) {}

const _bstr_t& Cguid::getString() {
  if (text_.isNull()) text_ = _bstr_t(guidToString(guid_));
  return text_;
}

std::string createGuidString() {
  const std::string braced = guidToString(newGuid());
  return braced.substr(1, braced.size() - 2);
}

void CMD5Hash::ContextFree::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

CMD5Hash::CMD5Hash() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1) {
    context_.reset(context);
  } else {
    EVP_MD_CTX_free(context);
  }
}

CMD5Hash::~CMD5Hash() = default;

bool CMD5Hash::update(const void* bytes, DWORD length, DWORD) {
  // A read digest is final: later data would not change it.
  if (!context_ || !digest_.empty()) return false;
  return EVP_DigestUpdate(context_.get(), bytes, length) == 1;
}

bool CMD5Hash::update(const std::string& text) {
  const std::u16string units = utf8ToUtf16(text);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    bytes += char(u & 0xFF);
    bytes += char(u >> 8);
  }
  return update(bytes.data(), DWORD(bytes.size()));
}

bool CMD5Hash::update(const _bstr_t& text) {
  if (text.isNull()) return isValid() && digest_.empty();
  return update(text.str());
}

const BYTE* CMD5Hash::getValue() {
  if (!digest_.empty()) return digest_.data();
  if (!context_) return nullptr;
  std::vector<BYTE> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length == 0) {
    // The digest cannot be finished twice: nothing can be read any more.
    context_.reset();
    return nullptr;
  }
  digest.resize(length);
  digest_ = std::move(digest);
  length_ = length;
  return digest_.data();
}

DWORD CMD5Hash::getLength() {
  if (digest_.empty() && !getValue()) return 0;
  return length_;
}

namespace {
const auto kProcessStart = std::chrono::steady_clock::now();

DWORD processMilliseconds() {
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
  return elapsed(0, int(points_.size()) - 1);
}

DWORD CStopWatch::elapsed(int from, int to) const {
  if (from < 0 || to < 0 || from >= to || size_t(to) >= points_.size()) return 0;
  return points_[size_t(to)].time - points_[size_t(from)].time;
}
