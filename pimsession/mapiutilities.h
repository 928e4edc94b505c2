// The Extended MAPI toolkit of the PIM session: walks every store, folder
// and entry of the logged-on profile into a handler, walks a message's
// attachments, reads properties as variants, opens stores and entries by
// their hexadecimal identifiers, and lets a long walk be interrupted before
// every row.
//
// Walks never stop for one bad row, table, store or folder: the failure is
// logged and the walk goes on. Only an interruption ends a walk early.
#pragma once

#include "pimsession/mapisession.h"
#include "platform/mail/mapidefs.h"

#include <exception>
#include <map>
#include <set>
#include <string>

using IMAPITablePtr = _com_ptr_t<IMAPITable>;
using IMAPIPropPtr = _com_ptr_t<IMAPIProp>;
using IMAPIFolderPtr = _com_ptr_t<IMAPIFolder>;
using IAttachPtr = _com_ptr_t<IAttach>;
using IMessagePtr = _com_ptr_t<IMessage>;
using IMsgStorePtr = _com_ptr_t<IMsgStore>;
using IUnknownPtr = _com_ptr_t<IUnknown>;

class CMapiUtilities {
 public:
  using NameMap = std::map<std::string, MAPINAMEID*>;
  using TagMap = std::map<std::string, ULONG>;
  using ValueMap = std::map<std::string, _variant_t>;

  class CInterruptableHandler {
   public:
    virtual ~CInterruptableHandler() = default;
    virtual bool isInterrupted() { return false; }
  };

  class CEnumEntriesHandler : public CInterruptableHandler {
   public:
    // True opens the entry of a contents row of that class.
    virtual bool acceptMessageClass(const std::string& messageClass) = 0;
    virtual void processEntry(ULONG objectType, const IUnknownPtr& entry) = 0;
    // True reads the folder's contents; its subfolders are walked either way.
    virtual bool acceptFolder(const std::string& containerClass, const std::string& name) = 0;
    virtual void startFolder(const IMAPIFolderPtr&, const std::string&) {}
    // Also after a folder whose walk failed, never after an interruption.
    virtual void endFolder(const IMAPIFolderPtr&, const std::string&) {}
    virtual void startStore(const IMsgStorePtr&) {}
    virtual void endStore(const IMsgStorePtr&) {}
  };

  class CEnumAttachmentsHandler : public CInterruptableHandler {
   public:
    virtual void processAttachment(const IAttachPtr& attachment) = 0;
  };

  class CInterruptedException : public std::exception {
   public:
    const char* what() const noexcept override { return "CMapiUtilities::CInterruptedException"; }
  };

  CMapiUtilities(MailLog* logger, CMapiSession* session, bool includePublicFolders);
  virtual ~CMapiUtilities() = default;

  void logon() { session_->logon(); }
  void logoff() { session_->logoff(); }
  CMapiSession* getSession() const { return session_; }

  // True when the walk ran to its end and read every store, folder, table
  // and entry; false when it was interrupted or missed one (logged).
  bool enumEntries(CEnumEntriesHandler& handler);
  bool enumAttachments(const IMessagePtr& message, CEnumAttachmentsHandler& handler);
  // Pumps the thread's messages, then asks the handler.
  void throwIfInterrupted(CInterruptableHandler& handler);

  // Never throws; VT_EMPTY for a value it cannot convert.
  _variant_t getProperty(const SPropValue& value);
  // VT_EMPTY when the property cannot be read. (Objects are passed as the
  // property interface they derive from; no reference is taken.)
  _variant_t getProperty(IMAPIProp* object, ULONG tag);
  // Unresolved names get no tag; the tags carry PT_UNSPECIFIED.
  void getIDsFromNames(IMAPIProp* object, const NameMap& names, TagMap& tags);
  // Stores the non-empty values under their keys.
  void getProperties(IMAPIProp* object, const TagMap& tags, ValueMap& values);

  IMsgStorePtr openMsgStore(const std::string& storeID, bool forWriting);
  IUnknownPtr openEntry(const std::string& entryID, const IMsgStorePtr& store);
  IUnknownPtr openEntry(const std::string& entryID, const std::string& storeID);
  // Entry ID before the first "|", store ID after the last.
  static void splitItemID(const _bstr_t& itemID, std::string& entryID, std::string& storeID);

 private:
  // Runs `row` for every row of the table, each under its own guard.
  template <class Row>
  void readTable(const IMAPITablePtr& table, const SPropTagArray* columns,
                 CInterruptableHandler& handler, const char* catchAll, Row&& row);
  void enumStore(const IMsgStorePtr& store, CEnumEntriesHandler& handler);
  void enumFolder(const IMAPIFolderPtr& folder, CEnumEntriesHandler& handler);
  void enumFolderEntries(const IMAPIFolderPtr& folder, const std::string& name,
                         CEnumEntriesHandler& handler);

  MailLog* logger_;
  CMapiSession* session_;
  bool includePublicFolders_;
  std::set<std::string> excludedFolders_;
  // False once the walk under way missed something: what it could not
  // read must not count as deleted.
  bool complete_ = true;
};
