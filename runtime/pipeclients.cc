// Clients of the item fetch pipes.
#include "runtime/pipeclients.h"

#include "platform/win/pipe.h"
#include "runtime/locks.h"
#include "runtime/utf16.h"

#include <cstring>

struct CFetchRequestLayout {
  static_assert(sizeof(CFetchRequestClient) == CFetchRequestClient::kPacketSize);
  static_assert(sizeof(CMessageServerClient) == CFetchRequestClient::kPacketSize);
  static_assert(sizeof(CPimServerClient) == CFetchRequestClient::kPacketSize);
  static_assert(sizeof(CFetchRequestPacket) == CFetchRequestClient::kPacketSize);
  static_assert(offsetof(CFetchRequestClient, key_) == 0);
  static_assert(offsetof(CFetchRequestClient, savePath_) == 522);
  static_assert(offsetof(CFetchRequestClient, complete_) == 1044);
  static_assert(offsetof(CFetchRequestClient, zero_) == 1045);
  static_assert(offsetof(CFetchRequestClient, result_) == 1048);
};

namespace {

// UTF-16LE into a zero-filled field; false when it would not leave room for
// the terminating zero.
bool putText(unsigned char* field, const std::u16string& text) {
  if (text.size() >= CFetchRequestClient::kTextUnits) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    field[2 * i] = uint8_t(text[i] & 0xFF);
    field[2 * i + 1] = uint8_t(text[i] >> 8);
  }
  return true;
}

std::string getText(const unsigned char* field) {
  std::u16string text;
  for (size_t i = 0; i < CFetchRequestClient::kTextUnits; ++i) {
    const char16_t unit = char16_t(field[2 * i] | (field[2 * i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return utf16ToUtf8(text);
}

}  // namespace

CFetchRequestClient::CFetchRequestClient() { memset(this, 0, kPacketSize); }

HRESULT CFetchRequestClient::exchange(const char* pipeName, const char* readyEventName,
                                      const std::string& key, const std::string& savePath,
                                      bool complete, DWORD timeout, DWORD readyTimeout) {
  // A text that does not fit is refused, never cut: a cut path names
  // another file. Checked before the wait, so that a refused call does not
  // take the server's ready signal from another client.
  const std::u16string key16 = utf8ToUtf16(key);
  const std::u16string path16 = utf8ToUtf16(savePath);
  if (key16.size() >= kTextUnits || path16.size() >= kTextUnits) return E_INVALIDARG;

  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, readyEventName);
  if (!ready) return hresultFromLastError();
  QOR::CAutoHandle holder(ready);

  switch (WaitForSingleObject(ready, readyTimeout)) {
    case WAIT_OBJECT_0: break;
    case WAIT_TIMEOUT: return HRESULT_FROM_WIN32(WAIT_TIMEOUT);
    default: return hresultFromLastError();
  }

  memset(this, 0, kPacketSize);
  putText(key_, key16);
  putText(savePath_, path16);
  complete_ = complete ? 1 : 0;
  const uint32_t failed = uint32_t(E_FAIL);
  for (int i = 0; i < 4; ++i) result_[i] = uint8_t(failed >> (8 * i));

  DWORD read = 0;
  if (!CallNamedPipeW(pipeName, this, DWORD(kPacketSize), this, DWORD(kPacketSize), &read, timeout)) {
    const DWORD error = GetLastError();
    // A call that never reached the server gives its turn back: the server
    // signals only once per wait for a client, so a turn taken and lost
    // would leave every later client (and its own stop) waiting for ever.
    if (error == ERROR_SEM_TIMEOUT || error == ERROR_PIPE_BUSY || error == ERROR_FILE_NOT_FOUND)
      SetEvent(ready);
    return HRESULT_FROM_WIN32(error);
  }
  if (read != kPacketSize) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  uint32_t result = 0;
  for (int i = 0; i < 4; ++i) result |= uint32_t(result_[i]) << (8 * i);
  return HRESULT(result);
}

HRESULT CMessageServerClient::get(const std::string& key, const std::string& savePath, bool complete,
                                  DWORD timeout, DWORD readyTimeout) {
  return exchange(kMessageServerPipe, kMessageServerReadyEvent, key, savePath, complete, timeout,
                  readyTimeout);
}

HRESULT CPimServerClient::get(const std::string& key, const std::string& savePath, bool complete,
                              DWORD timeout, DWORD readyTimeout) {
  return exchange(kPimServerPipe, kPimServerReadyEvent, key, savePath, complete, timeout,
                  readyTimeout);
}

std::string CFetchRequestPacket::key() const { return getText(key_); }

std::string CFetchRequestPacket::savePath() const { return getText(savePath_); }

void CFetchRequestPacket::setResult(HRESULT result) {
  for (int i = 0; i < 4; ++i) result_[i] = uint8_t(uint32_t(result) >> (8 * i));
}
