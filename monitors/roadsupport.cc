/*
 * Reads and writes settings through COM objects and builds, checks and deletes the stub paths that
 * monitors work with. The free settings functions create a new object for every call, while
 * CKeptUserSettings keeps one per interface and shares them between threads under lock_. COM
 * failures in either way of reading reach the caller as _com_error. requireRoadStub and deleteStub
 * both rest on isRoadStub for judging a path.
 */
#include "monitors/roadsupport.h"

#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "settings/qorproperties.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

IPropertiesPtr userSettings() {
  IPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  return settings;
}

std::string xpathOf(const CLSID& settingsClass, const std::string& xpath, const char* fallback) {
  IqorPropertiesPtr settings;
  ComCheck(settings.CreateInstance(settingsClass, nullptr, CLSCTX_ALL));
  VARIANT value;
  ComCheck(settings->getXPath(xpath, _variant_t(fallback), &value));
  return _bstr_t(value);
}

}  // namespace

std::string userAttribute(const char* element, const char* name) {
  BSTR value;
  ComCheck(userSettings()->getAttributeByPath(element, name, &value));
  return value;
}

void setUserAttribute(const char* element, const char* name, const std::string& value) {
  ComCheck(userSettings()->setAttributeByPath(element, name, value));
}

std::string userXPath(const std::string& xpath, const char* fallback) {
  return xpathOf(CLSID_Properties, xpath, fallback);
}

std::string systemXPath(const std::string& xpath, const char* fallback) {
  return xpathOf(CLSID_SystemProperties, xpath, fallback);
}

template <class I, class Read>
std::string CKeptUserSettings::read(_com_ptr_t<I>& kept, Read&& read) {
  // This local copy holds its own reference, so the call below can run outside the lock, and
  // another thread may clear kept meanwhile without releasing the object in use.
  _com_ptr_t<I> settings;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!kept) ComCheck(kept.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
    settings = kept;
  }
  std::string value;
  const HRESULT hr = read(settings, value);
  if (FAILED(hr)) {
    std::lock_guard<std::mutex> hold(lock_);
    // Another thread may already have replaced the failed object; comparing first keeps its newer
    // one from being dropped.
    if (kept == settings) kept = nullptr;
    _com_issue_error(hr);
  }
  return value;
}

std::string CKeptUserSettings::attribute(const char* element, const char* name) {
  return read(properties_, [&](IPropertiesPtr& settings, std::string& value) {
    BSTR text;
    const HRESULT hr = settings->getAttributeByPath(element, name, &text);
    if (SUCCEEDED(hr)) value = text;
    return hr;
  });
}

std::string CKeptUserSettings::xpath(const std::string& xpath, const char* fallback) {
  return read(qorProperties_, [&](IqorPropertiesPtr& settings, std::string& value) {
    VARIANT text;
    const HRESULT hr = settings->getXPath(xpath, _variant_t(fallback), &text);
    if (SUCCEEDED(hr)) value = _bstr_t(text);
    return hr;
  });
}

std::string lowered(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

LONG numberOf(const std::string& text) {
  _variant_t value(text);
  value.ChangeType(VT_I4);
  return value.lVal;
}

std::string localIdStubPath(const std::string& folder, const std::string& localId,
                            const char* extension) {
  const LONG number = numberOf(localId);
  char subfolder[8];
  // In C++ the remainder of a negative number is negative or zero, so 100 is added and the
  // remainder taken again: 1234 gives "34", 5 gives "05" and -7 gives -7, then 93, so "93".
  std::snprintf(subfolder, sizeof subfolder, "%02d", int(((number % 100) + 100) % 100));
  const std::string parent = makePath(folder, subfolder, "");
  createDirectories(parent);
  return makePath(parent, localId, extension);
}

bool isRoadStub(const std::string& folder, const std::string& path, const std::string& extension) {
  return getFileExtension(path) == extension && isPathUnder(folder, path, false);
}

void requireRoadStub(const std::string& folder, const std::string& path,
                     const std::string& extension) {
  if (!isRoadStub(folder, path, extension)) throw HRESULT(E_INVALIDARG);
}

void deleteStub(const std::string& stub, const std::string& path, const std::string& folder,
                const char* extension) {
  // Any failure of the first unlink leads to the second attempt, not just a missing file; the
  // result of the second is not reported.
  if (::unlink(stub.c_str()) == 0) return;
  if (isRoadStub(folder, path, extension)) ::unlink(path.c_str());
}
