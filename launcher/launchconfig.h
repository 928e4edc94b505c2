// The launch configuration: the XML that names the program to run.
//
//   <qorLaunch><application>
//     <name>/full/path</name>
//     <cmdline><argument>a b</argument>...</cmdline>
//     <priority>64</priority><timeout>30000</timeout><debug>true</debug>
//   </application></qorLaunch>
//
// `parse` reads the first `application` anywhere in the document; all five
// children must be there. Numbers read like a C atoi (leading blanks, a sign,
// digits up to the first non-digit, 0 without digits); only the exact text
// "true" turns debugging on. The argv is the name followed by each argument
// unchanged; the command line (for the log) is the quoted name, then a TAB
// and each argument.
#pragma once

#include "platform/xml/msxml.h"

#include <cstdint>
#include <string>
#include <vector>

class CLaunchConfig {
 public:
  CLaunchConfig();

  // Replaces the document with `text`, then reads the fields in the order
  // name, priority, timeout, debug, arguments. A missing element stops at
  // that point with E_POINTER: fields read before it keep their new values.
  HRESULT parse(const std::string& text);
  // The document as the DOM serialises it; empty before the first parse.
  std::string xml() const;
  // Adds <result code="..."/> under the first `qorLaunch` element;
  // E_POINTER when there is none.
  HRESULT appendResult(int32_t code);

  std::string name;
  std::string commandLine;
  std::vector<std::string> arguments;
  int32_t priority = 0;
  int32_t timeout = 0;
  bool debug = false;

 private:
  MSXML2::IXMLDOMDocument2Ptr document_;
  bool parsed_ = false;
};

// A C atoi: leading blanks, an optional sign, digits to the first non-digit.
int32_t parseDecimal(const std::string& text);
