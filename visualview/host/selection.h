// The view's selection of documents of the current stream, and the
// context menu built for it: the desktop's items that fit the selected
// kinds of documents, then the view's own commands behind one separator.
//
// The selection and the stream belong to the view thread. The host builds
// the same menu on its own thread from the targets the view thread last
// published (`publishMenuTargets`), never from the live selection.
#pragma once

#include "platform/xml/msxml.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class CDocumentStream;
class CResultDocument;
struct IContextMenuHelper;

// What the menu needs to know of one selected document.
struct CMenuTarget {
  std::string path;
  bool mail = false;
  bool pimItem = false;
  bool feedItem = false;
  bool scratchpadNote = false;
  bool archiveItem = false;
  bool contact = false;
  bool previewable = false;
  std::string email1;

  static CMenuTarget of(CResultDocument& document);
  // None of mail, PIM item, feed item, archive item.
  bool plainFile() const { return !mail && !pimItem && !feedItem && !archiveItem; }
};

class CSelection {
 public:
  // Absolute stream indexes, in the order they were selected.
  std::vector<int> selected;
  // Where the views extend a range selection from.
  int anchor = 0;

  bool contains(int index) const;
  // The first occurrence; the rest keep their order.
  void remove(int index);
  // One document: its path. Otherwise a "targets" document, one "target"
  // per selected document, the one at `primaryIndex` marked "primary".
  std::string toXml(CDocumentStream* stream, int primaryIndex) const;
  // New documents, owned by the caller.
  std::vector<CResultDocument*> getDocuments(CDocumentStream* stream) const;
  // None when a selected document came from another server: no menu and
  // no Delete for it.
  std::vector<CMenuTarget> getTargets(CDocumentStream* stream) const;
};

CSelection& selection();
// The stream the current view shows (view thread).
CDocumentStream* currentStream();
void setCurrentStream(CDocumentStream* stream);

// The selection's targets as the host may read them: taken on the view
// thread after the selection or the stream changed.
void publishMenuTargets();
struct CMenuSnapshot {
  std::string targetPath;
  std::vector<CMenuTarget> targets;
};
CMenuSnapshot menuTargetsSnapshot();

// One of the view's own commands "10001" to "10007".
bool isViewCommandId(const std::string& id);

// Marks ("remove") the desktop's items that do not fit `target`, one of
// `count` selected documents. Items marked stay marked.
void filterShellMenuItems(const MSXML2::IXMLDOMDocumentPtr& menu, const CMenuTarget& target, size_t count);

// Whether a feed item (by its stub's path) is preserved; throws
// _com_error when the feeds manager cannot answer.
using PreservedTest = std::function<bool(const std::string& path)>;
// The feeds manager's answer (created on first use, for all-feed
// selections only).
PreservedTest feedsManagerPreservedTest();

// Edits the menu object's menu for the targets and stores it back. A
// failure of the menu itself stores nothing; a feeds manager that cannot
// answer counts as "not preserved" and the build goes on.
void buildContextMenu(IContextMenuHelper* menu, const std::vector<CMenuTarget>& targets,
                      const PreservedTest& preserved);
