// Clients of the source monitors' item fetch pipes.
//
// CMessageServerClient (mail messages) and CPimServerClient (PIM items) are
// each the 1052-byte request packet of their server, laid out byte for
// byte as the servers read it (little-endian, text UTF-16LE):
//   0     key: 261 UTF-16 code units, the last one a terminating zero
//   522   save path: the same
//   1044  complete: 1 the whole item, 0 the body only
//   1045  three zero bytes
//   1048  result: an HRESULT, E_FAIL until the server writes its own
// `get` waits until the server says it is ready for one connection, sends
// the packet and reads the reply into the same packet. Failures are
// returned, never thrown.
#pragma once

#include "platform/win/kernel.h"
#include "platform/win/types.h"

#include <cstddef>
#include <string>

// How long `get` waits for the server to be ready by default: a running
// server is ready after its current request, so only a server that does
// not run (or hangs) makes a caller wait this long.
constexpr DWORD kPipeServerReadyTimeout = 30000;

// The packet and the exchange the two clients share (no virtual members: the
// object is the packet).
class CFetchRequestClient {
 public:
  static constexpr size_t kTextUnits = 261;  // with the terminating zero
  static constexpr size_t kPacketSize = 1052;

  // Zero-filled.
  CFetchRequestClient();

  // The packet as it stands (what the next `get` sent and received).
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(this); }

 protected:
  // `timeout`: for CallNamedPipeW, 0 = the pipe's default. `readyTimeout`:
  // how long to wait for the ready event (HRESULT_FROM_WIN32(WAIT_TIMEOUT)
  // when it runs out). A key or save path longer than 260 UTF-16 code units
  // is refused with E_INVALIDARG before anything is waited for.
  HRESULT exchange(const char* pipeName, const char* readyEventName, const std::string& key,
                   const std::string& savePath, bool complete, DWORD timeout, DWORD readyTimeout);

 private:
  unsigned char key_[kTextUnits * 2];
  unsigned char savePath_[kTextUnits * 2];
  unsigned char complete_;
  unsigned char zero_[3];
  unsigned char result_[4];
  friend struct CFetchRequestLayout;
  friend class CFetchRequestPacket;
};

// The same packet on the server's side: read whole from the pipe into
// `buffer`, its fields read, its result set, and written back.
class CFetchRequestPacket : public CFetchRequestClient {
 public:
  void* buffer() { return this; }
  // Each text up to its terminating zero or the end of its field.
  std::string key() const;
  std::string savePath() const;
  bool complete() const { return complete_ != 0; }
  void setResult(HRESULT result);
};

class CMessageServerClient : public CFetchRequestClient {
 public:
  HRESULT get(const std::string& key, const std::string& savePath, bool complete, DWORD timeout,
              DWORD readyTimeout = kPipeServerReadyTimeout);
};

class CPimServerClient : public CFetchRequestClient {
 public:
  HRESULT get(const std::string& key, const std::string& savePath, bool complete, DWORD timeout,
              DWORD readyTimeout = kPipeServerReadyTimeout);
};

// The names the servers create.
inline constexpr const char kMessageServerPipe[] =
    "\\\\.\\pipe\\Brevimark\\Lumora\\QORMonitor\\MessageServer";
inline constexpr const char kMessageServerReadyEvent[] =
    "Global\\QOR_Lumora message server running event";
inline constexpr const char kPimServerPipe[] = "\\\\.\\pipe\\Brevimark\\Lumora\\QORMonitor\\PimServer";
inline constexpr const char kPimServerReadyEvent[] = "Global\\QOR_Lumora pim server running event";
