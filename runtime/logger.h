// The text loggers and the standard text forms of the system's values.
//
// Every program writes its diagnostics as plain text files into the "Debug"
// folder of the user's repository folder. The folder alone switches logging
// on: while it exists entries are written, while it does not they are
// dropped. Writing never reports a failure.
//
//  CSimpleLogger  one log file per logging object: a generated name from a
//                 prefix, or a fixed name ("Daemon.log"). Each entry is the
//                 time stamp (when on), the source file's base name,
//                 ", line N" (when a line is given), ": " and the text.
//  MailLog        the logger of the mail, PIM and feed classes: date, time,
//                 location and text, one line per entry; every text also
//                 goes to the debug output (GLib's debug log, domain
//                 "Lumora", shown with G_MESSAGES_DEBUG).
//
// The repository folder comes from one resolver that the indexing service's
// settings plug in (`setRepositoryLocationResolver`). Without one, or when it
// yields nothing or fails with a _com_error, the log folder is "Debug" under
// the user's application-data folder ($XDG_DATA_HOME/Brevimark/Lumora,
// created when missing).
#pragma once

#include "platform/win/types.h"
#include "runtime/exceptions.h"
#include "runtime/locks.h"

#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

struct FULLPROPSPEC;  // platform/index/filter.h
struct PROPVARIANT;

// ---- text forms. Each leaves the stream's format flags as it found them;
// hexadecimal numbers are lower case, without leading zeros.
// The braced upper-case registry form.
std::ostream& operator<<(std::ostream& os, const GUID& guid);
// The text; nothing for a null or empty string.
std::ostream& operator<<(std::ostream& os, const _bstr_t& text);
// "exception " and what().
std::ostream& operator<<(std::ostream& os, const std::exception& e);
// "CLumoraDocumentNotFoundException " and the key.
std::ostream& operator<<(std::ostream& os, const CLumoraDocumentNotFoundException& e);
// "CLumoraStorageException ", the message, ", HRESULT 0x" and the code in hexadecimal.
std::ostream& operator<<(std::ostream& os, const CLumoraStorageException& e);
// "CLumoraException " and the code in decimal.
std::ostream& operator<<(std::ostream& os, const CLumoraException& e);
// "_com_error 0x", the HRESULT in hexadecimal, a blank and its message.
std::ostream& operator<<(std::ostream& os, const _com_error& e);
// The property set's GUID, "/", then the name of a named property, "0x"
// and the number in hexadecimal of a numbered one, "?" for any other kind.
std::ostream& operator<<(std::ostream& os, const FULLPROPSPEC& spec);
// "(empty)" for VT_EMPTY, the number for VT_UI4, the text for VT_LPWSTR,
// "(other)" for any other type.
std::ostream& operator<<(std::ostream& os, const PROPVARIANT& value);

// ---- the log folder
// Returns the user's repository folder, or nothing when the settings hold
// none; may throw _com_error.
using RepositoryLocationResolver = std::function<std::optional<std::string>()>;
// Replaces the resolver (an empty function removes it). Loggers that have
// resolved their folder keep it.
void setRepositoryLocationResolver(RepositoryLocationResolver resolver);
// The repository folder joined with "Debug". Exceptions of the resolver
// other than _com_error pass to the caller.
std::string getDefaultLogDirectory();

// A field of a comma-separated log line: quoted, its quotes doubled, when
// it holds a separator, a quote or a line break, so that no text forges
// or breaks a line.
std::string csvField(const std::string& text);

class CSimpleLogger {
 public:
  // With `nameIsPrefix` the file name is generated from the prefix (first
  // three characters, a hexadecimal number, ".tmp") at the first entry;
  // otherwise `name` is the file name and the prefix is "LMR". An empty
  // directory means `getDefaultLogDirectory`, resolved at the first entry.
  CSimpleLogger(const std::string& name, bool nameIsPrefix, bool timeStamps,
                const std::string& directory = {});
  CSimpleLogger(const CSimpleLogger&) = delete;
  CSimpleLogger& operator=(const CSimpleLogger&) = delete;
  virtual ~CSimpleLogger();

  // The calling thread's text stream of this logger, where an entry is
  // composed before `write`. Each thread has its own, so two threads that
  // log through one logger never mix their texts.
  std::ostringstream& stream();

  // Writes one entry from `text` and empties it, written or not. `file` is
  // the source path or null; `line` the source line or -1.
  void write(std::ostringstream& text, const char* file, int line);
  // The text unchanged (no newline added).
  void write(const char* text, const char* file = nullptr, int line = -1);
  void write(const std::string& text, const char* file = nullptr, int line = -1);
  // The text form, then a newline.
  void write(const CLumoraDocumentNotFoundException& e, const char* file = nullptr, int line = -1);
  void write(const CLumoraStorageException& e, const char* file = nullptr, int line = -1);
  void write(const CLumoraException& e, const char* file = nullptr, int line = -1);
  void write(const _com_error& e, const char* file = nullptr, int line = -1);
  void write(const std::exception& e, const char* file = nullptr, int line = -1);
  // what, " failed, error = ", GetLastError in decimal and a newline.
  void logLastError(const char* what, const char* file, int line);
  // Whether an entry written now would reach the file (its folder exists),
  // so that a caller can leave a costly text uncomposed. Resolves the
  // folder as `write` does.
  bool isOn();

  // Replace the folder or the fixed file name; the next entry resolves the
  // file again (a generated name starts a new file).
  void setDirectory(const std::string& directory);
  void setFileName(const std::string& name);

 private:
  void writeText(const std::string& text, const char* file, int line);

  std::string prefix_;
  std::string fileName_;
  std::string directory_;
  std::string filePath_;
  bool timeStamps_;
  // Serialises the resolution of the file and the write.
  QOR::CriticalSection guard_;
  std::mutex streamsLock_;
  std::map<std::thread::id, std::ostringstream> streams_;
};

class MailLog {
 public:
  explicit MailLog(std::string fileName);

  void log(const std::string& text, const char* file, int line);
  // The exception's what() text.
  void logException(const std::exception& e, const char* file, int line);
  // "Lumora exception, code = N\nError message = " and the message.
  void logLumoraException(const CLumoraException& e, const char* file, int line);
  // text, ", code = 0x" and the HRESULT, "\nError message = " and its message,
  // then "\nSource = " and "\nDescription = " lines when not empty.
  void logComErrorWithText(const std::string& text, const _com_error& e, const char* file,
                           int line);
  // api, " failed, error = " and GetLastError; the last error is kept.
  void logLastError(const char* api, const char* file, int line);
  void logHResult(HRESULT hr, const char* file, int line);
  void logComError(const _com_error& e, const char* file, int line);

 private:
  std::string directory_;
  std::string fileName_;
  std::string filePath_;
};

// A new empty file "qor????.tmp" in the "temp" folder of the repository
// folder `repository` (the repository folder itself when "temp" cannot be
// made, logged as "<owner>::getTempFile: Could not create temp directory.");
// its path. A name that cannot be made is logged as "GetTempFileName" and
// its HRESULT thrown. What the mail and PIM sessions offer their clients.
std::string newRepositoryTempFile(const std::string& repository, MailLog& logger, const char* owner);

class CFeedsLog : public MailLog {
 public:
  CFeedsLog() : MailLog("qorFeeds.log") {}
};

class CMailLog : public MailLog {
 public:
  CMailLog() : MailLog("qorMail.log") {}
};

class CPimLog : public MailLog {
 public:
  CPimLog() : MailLog("qorPim.log") {}
};
