// Objects of other programs, created as the service always creates them:
// for IUnknown first, run, then asked for the interface. Every failure
// raises _com_error.
#pragma once

#include "indexsvc/qorlumorasvc.h"
#include "platform/com/com.h"

template <class Interface>
_com_ptr_t<Interface> createRunning(const CLSID& clsid) {
  _com_ptr_t<IUnknown> unknown;
  ComCheck(unknown.CreateInstance(clsid, nullptr, CLSCTX_ALL));
  ComCheck(OleRun(unknown));
  Interface* raw = nullptr;
  ComCheck(unknown->QueryInterface(uuidof<Interface>(), reinterpret_cast<void**>(&raw)));
  _com_ptr_t<Interface> result;
  result.Attach(raw);
  return result;
}

inline ILumoraStorageAccessorPtr createStorageAccessor() {
  return createRunning<ILumoraStorageAccessor>(CLSID_LumoraStorageAccessor);
}
