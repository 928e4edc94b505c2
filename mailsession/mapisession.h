// The base of the two sessions that read mail through the client's MAPI
// library: the chosen client and its library (loaded at run time by the
// name `setClient` gives, never by import), buffers that library
// allocated, and sending one file by mail while a small wait window shows.
#pragma once

#include "mailsession/mailsession.h"
#include "platform/mail/mapidefs.h"
#include "platform/win/module.h"
#include "runtime/daemon.h"
#include "runtime/entryids.h"

#include <memory>
#include <string>

class CSendMailDialog;

class CMAPISession : public CMailSession {
 public:
  using CAutoBuffer = QOR::CAutoBuffer<CMAPISession>;

  CMAPISession() = default;
  ~CMAPISession() override;

  HRESULT getClientLibrary(BSTR* pClientLibrary) override;
  HRESULT getClientName(BSTR* pClientName) override;
  HRESULT sendFile(BSTR path, BSTR address, BSTR subject) override;
  HRESULT setClient(BSTR clientName, BSTR clientLibrary) override;

  // The subclass's log-on; throws an HRESULT on failure. The send-mail
  // thread calls it while the apartment thread waits for that thread.
  virtual void logon() = 0;
  // MAPIFreeBuffer of the client library when it is known; never throws.
  virtual void freeBuffer(void* buffer);
  virtual void unloadClientLibrary();
  // Loads the library and finds MAPIFreeBuffer; throws the HRESULT of the
  // last error. Once loaded (even without MAPIFreeBuffer) it does nothing.
  virtual void loadClientLibrary();

 protected:
  // An entry point of the loaded library, or null (the last error set).
  FARPROC procAddress(const char* name);
  // An attachment's name as a file name a consumer may save under: its last
  // component ('/' or '\\' separated); empty for "." and "..".
  static std::string attachmentFileName(const std::string& name);

  std::string clientName_;
  std::string clientLibrary_;

 private:
  HMODULE module_ = nullptr;
  LPMAPIFREEBUFFER mapiFreeBuffer_ = nullptr;
};

// "Please wait" while the client prepares the message: a plain GTK window,
// made and destroyed on the session's thread; the send-mail thread shows
// and closes it through that thread's loop. Without a display it is never
// seen and all its calls do nothing.
class CSendMailDialog {
 public:
  CSendMailDialog();
  ~CSendMailDialog();
  CSendMailDialog(const CSendMailDialog&) = delete;
  CSendMailDialog& operator=(const CSendMailDialog&) = delete;

  // From any thread: run on the session's thread when its loop turns.
  void show();
  void close();
  // On the session's thread.
  void destroy();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The thread that hands the message to the client: "SendMail".
class CSendMailDaemon : public CDaemon, public MailLog {
 public:
  CSendMailDaemon(CMAPISession* session, CSendMailDialog* dialog, LPMAPISENDMAIL sendMail,
                  std::string path, std::string address, std::string subject);

  HRESULT result() const { return result_; }

 protected:
  DWORD run() override;

 private:
  void send();

  CMAPISession* session_;
  CSendMailDialog* dialog_;
  LPMAPISENDMAIL sendMail_;
  std::string path_;
  std::string address_;
  std::string subject_;
  HRESULT result_ = E_FAIL;
};
