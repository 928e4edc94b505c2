// The contacts pane's data, apart from its windows: the entries read from
// the PIM store's contacts text (persons, then one entry per company, all
// sorted by file-as), the "A-Z" index over them, and the loader thread that
// builds both and hands the finished result to the pane's thread.
#pragma once

#include "platform/ui/atlwin.h"
#include "platform/xml/msxml.h"
#include "runtime/daemon.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ContactRecord {
  MSXML2::IXMLDOMNodePtr node;  // none for a company entry
  bool detailsLoaded = false;
  bool isPerson = true;
  std::string localId, fileAs, fullName, firstName, lastName, jobTitle, companyName, businessFax, businessPhone,
      homePhone, mobilePhone, email1, mailingAddress;

  // Reads the thirteen texts from the element once; a missing child leaves
  // its text as it was.
  void loadDetails();
};

struct ContactIndexEntry {
  int first = 0, last = 0;
  std::string firstKey, lastKey;
  std::string text() const { return firstKey + " -- " + lastKey; }
};

// What one load of the store gives.
struct ContactsLoad {
  std::vector<ContactRecord> contacts;
  std::vector<ContactIndexEntry> index;
  int companyCount = 0;
  long modifiedCount = -1;
  // Lines for the card, in the order they arose.
  std::vector<std::string> cardLines;
  int total = 0, loaded = 0, skipped = 0;
};

// The store's contacts text and its modified count, read on the loader's
// thread; `error` set when the store could not be asked.
struct ContactsText {
  std::string xml;
  long modifiedCount = -1;
  std::string error;
};
using ContactsReader = std::function<ContactsText()>;
// The PIM store accessor of the monitor program.
ContactsText readStoredContacts();
// Its contacts-modified count; -1 when it cannot be asked.
long readContactsModifiedCount();

// Parses `text` into `out` (persons, company entries, sorted), appending
// the card's lines.
void buildContacts(const ContactsText& text, ContactsLoad& out);
std::vector<ContactIndexEntry> buildAZRef(const std::vector<ContactRecord>& contacts);
// The key of an entry: its file-as up to the first comma, at most ten
// characters, upper case.
std::string indexKey(const std::string& fileAs);

// Shared by the pane and its loader: the pane's destruction cancels it, and
// a cancelled result is dropped.
struct ContactsHandOver {
  std::mutex lock;
  bool cancelled = false;
  HWND pane = nullptr;
  UINT doneMessage = 0;
  std::unique_ptr<ContactsLoad> result;
};

class CContactLoaderDaemon : public CDaemon {
 public:
  CContactLoaderDaemon(std::shared_ptr<ContactsHandOver> handOver, ContactsReader reader);
  DWORD run() override;

 private:
  std::shared_ptr<ContactsHandOver> handOver_;
  ContactsReader reader_;
};
