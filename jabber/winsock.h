// The TCP connection of the Jabber client, on GIO.
//
// Stands in for the Winsock ActiveX control that the Jabber object drives:
// connect to a host name and port, send text, read all waiting text, close,
// the control's State values, and its events (connect, data arrival, send
// complete, close by the peer, error), delivered to a `CWinSockListener`.
//
// Promises:
//  - Everything runs on the thread that created the object: GIO's
//    asynchronous operations are started on that thread's main context
//    (its message loop, platform/win/msgloop.h), and the listener is called
//    from there, never from inside a call of this class.
//  - Text is UTF-8 on the wire. GetData hands out whole UTF-8 sequences
//    only; a sequence cut by the network waits for its rest.
//  - After Close (or the object's end) no further event is delivered, even
//    for operations that were under way.
//  - Errors carry the control's numbers: 10061 connection refused, 10060
//    timed out, 11001 host not found, 10051 network unreachable, 10065 host
//    unreachable, 10053 connection aborted, 10054 connection reset, 40006
//    wrong state for the call; Scode is 0x800A0000 | number, Source "Winsock".
#pragma once

#include "platform/win/types.h"

#include <memory>
#include <string>

class CWinSockListener {
 public:
  virtual void onDataArrival(LONG bytesTotal) = 0;
  virtual void onConnect() = 0;
  virtual void onSendComplete() = 0;
  virtual void onClose() = 0;
  virtual void onError(int16_t number, const std::string& description, LONG scode,
                       const std::string& source, const std::string& helpFile, LONG helpContext,
                       VARIANT_BOOL* cancelDisplay) = 0;

 protected:
  ~CWinSockListener() = default;
};

class CWinSock {
 public:
  // The control's State values.
  enum State : int16_t {
    sckClosed = 0,
    sckOpen = 1,
    sckListening = 2,
    sckConnectionPending = 3,
    sckResolvingHost = 4,
    sckHostResolved = 5,
    sckConnecting = 6,
    sckConnected = 7,
    sckClosing = 8,  // the peer closed its side
    sckError = 9,
  };
  static constexpr int sckBadState = 40006;

  // The control's error as an HRESULT.
  static constexpr HRESULT errorResult(int number) {
    return HRESULT(0x800A0000u | (uint32_t(number) & 0xFFFFu));
  }

  explicit CWinSock(CWinSockListener* listener);
  ~CWinSock();
  CWinSock(const CWinSock&) = delete;
  CWinSock& operator=(const CWinSock&) = delete;

  // Starts connecting; Connect is the event of success. errorResult(40006)
  // unless the state is sckClosed.
  HRESULT Connect(const std::string& host, LONG port);
  // Queues the text; SendComplete follows once everything queued is
  // written. errorResult(40006) unless connected.
  HRESULT SendData(const std::string& text);
  // All waiting text (whole UTF-8 sequences).
  HRESULT GetData(std::string* text);
  // Back to sckClosed, dropping what was waiting either way.
  HRESULT Close();
  int16_t get_State() const;
  // Bytes received and not yet taken.
  LONG get_BytesReceived() const;

  // No more events reach the listener.
  void detach();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};
