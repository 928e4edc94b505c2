/*
 * Carries out the commands of the visual view's context menu. A chosen item arrives as an event in
 * handleHostCommand, which passes the view's own ids to executeViewCommand along with the selected
 * documents, and other items to the desktop's menu helper. A view command either posts a message
 * to the host window or works on document paths, to explore, preview, zip or mail. Questions and
 * errors go through a dialogs object that can be replaced, as can the folder where the preview
 * program is looked for; both are kept in file-wide state.
 */
#include "visualview/host/commands.h"

#include "platform/ui/commdlg.h"
#include "platform/ui/dialog.h"
#include "platform/win/folders.h"
#include "platform/win/kernel.h"
#include "platform/win/window.h"
#include "runtime/zipper.h"
#include "tools/qortools.h"
#include "visualview/host/documents.h"
#include "visualview/host/eventloop.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/selection.h"
#include "visualview/host/utilities.h"
#include "visualview/host/viewwindow.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/textwidgets.h"
#include "runtime/mailto.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr char kErrorCaption[] = "Brevimark Lumora Error";

class DesktopDialogs : public CCommandDialogs {
 public:
  bool askArchiveName(std::string* name) override {
    // Zeroed because the dialog reads it as the name to propose: empty proposes none. The chosen
    // path must fit in it with its terminator.
    char buffer[260] = {};
    OPENFILENAMEW ofn;
    // Pairs of label and pattern, the list closed by an empty string; the literal's own terminator
    // supplies that last null.
    ofn.lpstrFilter = "Zip Archive\0*.zip\0";
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = buffer;
    ofn.nMaxFile = sizeof buffer;
    ofn.lpstrTitle = "Create Zip File";
    if (!GetSaveFileNameW(&ofn)) return false;
    *name = buffer;
    return true;
  }
  bool askReplace(const std::string& name) override {
    return MessageBoxW(nullptr, (name + " already exists.  Do you want to replace it?").c_str(), "Create Zip File",
                       MB_ICONWARNING | MB_YESNO) == IDYES;
  }
  void showError(const std::string& text) override {
    MessageBoxW(viewWindow(), text.c_str(), kErrorCaption, MB_OK);
  }
};

DesktopDialogs g_desktopDialogs;
// Never null: setCommandDialogs puts the default object back when given null. A replacement is
// borrowed, so it must outlive its use here.
CCommandDialogs* g_dialogs = &g_desktopDialogs;
std::string g_executableFolder;

// Posted, not sent, so the command returns before the host acts on it. Without a host window the
// command is dropped.
void postToHost(UINT message) {
  if (HWND host = viewHostWindow()) PostMessageW(host, message, 0, 0);
}

void preview(const CResultDocument& document) {
  CDocumentStream* stream = currentStream();
  const std::string request =
      writePreviewRequest(document.getPath(), stream ? stream->hitTerms : std::vector<std::string>());
  // An empty name means the request could not be written, so there is nothing to start the program
  // with.
  if (request.empty()) return;
  ProcessStart start;
  start.argv = {viewExecutableFolder() + "qorPreview", request};
  DWORD processId = 0;
  // The preview program owns the request file from here on; without it
  // nobody would remove the file.
  if (HANDLE process = CreateProcessArgv(start, &processId)) {
    // Gives up only the handle; the preview program keeps running.
    CloseHandle(process);
  } else {
    unlink(request.c_str());
  }
}

void createZipFile(const std::vector<CResultDocument*>& documents) {
  std::string name;
  if (!commandDialogs().askArchiveName(&name) || name.empty()) return;
  // The extension is settled before the existence check, so that the check and the question
  // concern the file that will really be written.
  name = zipArchiveName(name);
  const bool existed = access(name.c_str(), F_OK) == 0;
  if (existed && !commandDialogs().askReplace(name)) return;
  std::unique_ptr<Zipper> zipper(createZipper());
  bool ok = zipper && zipper->createArchive(name);
  // Once a step has failed, `ok` keeps the later ones from running, which also covers a null
  // zipper.
  for (CResultDocument* document : documents) ok = ok && zipper->addFile(document->getPath());
  ok = ok && zipper->completeArchive();
  // The writer is destroyed before the cleanup below looks at the file.
  zipper.reset();
  if (ok) return;
  // The writer replaces a file only once complete: what is there now is
  // either the file the user had or nothing of this run.
  if (!existed) unlink(name.c_str());
  commandDialogs().showError("Failed to create zip file " + name + ".");
}

}  // namespace

CCommandDialogs& commandDialogs() { return *g_dialogs; }
void setCommandDialogs(CCommandDialogs* dialogs) { g_dialogs = dialogs ? dialogs : &g_desktopDialogs; }

// Callers append a program name directly, so the result carries its trailing slash:
// "/opt/app/view" gives "/opt/app/". A folder set from outside must end in one too.
std::string viewExecutableFolder() {
  if (!g_executableFolder.empty()) return g_executableFolder;
  std::string program = folders::program();
  return program.substr(0, program.rfind('/') + 1);
}
void setViewExecutableFolder(const std::string& folder) { g_executableFolder = folder; }

// A dot ahead of the last slash belongs to a folder, so "/a.b/out" becomes "/a.b/out.zip". "x.ZIP"
// stays as it is, and "x.tar" becomes "x.tar.zip".
std::string zipArchiveName(const std::string& chosen) {
  const size_t slash = chosen.rfind('/');
  const size_t dot = chosen.rfind('.');
  std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : chosen.substr(dot + 1);
  // Taken as unsigned char because tolower is undefined for negative values, which bytes outside
  // ASCII may have.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext == "zip" ? chosen : chosen + ".zip";
}

// Writes a `preview` document, with the path in `file` and one `term` per hit term under `terms`,
// to a new temporary file. Returns its name, or an empty string on failure; the caller then
// answers for the file.
std::string writePreviewRequest(const std::string& path, const std::vector<std::string>& terms) {
  try {
    MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument();
    request->loadXML("<preview />");
    MSXML2::IXMLDOMElementPtr root = request->get_documentElement();
    MSXML2::IXMLDOMElementPtr file = request->createElement("file");
    file->put_text(path);
    root->appendChild(file);
    MSXML2::IXMLDOMElementPtr termList = request->createElement("terms");
    root->appendChild(termList);
    for (const std::string& term : terms) {
      MSXML2::IXMLDOMElementPtr element = request->createElement("term");
      element->put_text(term);
      termList->appendChild(element);
    }
    std::string folder;
    GetTempPathW(folder);
    if (folder.empty() || folder.back() != '/') folder += '/';
    std::string name = folder + "prvXXXXXX.xml";
    // The 4 is the length of ".xml", which must stay behind the X's that mkstemps replaces in
    // place. The call also creates the file, which reserves the name.
    const int fd = mkstemps(name.data(), 4);
    if (fd < 0) return {};
    close(fd);
    request->save(_variant_t(name.c_str()));
    return name;
  } catch (const _com_error&) {
    return {};
  }
}

void executeViewCommand(const std::string& id, IContextMenuHelper*, MSXML2::IXMLDOMNode*,
                        const std::vector<CResultDocument*>& documents) {
  // Commands act on paths: none for a selection holding another server's.
  for (const CResultDocument* document : documents)
    if (!document->isLocal()) return;
  // These three and the zip command come before the check for an empty selection, so they run with
  // no document selected.
  if (id == "10002") return postToHost(kHostMessageKeywords);
  if (id == "10005") return postToHost(kHostMessagePreserve);
  if (id == "10006") return postToHost(kHostMessageStopPreserving);
  if (id == "10007") return createZipFile(documents);
  if (documents.empty()) return;
  // The remaining commands act on the first document only, however many are selected.
  CResultDocument& first = *documents.front();
  if (id == "10001") {
    exploreDocument(first.getPath());
  } else if (id == "10003") {
    preview(first);
  } else if (id == "10004") {
    if (first.isPimItem() && !first.details.email1.empty()) viewShell().openAddress(QOR::mailtoUrl(first.details.email1));
  }
}

// An exact match on three spellings; the ampersand is the menu's mark for an access key.
bool isDeleteLabel(const std::string& label) { return label == "delete" || label == "Delete" || label == "&Delete"; }

// Takes over the references to the menu and the item that the event carries and releases them at
// the end, so an event can be handled only once. Returns the label of a desktop item that was
// carried out, and an empty string otherwise, the view's own commands included.
std::string handleHostCommand(const CUserEvent& event) {
  std::string label;
  auto* menu = static_cast<IUnknown*>(event.payload);
  auto* item = reinterpret_cast<IUnknown*>(event.value2);
  IContextMenuHelper* helper = nullptr;
  MSXML2::IXMLDOMElement* element = nullptr;
  // An object lacking the wanted interface leaves its pointer null: no command runs, but the
  // releases below still do.
  if (menu) menu->QueryInterface(IID_IContextMenuHelper, reinterpret_cast<void**>(&helper));
  if (item) item->QueryInterface(MSXML2::IID_IXMLDOMElement, reinterpret_cast<void**>(&element));
  if (helper && element) {
    try {
      const std::string id = std::string(_bstr_t(element->getAttribute("id")));
      if (isViewCommandId(id)) {
        // The documents belong to this function; executeViewCommand only borrows them until the
        // loop below deletes them.
        std::vector<CResultDocument*> documents = selection().getDocuments(currentStream());
        executeViewCommand(id, helper, element, documents);
        for (CResultDocument* document : documents) delete document;
      } else {
        // The desktop's own item. Only one that was carried out is named:
        // the views take a document away after a delete that happened.
        if (SUCCEEDED(helper->doCommand(item))) {
          MSXML2::IXMLDOMNodePtr text = element->selectSingleNode("label");
          if (text) label = text->get_text();
        }
      }
    } catch (const _com_error&) {
    }
  }
  if (element) element->Release();
  if (helper) helper->Release();
  if (item) item->Release();
  if (menu) menu->Release();
  return label;
}
