// Small pieces that the source roads (feeds, mail, PIM) share: the
// settings they read, the local-id form of a stub's path, and the rule for
// deleting a stub named from outside.
#pragma once

#include "monitors/qormonitor.h"
#include "runtime/store.h"
#include "settings/qorproperties.h"

#include <mutex>
#include <string>

// An attribute of the user settings element `element` ("feeds", "email",
// "pim"); throws _com_error.
std::string userAttribute(const char* element, const char* name);
void setUserAttribute(const char* element, const char* name, const std::string& value);
// A user or system settings value by XPath, `fallback` when absent.
std::string userXPath(const std::string& xpath, const char* fallback);
std::string systemXPath(const std::string& xpath, const char* fallback);

// The user settings object a road's service object reads its status
// through (enabled, paused), kept from the first read: the activity
// console asks for them on every refresh, and making the object costs a
// round trip and registry reads. Every read still asks the settings
// server, so it sees the settings as they are now; a failed read drops the
// object (its server may have ended) and the next read makes a new one.
// Reads throw _com_error. For any thread.
class CKeptUserSettings {
 public:
  // As userAttribute and userXPath.
  std::string attribute(const char* element, const char* name);
  std::string xpath(const std::string& xpath, const char* fallback);

 private:
  template <class I, class Read>
  std::string read(_com_ptr_t<I>& kept, Read&& read);

  std::mutex lock_;
  IPropertiesPtr properties_;
  IqorPropertiesPtr qorProperties_;
};

std::string lowered(std::string text);
// Text as a 32-bit number by the variant conversion; _com_error when it is
// none.
LONG numberOf(const std::string& text);

// <folder>/<local id % 100, two digits>/<local id>.<extension>, its folder
// made.
std::string localIdStubPath(const std::string& folder, const std::string& localId,
                            const char* extension);

// Whether `path` may name a stub of a road: it lies in `folder` and ends in
// `.extension`. Page script passes such paths, and an item is found by the
// path's base name alone.
bool isRoadStub(const std::string& folder, const std::string& path, const std::string& extension);
// Throws E_INVALIDARG when `path` is not isRoadStub.
void requireRoadStub(const std::string& folder, const std::string& path,
                     const std::string& extension);

// Deletes `stub`; when that fails, deletes `path` in its place, but only
// when it lies in `folder` and ends in `.extension`: page script passes
// `path`, and only a stub may go.
void deleteStub(const std::string& stub, const std::string& path, const std::string& folder,
                const char* extension);
