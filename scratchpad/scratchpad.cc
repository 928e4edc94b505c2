/*
 * Registers the note document type with the application id, and runs the note window on a message
 * loop. scratchPadMain hands the register, unregister and run functions to
 * QOR::runDocumentProgram. A run creates the window before it parses the command line, then posts
 * the file to it, so the note is opened from inside the loop.
 */
#include "scratchpad/scratchpad.h"

#include "platform/com/registration.h"
#include "platform/ui/commctrl.h"
#include "runtime/documentcommandline.h"
#include "scratchpad/noteframe.h"
#include "scratchpad/qorscratchpad.h"
#include "settings/qorproperties.h"
#include "skin/selectedskin.h"

namespace scratchpad {

QOR::DocumentType documentType(const std::string& programPath) {
  QOR::DocumentType type;
  type.extension = ".qzpd";
  type.typeName = "Brevimark Lumora Scratchpad";
  type.mimeType = "application/x-lumora-scratchpad";
  type.mimeComment = "Lumora note";
  type.contentTypeValue = true;
  type.recreateExtensionKey = true;
  type.programPath = programPath;
  type.displayName = "Lumora L-Note";
  return type;
}

// Both steps run even when the first fails. The document type's failure is returned before the
// application id's.
HRESULT registerProgram(const std::string& programPath) {
  const HRESULT hr = QOR::registerDocumentType(documentType(programPath));
  const HRESULT app = com::registerAppId(TypeLib_QORSCRATCHPADLib, programPath);
  return FAILED(hr) ? hr : app;
}

HRESULT unregisterProgram(const std::string& programPath) {
  const HRESULT hr = QOR::unregisterDocumentType(documentType(programPath));
  const HRESULT app = com::unregisterAppId(TypeLib_QORSCRATCHPADLib, programPath);
  return FAILED(hr) ? hr : app;
}

int runScratchPad(const std::string& commandLine, int show,
                  const std::function<void(CNoteFrame&)>& created) {
  INITCOMMONCONTROLSEX controls;
  controls.dwICC = ICC_WIN95_CLASSES;
  InitCommonControlsEx(&controls);
  const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
  // A 550 by 400 window centred on the screen: 1920 by 1080 gives left 685, top 340, right 1235,
  // bottom 740.
  const RECT rect{width / 2 - 275, height / 2 - 200, width / 2 + 275, height / 2 + 200};
  // The frame keeps pointers to the module, the loop and the skin, so it is declared after them
  // and destroyed before them.
  QOR::CDocumentModule module;
  CMessageLoop loop;
  Kivels::CKivel skin;
  const bool skinned = Kivels::loadSelectedSkin(skin);
  CNoteFrame frame(&loop, &module, skinned ? &skin : nullptr);
  if (created) created(frame);
  if (!frame.Create(nullptr, rect, "L-Note", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN)) return 0;
  const QOR::DocumentRequest request = QOR::parseDocumentCommandLine(commandLine);
  module.windowOpened();
  // Any mode other than opening keeps the window hidden and without focus.
  frame.ShowWindow(request.mode == QOR::kOpenDocument ? show : SW_HIDE);
  if (request.mode == QOR::kOpenDocument) frame.SetFocus();
  // The text lives until the loop ends.
  const std::string filePart = request.filePart;
  // An empty or one-character file part posts nothing.
  if (filePart.size() > 1)
    frame.PostMessage(WM_OPEN_DOCUMENT, WPARAM(request.mode), reinterpret_cast<LPARAM>(&filePart));
  const int exitCode = loop.Run();
  // The session's end ends the loop with the window still there: it goes
  // before the frame, its pictures and the page's handlers that it calls.
  if (frame.IsWindow()) {
    frame.DestroyWindow();
    // The quit its final message asks for was this loop's, which is over.
    MSG quit;
    // Left in the queue, it would end the next message loop on this thread at once.
    PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
  }
  return exitCode;
}

int scratchPadMain(int argc, char** argv) {
  return QOR::runDocumentProgram(argc, argv, &registerProgram, &unregisterProgram,
                                 [](const std::string& line) { return runScratchPad(line, SW_SHOWNORMAL); });
}

}  // namespace scratchpad
