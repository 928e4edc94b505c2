// The settings document server: one XML settings document in memory,
// read and written by XPath 1.0 expressions evaluated from the document
// node. The user settings server keeps "user.xml" in one, the indexing
// service keeps "system.xml" in another; every IqorProperties call of the
// system ends in an instance of this class.
//
// A write to a path that does not exist yet creates the missing elements,
// attributes and text nodes on the way (see ensureNode).
//
// Promises:
//  - Every operation holds the instance's lock, so calls from several
//    threads run one at a time and a read never sees half a write.
//  - After construction and after a failed load the document is
//    "<properties/>".
//  - load of a file that exists but does not parse logs the parse message,
//    keeps the file beside as "<path>.bad" (".bad.1", ".bad.2"... when that
//    name is taken, so that the next save cannot overwrite the only copy of
//    the user's settings) and goes on with the empty document. Nothing is
//    shown: both owners are servers.
//  - load of a file that is there but cannot be read now (no access, no
//    descriptor left, an I/O error) leaves it where it is, tries again and
//    then throws _com_error with the read error; until a read succeeds,
//    every later call reads the file again first and fails like load, so
//    no save ever replaces a file that was not read.
//  - A write refuses a key longer than 16384 characters or of more than
//    256 steps (E_INVALIDARG), and a write that would nest the document
//    deeper than the XML layer loads (XML_E_TOODEEP). A write that fails
//    takes back the nodes it created, except for CCreationException.
//  - A write refuses (E_INVALIDARG) and takes back a value, an element or a
//    document that the next load could not read (MSXML2::checkLoadable;
//    the parser itself reads a little more), and a key that would
//    create an attribute named xmlns or a prefixed name: either would make
//    the whole file unreadable or every key miss after the next start.
//  - Every evaluation stops after kMaxSelectionSteps steps (E_FAIL), so
//    that one caller's expression cannot hold the lock for the others.
//  - save writes a new file, flushes it and renames it over the old one; a
//    failure is logged and thrown, and the old file stays whole. When the
//    document layer refuses the document (one it could not load again),
//    every write since the last load or save is taken back first, so the
//    document is again what the file holds and later writes can be saved.
//  - saveChanges is save, except that it writes nothing while the document
//    is as it was last loaded from or saved to that path and the file there
//    is still the one then read or written (same device, inode, size and
//    times): the file already holds the latest state.
//  - Errors of the DOM (an invalid XPath, an invalid name, a replacement
//    text that is not well-formed XML) reach the caller as _com_error.
#pragma once

#include "platform/win/types.h"
#include "platform/xml/msxml.h"
#include "runtime/filestamp.h"
#include "runtime/locks.h"
#include "runtime/logger.h"

#include <functional>
#include <string>
#include <vector>

class CPropertyServer {
 public:
  // Thrown by ensureNode when it had to create an element for an
  // intermediate step that carries a predicate ("property[@name=...]"):
  // the bare element stays in the document and the caller, who knows what
  // the predicate meant, completes it.
  class CCreationException {};

  CPropertyServer();
  CPropertyServer(const CPropertyServer&) = delete;
  CPropertyServer& operator=(const CPropertyServer&) = delete;
  virtual ~CPropertyServer();

  // True when the file was loaded. A missing file gives false and the empty
  // document, silently; so does a file that does not parse (kept aside). A
  // file that cannot be read throws _com_error.
  bool load(const std::string& path);
  // Throws _com_error when the file cannot be written.
  void save(const std::string& path);
  // save when the file does not hold the document as it is now; true when
  // it wrote.
  bool saveChanges(const std::string& path);

  // The value of the first node the xpath selects: an attribute's or text
  // node's text, an element's (or the document's) markup as VT_BSTR. No
  // node: `defaultValue` exactly as given (vtMissing included).
  _variant_t getXPath(const std::string& xpath, _variant_t defaultValue);
  // Writes the node of `xpath`, created when missing:
  //  - the document ("/"): the value's text replaces the whole document;
  //    a text that does not parse throws and leaves the document as it was;
  //    vtMissing empties it;
  //  - an element: vtMissing removes it; otherwise the value's text, parsed
  //    as XML, takes its place;
  //  - an attribute or text node: its value becomes the value's text.
  // Never saves. May throw CCreationException (see ensureNode).
  void setXPath(const std::string& xpath, const _variant_t& value);
  // The node of `xpath`; when it is missing, its parent path is ensured
  // (leaf false) and the last step created from its name: "text()" an empty
  // text node, "@name" an attribute, any other name an element, without its
  // predicate. A created step with a predicate throws CCreationException
  // unless `leaf`. A path without "/" that selects nothing gives null.
  MSXML2::IXMLDOMNodePtr ensureNode(const std::string& xpath, bool leaf);

 private:
  // The first node a write created, with the node it hangs on.
  struct Creation {
    MSXML2::IXMLDOMNodePtr parent;
    MSXML2::IXMLDOMNodePtr node;
  };


  bool readFile(const std::string& path);
  void readAgainIfUnread();
  MSXML2::IXMLDOMNodePtr ensureNode(const std::string& xpath, bool leaf, Creation& created);
  void undo(const Creation& created);
  // Keeps what takes back the nodes a write created, for takeBackUnsaved.
  void keepUnsaved(const Creation& created);
  // Takes back every write since the document last matched a file.
  void takeBackUnsaved();

  MSXML2::IXMLDOMDocument2Ptr document;
  CSimpleLogger logger;
  QOR::CriticalSection lock;
  // The file whose load could not read it; empty when none.
  std::string unread;
  // The file the document was last loaded from or saved to, and its version
  // then; `inStep` while no write has changed the document since.
  std::string stepPath;
  FileStamp stepStamp;
  bool inStep = false;
  // What takes back each write since the last load or save, newest last.
  std::vector<std::function<void()>> unsaved;
};
