/*
 * Turns one start of the program into either a web address passed to the shell or a window run by
 * a message loop on the calling thread. The entry point hands the registration callbacks and the
 * normal start to a shared runner. Registering and unregistering build on the same type
 * description, so both speak of the same extension and type name. In a normal start the window
 * must exist before its first message is posted, and the loop then delivers that message.
 */
#include "feedsdisplay/feedsdisplay.h"

#include "feedsdisplay/feeditemframe.h"
#include "feedsdisplay/openmode.h"
#include "platform/com/registration.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/shell.h"
#include "runtime/documentcommandline.h"

namespace feedsdisplay {

QOR::DocumentType documentType(const std::string& programPath) {
  QOR::DocumentType type;
  type.extension = ".qzitem";
  type.typeName = "Brevimark Lumora FeedsDisplay";
  type.mimeType = "application/x-lumora-feeditem";
  type.mimeComment = "Lumora feed item";
  // The document filters keep their own entries under the extension.
  type.recreateExtensionKey = false;
  type.persistentHandler = "{32E04D1D-5E47-11D7-B40F-00D009EF4932}";
  type.programPath = programPath;
  type.displayName = "Lumora Feeds Display";
  return type;
}

// Both steps are tried even when the first fails. The type's failure wins over the app id's
// result, so a failed type with a good app id still reports failure.
HRESULT registerProgram(const std::string& programPath) {
  HRESULT hr = QOR::registerDocumentType(documentType(programPath));
  const HRESULT app = com::registerAppId(TypeLib_QORFEEDSDISPLAYLib, programPath);
  return FAILED(hr) ? hr : app;
}

HRESULT unregisterProgram(const std::string& programPath) {
  HRESULT hr = QOR::unregisterDocumentType(documentType(programPath));
  const HRESULT app = com::unregisterAppId(TypeLib_QORFEEDSDISPLAYLib, programPath);
  return FAILED(hr) ? hr : app;
}

int runFeedsDisplay(const std::string& commandLine, int show) {
  const QOR::DocumentRequest request = QOR::parseDocumentCommandLine(commandLine);
  if (request.mode == QOR::kOpenDocument) {
    std::string link;
    try {
      // The bare file part, unquoted, as the window will open it.
      std::string file = QOR::trimWhiteSpace(request.filePart);
      // Each quote is tested on its own, so a path with two, one or none passes. The second
      // emptiness check matters for a lone quote, which the first step has already erased.
      if (!file.empty() && file.front() == '"') file.erase(0, 1);
      if (!file.empty() && file.back() == '"') file.pop_back();
      link = addressToOpenInFull(file);
    } catch (const _com_error&) {
      return 0;
    }
    if (!link.empty()) {
      ShellExecuteW(nullptr, nullptr, link.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      return 0;
    }
  }

  const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  // A 480 by 320 window around the screen's centre: on a 1280 by 1024 screen it spans 400 to 880
  // across and 352 to 672 down.
  const RECT rect{width / 2 - 240, height / 2 - 160, width / 2 + 240, height / 2 + 160};
  QOR::CDocumentModule module;
  CMessageLoop loop;
  CFeedItemFrame frame(&loop, &module);
  if (!frame.Create(nullptr, rect, "Brevimark Lumora", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN)) return 0;
  module.windowOpened();
  frame.ShowWindow(request.mode == QOR::kOpenDocument ? show : SW_HIDE);
  // The text lives until the loop ends.
  const std::string filePart = request.filePart;
  // The message carries only a pointer to the text. A file part of one character counts as none:
  // an open start then keeps its empty window, while the other modes close theirs, which is hidden
  // and which no user could close.
  if (filePart.size() > 1)
    frame.PostMessage(WM_OPEN_DOCUMENT, WPARAM(request.mode), reinterpret_cast<LPARAM>(&filePart));
  else if (request.mode != QOR::kOpenDocument)
    frame.PostMessage(WM_CLOSE);
  return loop.Run();
}

int feedsDisplayMain(int argc, char** argv) {
  return QOR::runDocumentProgram(argc, argv, &registerProgram, &unregisterProgram, [](const std::string& line) {
    INITCOMMONCONTROLSEX controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);
    return runFeedsDisplay(line, SW_SHOWNORMAL);
  });
}

}  // namespace feedsdisplay
