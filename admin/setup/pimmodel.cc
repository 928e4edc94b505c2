/*
 * Holds the PIM settings as plain fields between a load and a save, over either of two stores. A
 * non-null settings object takes precedence in read and write; otherwise the configuration
 * document is used, so one of the two loads must come before a save. Each load that completes also
 * takes a snapshot of the four item kinds. Saving writes all the fields and then compares the
 * kinds with that snapshot, to decide whether the PIM catalog's scope has to change.
 */
#include "admin/setup/pimmodel.h"

#include "admin/settings/catalogscopes.h"
#include "catalog/catalogaccessor.h"
#include "platform/com/com.h"
#include "tools/qortools.h"

#include <cstdlib>

namespace {

const char* flagText(bool on) { return on ? "true" : "false"; }

// A decimal text as the settings hold it; a text that is not one is a
// COM error, as its conversion would be.
long long number(const std::string& text) {
  // strtoll leaves end at the first character it cannot use: "15" ends at the terminator and
  // passes, "15m" stops at the m and throws. Empty text also ends at the terminator, hence its own
  // test.
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') _com_issue_errorex(DISP_E_TYPEMISMATCH, "Not a number: " + text);
  return value;
}

// The text a BSTR-returning call gives; its failure is a COM error.
template <class Call>
std::string bstrResult(Call call) {
  // The value is read only after ComCheck has passed, as a failed call need not have set it.
  BSTR value;
  ComCheck(call(&value));
  return _bstr_t(value).str();
}

}  // namespace

PimModel::PimModel() {
  try {
    IPimAdminPtr admin;
    ComCheck(admin.CreateInstance(CLSID_PimAdmin, nullptr, CLSCTX_ALL));
    fillClients(bstrResult([&](BSTR* out) { return admin->getSupportedClients(out); }));
  } catch (const _com_error&) {
    // No administration object or no answer: no clients, so the hosts show
    // their no-client pages instead of failing to be built.
  }
}

PimModel::~PimModel() = default;

void PimModel::fillClients(const std::string& xml) {
  MSXML2::IXMLDOMDocument2Ptr clients = MSXML2::createDOMDocument(true);
  clients->setProperty("SelectionLanguage", "XPath");
  // An answer that does not parse leaves both lists empty, which hasPimClient reports as no
  // client.
  if (clients->loadXML(xml) != VARIANT_TRUE) return;
  // Pairs each element with the fields it fills, so one loop serves both kinds of client.
  const struct {
    const char* path;
    std::string* defaultName;
    std::vector<std::string>* names;
  } kinds[] = {{"//PimClients/Calendar", &defaultCalendarClient_, &calendarClients_},
               {"//PimClients/Contacts", &defaultContactsClient_, &contactsClients_}};
  for (const auto& kind : kinds) {
    MSXML2::IXMLDOMElementPtr element = clients->selectSingleNode(kind.path);
    // Calendar and contacts are independent: when one element is missing, the other is still read.
    if (!element) continue;
    _variant_t defaultName = element->getAttribute("default");
    if (defaultName.vt == VT_BSTR) *kind.defaultName = _bstr_t(defaultName).str();
    MSXML2::IXMLDOMNodeListPtr list = element->selectNodes(".//Client");
    for (long i = 0; i < list->get_length(); ++i) {
      MSXML2::IXMLDOMElementPtr client = list->get_item(i);
      _variant_t name = client ? client->getAttribute("name") : _variant_t();
      // Clients without a name are left out; the rest keep document order, and repeated names are
      // not merged.
      if (name.vt == VT_BSTR) kind.names->push_back(_bstr_t(name).str());
    }
  }
}

std::string PimModel::read(const char* element, const char* attribute, const char* fallback) {
  if (settings_) {
    VARIANT value;
    ComCheck(settings_->getXPath(std::string(element) + "/@" + attribute, _variant_t(fallback), &value));
    _variant_t held(value);
    // The fallback is already passed to getXPath as the default; this covers a call that succeeds
    // and still yields no value.
    if (held.vt == VT_NULL || held.vt == VT_EMPTY || held.isMissing()) return fallback;
    return _bstr_t(held).str();
  }
  MSXML2::IXMLDOMElementPtr node = document_->selectSingleNode(element);
  if (!node) _com_issue_errorex(E_POINTER, std::string("No element ") + element);
  _variant_t value = node->getAttribute(attribute);
  // In a document an absent value ends the read: no defaults there.
  if (value.vt != VT_BSTR) _com_issue_errorex(E_POINTER, std::string("No attribute ") + attribute);
  return _bstr_t(value).str();
}

// In document mode the attribute is created when absent, but its element must exist. The change
// stays in memory: nothing here saves the document to a file.
void PimModel::write(const char* element, const char* attribute, const std::string& value) {
  if (settings_) {
    ComCheck(settings_->setXPath(std::string(element) + "/@" + attribute, _variant_t(value)));
    return;
  }
  MSXML2::IXMLDOMElementPtr node = document_->selectSingleNode(element);
  if (!node) _com_issue_errorex(E_POINTER, std::string("No element ") + element);
  node->setAttribute(attribute, _variant_t(value));
}

namespace {
constexpr char kPim[] = "/*/pim";
constexpr char kCalendar[] = "/*/pim/calendar";
constexpr char kContacts[] = "/*/pim/contacts";
constexpr char kNotes[] = "/*/pim/notes";
constexpr char kTasks[] = "/*/pim/tasks";
}  // namespace

void PimModel::load(const IqorPropertiesPtr& settings) {
  // Must be set before the first read, which chooses its store by this pointer. If a later read
  // throws, the fields not yet reached keep their old values and the snapshot is not renewed.
  settings_ = settings;
  paused_ = read(kPim, "paused", "false") == "true";
  // An absent interval becomes 10 here, not the 15 a new model starts with.
  checkInterval_ = int16_t(number(read(kPim, "check-interval", "10")));
  idleMode_ = read(kPim, "idle-mode", "false") == "true";
  idleTrigger_ = uint32_t(number(read(kPim, "idle-trigger", "1")));
  calendar_ = read(kCalendar, "enabled", "false") == "true";
  contacts_ = read(kContacts, "enabled", "false") == "true";
  notes_ = read(kNotes, "enabled", "false") == "true";
  tasks_ = read(kTasks, "enabled", "false") == "true";
  recurringEvents_ = read(kPim, "recurring-events", "false") == "true";
  recurringCutoff_ = int32_t(number(read(kPim, "recurring-cutoff", "0")));
  loadedCalendar_ = calendar_;
  loadedContacts_ = contacts_;
  loadedNotes_ = notes_;
  loadedTasks_ = tasks_;
}

void PimModel::loadFromDocument(const MSXML2::IXMLDOMDocument2Ptr& document) {
  document_ = document;
  // Clearing the settings object is what switches read and write over to the document.
  settings_ = nullptr;
  try {
    if (!document_->selectSingleNode(kPim)) {
      // The new elements carry no attributes, so the first read below throws and every field keeps
      // its value. On a new model that means all four kinds on with an all-false snapshot, so the
      // next save sees a change and adds the scope.
      MSXML2::IXMLDOMElementPtr pim = document_->createElement("pim");
      for (const char* kind : {"calendar", "contacts", "notes", "tasks"})
        pim->appendChild(document_->createElement(kind));
      document_->get_documentElement()->appendChild(pim);
    }
    // The order of the reads decides what a partial document yields: without an idle-trigger, for
    // example, the idle mode is taken over but nothing after it, nor the snapshot.
    idleMode_ = read(kPim, "idle-mode", "") == "true";
    idleTrigger_ = uint32_t(number(read(kPim, "idle-trigger", "")));
    checkInterval_ = int16_t(number(read(kPim, "check-interval", "")));
    paused_ = read(kPim, "paused", "") == "true";
    recurringEvents_ = read(kPim, "recurring-events", "") == "true";
    recurringCutoff_ = int32_t(number(read(kPim, "recurring-cutoff", "")));
    calendar_ = read(kCalendar, "enabled", "") == "true";
    contacts_ = read(kContacts, "enabled", "") == "true";
    notes_ = read(kNotes, "enabled", "") == "true";
    tasks_ = read(kTasks, "enabled", "") == "true";
    loadedCalendar_ = calendar_;
    loadedContacts_ = contacts_;
    loadedNotes_ = notes_;
    loadedTasks_ = tasks_;
  } catch (...) {
  }
}

bool PimModel::save() {
  write(kPim, "paused", flagText(paused_));
  write(kPim, "check-interval", std::to_string(checkInterval_));
  write(kPim, "idle-mode", flagText(idleMode_));
  write(kPim, "idle-trigger", std::to_string(idleTrigger_));
  write(kCalendar, "enabled", flagText(calendar_));
  write(kContacts, "enabled", flagText(contacts_));
  write(kNotes, "enabled", flagText(notes_));
  write(kTasks, "enabled", flagText(tasks_));
  write(kPim, "recurring-events", flagText(recurringEvents_));
  write(kPim, "recurring-cutoff", std::to_string(recurringCutoff_));
  // Runs only when every write has succeeded, so a throwing write leaves the scope and the
  // snapshot as they were.
  applyPimScope();
  return true;
}

void PimModel::applyPimScope() {
  // Compares each kind, not just whether any is on: turning the calendar off while contacts stay
  // on counts as a change and takes the adding branch again.
  const bool changed = calendar_ != loadedCalendar_ || contacts_ != loadedContacts_ ||
                       notes_ != loadedNotes_ || tasks_ != loadedTasks_;
  if (changed) {
    try {
      CCatalogAccessor accessor("pim");
      const std::string name = accessor.getCatalogName();
      IPropertiesPtr user;
      ComCheck(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
      const std::string folder = bstrResult([&](BSTR* out) { return user->getUserPimPath(out); });
      if (isAnyItemTypeEnabled()) {
        addCatalogScope(name, folder, false, false);
        applyCatalogScopes(accessor, nullptr);
      } else {
        // The folder leaves the catalog's scope, and that is applied, before its files are
        // deleted.
        removeCatalogScope(name, folder);
        applyCatalogScopes(accessor, nullptr);
        // The same class is created a second time for its other interface, the one asked here for
        // the application data path.
        IqorPropertiesPtr paths;
        ComCheck(paths.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
        deleteStubFiles(folder, "*.*", bstrResult([&](BSTR* out) { return paths->getApplicationDataPath(out); }),
                        true);
      }
    } catch (...) {
    }
  }
  // Done even when the block above failed, so a further save with the same kinds does not try the
  // scope again.
  loadedCalendar_ = calendar_;
  loadedContacts_ = contacts_;
  loadedNotes_ = notes_;
  loadedTasks_ = tasks_;
}
