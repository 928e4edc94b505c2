// The filter library module: the class table of libqorFilters.so and the
// library's own path.
//
// Stands in for the library's ATL module with its object map and its
// DllMain: the table is built when the library is loaded, and the path of
// the library's file is kept for registration ("DLLsToRegister").
#pragma once

#include "platform/com/module.h"

#include <set>
#include <string>

class CFiltersModule : public CComModule {
 public:
  HRESULT initLibrary();
  const std::string& getModulePath() const { return modulePath_; }
  // The class ids of the table.
  std::set<GUID> classIds() const;

 private:
  std::string modulePath_;
};

extern CFiltersModule _Module;
