// The PIM settings that the settings sheet's PIM page and the wizard's PIM
// pages edit: which kinds of items are brought in, the schedule, the
// recurring items, and the PIM catalog's scope that follows the kinds.
// Read and written through a settings object (the sheet) or in a
// configuration document (the wizard).
#pragma once

#include "indexsvc/qorlumorasvc.h"
#include "platform/xml/msxml.h"

#include <cstdint>
#include <string>
#include <vector>

class CConfigPage;

class PimModel {
 public:
  // Lists the installed calendar and contacts clients; no clients when the
  // PIM administration object or its answer is not to be had.
  PimModel();
  virtual ~PimModel();
  PimModel(const PimModel&) = delete;
  PimModel& operator=(const PimModel&) = delete;

  // The page a host adds for this model.
  virtual CConfigPage& getPage() = 0;

  // Reads "/*/pim" through the settings object, with its defaults for what
  // is absent; COM errors pass on.
  void load(const IqorPropertiesPtr& settings);
  // Reads "/*/pim" of the document, adding the element (with its four item
  // children) when missing; the first error ends the read quietly.
  void loadFromDocument(const MSXML2::IXMLDOMDocument2Ptr& document);
  // Writes every value back, then follows the item kinds with the PIM
  // catalog's scope. COM errors of the writes pass on. Always true.
  bool save();

  bool isCalendarEnabled() const { return calendar_; }
  void setCalendarEnabled(bool on) { calendar_ = on; }
  bool isContactsEnabled() const { return contacts_; }
  void setContactsEnabled(bool on) { contacts_ = on; }
  bool isNotesEnabled() const { return notes_; }
  void setNotesEnabled(bool on) { notes_ = on; }
  bool isTasksEnabled() const { return tasks_; }
  void setTasksEnabled(bool on) { tasks_ = on; }
  bool isIdleMode() const { return idleMode_; }
  void setIdleMode(bool on) { idleMode_ = on; }
  bool isScheduledMode() const { return !idleMode_; }
  bool isPaused() const { return paused_; }
  void setPaused(bool on) { paused_ = on; }
  uint32_t getIdleTrigger() const { return idleTrigger_; }
  void setIdleTrigger(uint32_t minutes) { idleTrigger_ = minutes; }
  int16_t getCheckInterval() const { return checkInterval_; }
  void setCheckInterval(int16_t minutes) { checkInterval_ = minutes; }
  bool isRecurringEventsEnabled() const { return recurringEvents_; }
  void setRecurringEventsEnabled(bool on) { recurringEvents_ = on; }
  int32_t getRecurringCutoff() const { return recurringCutoff_; }
  void setRecurringCutoff(int32_t days) { recurringCutoff_ = days; }

  bool isAnyItemTypeEnabled() const { return calendar_ || contacts_ || notes_ || tasks_; }
  bool hasPimClient() const { return !calendarClients_.empty() || !contactsClients_.empty(); }
  const std::vector<std::string>& calendarClients() const { return calendarClients_; }
  const std::vector<std::string>& contactsClients() const { return contactsClients_; }
  const std::string& defaultCalendarClient() const { return defaultCalendarClient_; }
  const std::string& defaultContactsClient() const { return defaultContactsClient_; }

 protected:
  // Adds the user's PIM folder to the "pim" catalog while any kind is on,
  // else removes it and empties the folder (kept), when the kinds changed
  // since the load; errors are swallowed. The kinds become the loaded ones.
  void applyPimScope();

 private:
  void fillClients(const std::string& xml);
  std::string read(const char* element, const char* attribute, const char* fallback);
  void write(const char* element, const char* attribute, const std::string& value);

  bool loadedCalendar_ = false, loadedContacts_ = false, loadedNotes_ = false, loadedTasks_ = false;
  MSXML2::IXMLDOMDocument2Ptr document_;
  std::vector<std::string> calendarClients_, contactsClients_;
  std::string defaultCalendarClient_, defaultContactsClient_;
  IqorPropertiesPtr settings_;
  bool calendar_ = true, contacts_ = true, notes_ = true, tasks_ = true;
  bool idleMode_ = true;
  uint32_t idleTrigger_ = 1;
  int16_t checkInterval_ = 15;
  bool paused_ = false;
  bool recurringEvents_ = true;
  int32_t recurringCutoff_ = 0;
};
