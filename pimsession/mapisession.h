// The PIM session's binding to the Extended MAPI library, loaded at run time
// by name: one initialisation per load, one session on the default profile,
// logged on under the system-wide log-on mutex.
//
// Every failure is one entry in the owner's log and a thrown HRESULT;
// `logoff`, `freeLibrary`, `freeBuffer` and the destructor throw nothing.
#pragma once

#include "platform/mail/mapidefs.h"
#include "platform/win/module.h"
#include "runtime/entryids.h"
#include "runtime/logger.h"

#include <string>

class CMapiSession {
 public:
  using CAutoBuffer = QOR::CAutoBuffer<CMapiSession>;

  CMapiSession(MailLog* logger, const std::string& libraryPath);
  CMapiSession(const CMapiSession&) = delete;
  CMapiSession& operator=(const CMapiSession&) = delete;
  // Logs off, uninitialises MAPI and unloads the library.
  virtual ~CMapiSession();

  // Loads the library and initialises MAPI, once per load. A failed
  // initialisation is not retried while the library stays loaded.
  void loadLibrary();
  HMODULE getLibrary();
  // Never null on return.
  FARPROC getProcAddress(const std::string& name);
  // Logs on to the default profile when no session is held.
  void logon();
  void logoff();
  // Logs off; when the initialisation had succeeded, balances it; unloads.
  void freeLibrary();
  void freeBuffer(void* buffer);

  // No reference is added.
  IMAPISession* getSession() const { return session_; }
  std::string getLibraryPath() const { return m_libraryPath; }
  // Read by the next load.
  void setLibraryPath(const std::string& path) { m_libraryPath = path; }

 private:
  MailLog* logger_;
  std::string m_libraryPath;
  HMODULE library_ = nullptr;
  bool initialized_ = false;
  LPMAPIFREEBUFFER freeBuffer_ = nullptr;
  IMAPISession* session_ = nullptr;
};

// The HRESULT of the thread's last Win32 error.
HRESULT hresultFromLastError();
