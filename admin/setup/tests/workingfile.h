// The version the first run's working file records for the installation,
// read and set as an older release would have left it.
#pragma once

#include "admin/setup/configwizard.h"
#include "platform/xml/msxml.h"

#include <gtest/gtest.h>

#include <string>

namespace setuptest {

inline std::string workingVersion() {
  MSXML2::IXMLDOMDocument2Ptr working = MSXML2::createDOMDocument(true);
  if (working->load(_variant_t(CConfigWizard::getWorkingFilePath())) != VARIANT_TRUE) return "<unreadable>";
  return _bstr_t(working->get_documentElement()->getAttribute("version")).str();
}

inline void setWorkingVersion(const std::string& version) {
  MSXML2::IXMLDOMDocument2Ptr working = MSXML2::createDOMDocument(true);
  ASSERT_EQ(working->load(_variant_t(CConfigWizard::getWorkingFilePath())), VARIANT_TRUE);
  working->get_documentElement()->setAttribute("version", _variant_t(version));
  working->save(_variant_t(CConfigWizard::getWorkingFilePath()));
}

}  // namespace setuptest
