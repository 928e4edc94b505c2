// The objects of the system's servers as the entry points create them:
// every class context, put in the running state, then asked for the
// interface. A refused interface leaves a null pointer (its first call is
// E_POINTER); any other failure is thrown as a COM error.
#pragma once

#include "platform/com/com.h"

namespace qorshell {

template <class Interface>
_com_ptr_t<Interface> createRunning(const CLSID& clsid) {
  _com_ptr_t<IUnknown> unknown;
  ComCheck(unknown.CreateInstance(clsid, nullptr, CLSCTX_ALL));
  ComCheck(OleRun(unknown));
  Interface* raw = nullptr;
  const HRESULT hr = unknown->QueryInterface(uuidof<Interface>(), reinterpret_cast<void**>(&raw));
  if (FAILED(hr) && hr != E_NOINTERFACE) ComThrow(hr);
  _com_ptr_t<Interface> result;
  result.Attach(raw);
  return result;
}

}  // namespace qorshell
