// The Outlook roads: a stored message or PIM item shown by the object
// model, a contact's address written to, and the processes that may take
// the foreground.
#pragma once

#include "platform/mail/outlook.h"
#include "runtime/logger.h"
#include "shell/opendaemon.h"

#include <string>

namespace qorshell {

class COpenOutlookMessageDaemon : public COpenDaemon {
 public:
  COpenOutlookMessageDaemon(HWND* waitWindow, std::string key)
      : COpenDaemon(waitWindow), key_(std::move(key)) {}

 protected:
  void open() override;
  virtual void splitId(const std::string& id, std::string* entry, std::string* store);

 private:
  std::string key_;
};

// The application object of one opening, made when first needed.
class COutlookApplication {
 public:
  void ensureApplication();
  void openItem(const std::string& entry, const std::string& store, int type, uint32_t minutes);

 private:
  CPimLog log_;
  _ApplicationPtr application_;
};

// The occurrence of the series that starts `minutes` after 1601: the
// calculated one, else the moved one among the exceptions.
_AppointmentItemPtr getOccurrence(CPimLog& log, const _AppointmentItemPtr& appointment,
                                  uint32_t minutes);

class COpenOutlookItemDaemon : public COpenDaemon {
 public:
  COpenOutlookItemDaemon(HWND* waitWindow, std::string key)
      : COpenDaemon(waitWindow), key_(std::move(key)) {}

 protected:
  void open() override;

 private:
  CPimLog log_;
  std::string key_;
};

class CSendEmailDaemon : public COpenDaemon {
 public:
  CSendEmailDaemon(HWND* waitWindow, std::string key) : COpenDaemon(waitWindow), key_(std::move(key)) {}

 protected:
  void open() override;
  virtual void splitId(const std::string& id, std::string* entry, std::string* store);

 private:
  std::string key_;
};

void openMessageThroughOutlook(const std::string& key);
void openPimItem(const std::string& key);

// The whole entry points.
void openPim(const std::string& commandLine);
void sendEmail(const std::string& commandLine);

// A running process that has a module with exactly this path, or 0
// (read from /proc; the processes are walked from the newest).
DWORD findProcessByModulePath(const std::string& path);
// Windows take the foreground as the window manager allows: nothing to grant.
inline BOOL AllowSetForegroundWindow(DWORD) { return TRUE; }

}  // namespace qorshell
