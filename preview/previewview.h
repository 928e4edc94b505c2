// CPreviewView: the document view, a window of a class that superclasses
// the viewer component's "SCCVIEWER". It reads the request when it is
// created, opens the document, highlights the terms chunk by chunk as the
// component reports them and steps through the matches.
#pragma once

#include "platform/docview/sccvw.h"
#include "platform/ui/atlwin.h"
#include "platform/ui/superclass.h"
#include "platform/win/module.h"
#include "platform/xml/msxml.h"
#include "preview/request.h"

#include <functional>
#include <string>

constexpr UINT ID_MATCH_FIRST = 200;
constexpr UINT ID_MATCH_NEXT = 201;
constexpr UINT ID_MATCH_PREVIOUS = 202;
constexpr UINT ID_MATCH_LAST = 203;
// To the parent: wParam 1 when the document has a match, else 0.
constexpr UINT WM_MATCHSTATE = WM_USER + 100;

namespace preview {
// Shows a message box; tests replace it.
extern std::function<void(const std::string& text)> showError;
// The path of the viewer library beside the running program.
std::string viewerLibraryPath();
}  // namespace preview

class CPreviewView : public CWindowImplRoot {
 public:
  CPreviewView();
  ~CPreviewView() override;

  // Loads the viewer library (once); whether it is loaded.
  bool initialize();
  // Frees the library; only after the window is destroyed.
  void uninitialize();
  // The view window as a child of `parent`; null when the library is not
  // loaded or the window cannot be made. Reads the request and opens the
  // document while it is created.
  HWND create(HWND parent, const std::string& requestArgument);

  void openDocument(const std::string& path);
  void highlightChunk(LPARAM chunk);
  bool hasMatches() const { return hasMatches_; }
  // Set when the request named no document: the program ends.
  bool requestFailed() const { return requestFailed_; }

  BEGIN_MSG_MAP(CPreviewView)
    MESSAGE_HANDLER(WM_CREATE, OnCreate)
    MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
    COMMAND_RANGE_HANDLER(ID_MATCH_FIRST, ID_MATCH_LAST, OnMatchCommand)
    MESSAGE_HANDLER(SCCVW_DISPLAYREADY, OnDisplayReady)
    MESSAGE_HANDLER(SCCVW_VIEWCHANGED, OnViewChanged)
    MESSAGE_HANDLER(SCCVW_KEYDOWN, OnKeyDown)
    MESSAGE_HANDLER(SCCVW_RAWTEXTREADY, OnRawTextReady)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnMatchCommand(WORD, WORD id, HWND, BOOL&);
  LRESULT OnDisplayReady(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnViewChanged(UINT, WPARAM, LPARAM, BOOL&) { return 0; }
  LRESULT OnKeyDown(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnRawTextReady(UINT, WPARAM, LPARAM lParam, BOOL&);

  void readRequest();
  void sendArrow(UINT key);
  HWND display() const;

  HMODULE library_ = nullptr;
  SCCVWDISPLAYINFO displayInfo_{};
  MSXML2::IXMLDOMDocument2Ptr request_;
  std::string requestArgument_;
  preview::MatchTerms terms_;
  bool hasMatches_ = false;
  bool requestFailed_ = false;
  size_t lastTerm_ = 0;
};
