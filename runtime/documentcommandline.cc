/*
 * Turns a program's arguments into a request to open, print or preview one document, and takes
 * document paths apart. The arguments are joined into one line, `parseDocumentCommandLine` splits
 * off a leading switch, and `documentPathOf` then trims and unquotes the file part.
 * `runDocumentProgram` runs a program between COM set-up and tear-down, and `CDocumentModule`
 * counts windows to signal when the last has closed.
 */
#include "runtime/documentcommandline.h"

#include "platform/com/com.h"
#include "runtime/files.h"
#include "runtime/sessionserver.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace QOR {

namespace {

// UTF-8 characters, not bytes: the lengths the forms name are characters.
size_t characterCount(const std::string& text) {
  // Continuation bytes have the form 10xxxxxx, so counting the others counts characters: a
  // two-byte "é" (C3 A9) adds 1, not 2.
  return size_t(std::count_if(text.begin(), text.end(),
                              [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool startsWithIgnoringCase(const std::string& text, const char* word) {
  const size_t n = strlen(word);
  return text.size() >= n && strncasecmp(text.c_str(), word, n) == 0;
}

std::string fileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string joinArguments(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

std::string trimWhiteSpace(const std::string& text) {
  static constexpr char kWhite[] = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kWhite);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

DocumentRequest parseDocumentCommandLine(const std::string& commandLine) {
  const std::string line = trimWhiteSpace(commandLine);
  const size_t length = characterCount(line);
  DocumentRequest request;
  // The switch takes 7 characters, so a length above 9 leaves at least 3 behind it: "-print a.b"
  // (10) prints "a.b", while "-print ab" (9) falls through to the last branch.
  if (startsWithIgnoringCase(line, "-print ") && length > 9) {
    request.mode = kPrintDocument;
    request.filePart = line.substr(7);
  } else if (startsWithIgnoringCase(line, "-preview ") && length > 11) {
    request.mode = kPreviewDocument;
    request.filePart = line.substr(9);
  } else {
    request.filePart = line;
  }
  return request;
}

std::optional<std::string> documentPathOf(const std::string& filePart) {
  std::string path = trimWhiteSpace(filePart);
  // Counted with the quotes still on: ab in double quotes has 4 characters and passes.
  if (characterCount(path) < 4) return std::nullopt;
  if (!path.empty() && path.front() == '"') path.erase(0, 1);
  if (!path.empty() && path.back() == '"') path.pop_back();
  return path;
}

bool hasDocumentExtension(const std::string& path, std::initializer_list<const char*> extensions) {
  // Searching the file name alone keeps a dot in a folder, as in "/a.d/notes", from being taken
  // for an extension.
  const std::string name = fileNameOf(path);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return false;
  const std::string extension = name.substr(dot + 1);
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](const char* e) { return strcasecmp(extension.c_str(), e) == 0; });
}

std::string documentBaseName(const std::string& path) {
  const std::string name = fileNameOf(path);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

CDocumentModule::CDocumentModule() : shutdownEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

CDocumentModule::~CDocumentModule() {
  if (shutdownEvent_) CloseHandle(shutdownEvent_);
}

void CDocumentModule::windowClosed() {
  // The test uses the atomic decrement's own result, so two windows closing on different threads
  // cannot both miss zero.
  if (--openWindows_ == 0 && shutdownEvent_) SetEvent(shutdownEvent_);
}

int runDocumentProgram(int argc, char** argv, HRESULT (*registerProgram)(const std::string& programPath),
                       HRESULT (*unregisterProgram)(const std::string& programPath),
                       const std::function<int(const std::string& commandLine)>& run) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return -1;
  int exitCode = 0;
  switch (scanServerSwitches(std::vector<std::string>(argv + 1, argv + argc))) {
    case ServerSwitch::kRegServer:
      registerProgram(getExecutablePath());
      break;
    case ServerSwitch::kUnregServer:
      unregisterProgram(getExecutablePath());
      break;
    case ServerSwitch::kNone:
      exitCode = run(joinArguments(argc, argv));
      break;
  }
  // `run` must have released its COM objects before it returns, since the apartment may end here.
  CoUninitialize();
  return exitCode;
}

}  // namespace QOR
