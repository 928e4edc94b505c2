// The command line of the one-document programs (the scratch pad and the
// feeds display), and the first steps both take with the file they are
// handed.
//
// The programs take their arguments joined by single blanks. After
// trimming, a line beginning with "-print " (any case) and longer than 9
// characters prints the rest, one beginning with "-preview " and longer
// than 11 previews it; anything else opens the whole line. The file part
// keeps its case and may still be quoted.
#pragma once

#include "platform/win/kernel.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace QOR {

// The mode the window is handed with the file (the wParam of its
// WM_OPEN_DOCUMENT).
enum DocumentMode { kOpenDocument = 0, kPrintDocument = 1, kPreviewDocument = 2 };

struct DocumentRequest {
  DocumentMode mode = kOpenDocument;
  std::string filePart;
};

// The arguments (the program's name excluded) joined by single blanks.
std::string joinArguments(int argc, char** argv);

// The one-document programs' main: COM for the thread, then "RegServer" or
// "UnregServer" on the program's own path, else `run` with the joined arguments.
int runDocumentProgram(int argc, char** argv, HRESULT (*registerProgram)(const std::string& programPath),
                       HRESULT (*unregisterProgram)(const std::string& programPath),
                       const std::function<int(const std::string& commandLine)>& run);

// White space (blanks, tabs, line ends) taken off both ends.
std::string trimWhiteSpace(const std::string& text);

DocumentRequest parseDocumentCommandLine(const std::string& commandLine);

// The path a file part names: trimmed, then one leading and one trailing
// double quote removed. Nothing when fewer than 4 characters remain after
// trimming (such a file part is ignored).
std::optional<std::string> documentPathOf(const std::string& filePart);

// Whether the extension of the path's file name (the text after its last
// dot) equals one of `extensions` without regard to case.
bool hasDocumentExtension(const std::string& path, std::initializer_list<const char*> extensions);

// The file name of a path without its extension.
std::string documentBaseName(const std::string& path);

// What both programs' modules keep: the windows open and the event set
// when the last of them is destroyed.
class CDocumentModule {
 public:
  CDocumentModule();
  ~CDocumentModule();
  CDocumentModule(const CDocumentModule&) = delete;
  CDocumentModule& operator=(const CDocumentModule&) = delete;

  void windowOpened() { ++openWindows_; }
  // At zero the shutdown event is set.
  void windowClosed();
  LONG openWindows() const { return openWindows_; }
  // Manual reset, unnamed; null when it could not be made.
  HANDLE shutdownEvent() const { return shutdownEvent_; }

 private:
  std::atomic<LONG> openWindows_{0};
  HANDLE shutdownEvent_ = nullptr;
};

}  // namespace QOR
