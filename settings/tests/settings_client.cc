// A client of qorProperties for the tests: creates
// "QORProperties.Properties.1" and runs the calls given on its command line
// in order, printing one line per call: "ok <result>" or "error 0x<HRESULT>".
// A VARIANT result prints as its type number and value.
//
//   settingsClient <call> [arguments...] [<call> ...]
//
// Calls: the methods of IProperties and IqorProperties used by the tests
// (see kCalls), and
//   hold       prints "holding" and waits until its input is closed;
//   location   the owner's bus name and the object path of the object.
// VARIANT arguments: "missing", "i:<number>" or "s:<text>".
// Any text argument "repeat:<n>:<unit>" stands for <unit> repeated to <n>
// bytes (a command line cannot carry megabytes), and
// "between:<left>,<right>,<text>" for <text> so expanded between <left>
// and <right> (which hold no comma); a result longer than 4096 bytes
// prints as "[<n> bytes] <first 16>...<last 16>".
#include "platform/com/com.h"
#include "platform/com/ptr.h"
#include "platform/com/wire.h"
#include "settings/qorproperties.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// Recurses so the forms nest. "between:<a>,</a>,repeat:5:xy" splits at the commas at 11 and 16,
// expands the rest to "xyxyx" and gives "<a>xyxyx</a>". Text with none of the prefixes comes back
// as it is.
std::string expanded(const std::string& text) {
  // The tag stays in front because variantArgument, which runs later on the expanded text, still
  // needs it to choose the type.
  if (text.rfind("s:", 0) == 0) return "s:" + expanded(text.substr(2));
  if (text.rfind("between:", 0) == 0) {
    const size_t left = text.find(',', 8);
    const size_t right = text.find(',', left + 1);
    return text.substr(8, left - 8) + expanded(text.substr(right + 1)) +
           text.substr(left + 1, right - left - 1);
  }
  if (text.rfind("repeat:", 0) != 0) return text;
  const size_t colon = text.find(':', 7);
  const size_t bytes = std::stoul(text.substr(7, colon - 7));
  const std::string unit = text.substr(colon + 1);
  std::string out;
  out.reserve(bytes);
  while (out.size() < bytes) out += unit;
  // The loop adds whole units and can overshoot, so the tail is cut: "repeat:5:ab" grows to
  // "ababab" and ends as "ababa". The count is in bytes, not in units.
  out.resize(bytes);
  return out;
}

// Both cuts rely on the size being above 4096, so the 16-byte ends can neither overlap nor run out
// of range. A result of 5000 bytes prints as "[5000 bytes] " and its two ends.
std::string shown(const std::string& result) {
  if (result.size() <= 4096) return result;
  return "[" + std::to_string(result.size()) + " bytes] " + result.substr(0, 16) + "..." +
         result.substr(result.size() - 16);
}

// Expects text that expanded() has already processed. Any other form ends the whole program with
// status 2, the status main also uses for an unknown call, so calls after it do not run.
_variant_t variantArgument(const std::string& text) {
  if (text == "missing") return vtMissing;
  if (text.rfind("i:", 0) == 0) return _variant_t(int32_t(std::stol(text.substr(2))));
  if (text.rfind("s:", 0) == 0) return _variant_t(text.substr(2));
  std::cerr << "bad VARIANT argument " << text << "\n";
  std::exit(2);
}

// The leading number is the VARIANT type, so a test can tell the string "7", printed as "8 7",
// from the integer 7, printed as "3 7". Types without a case here print their number alone.
std::string variantText(const VARIANT& v) {
  char code[16];
  switch (v.vt) {
    case VT_BSTR:
      return "8 " + v.bstrVal;
    case VT_ERROR:
      std::snprintf(code, sizeof code, "0x%08X", uint32_t(v.scode));
      return "10 " + std::string(code);
    case VT_I4:
      return "3 " + std::to_string(v.lVal);
    default:
      return std::to_string(v.vt);
  }
}

// A failed call prints only its HRESULT and drops the result text. It changes neither the exit
// status nor the calls that follow, so tests must read the lines to see failures.
void report(HRESULT hr, const std::string& result) {
  if (FAILED(hr)) {
    std::printf("error 0x%08X\n", uint32_t(hr));
  } else {
    std::printf("ok %s\n", shown(result).c_str());
  }
  // Output to a pipe is buffered in blocks, so without the flush a test waiting for this line
  // would not get it until the program ended.
  std::fflush(stdout);
}

// main passes run exactly `arguments` strings, so that count must cover the highest index the
// function reads. Setters leave `out` empty and so report "ok " with nothing after it.
struct Call {
  int arguments;
  std::function<HRESULT(const std::vector<std::string>& a, std::string* out)> run;
};

}  // namespace

int main(int argc, char** argv) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int status = 0;
  {
    // The inner block ends the life of both interface pointers and of the table that refers to
    // them before CoUninitialize runs below.
    IPropertiesPtr properties;
    HRESULT hr = properties.CreateInstance("QORProperties.Properties.1");
    // Status 1 means that no object was created and none of the calls ran; status 2 is kept for a
    // bad command line.
    if (FAILED(hr)) {
      std::printf("create error 0x%08X\n", uint32_t(hr));
      CoUninitialize();
      return 1;
    }
    IqorPropertiesPtr xpath(properties);

    // The functions capture the two pointers by reference, so the table must not outlive this
    // block. Both interfaces have a getExecutableDirectoryPath; the one reached through `xpath` is
    // listed as "qorExecutableDirectoryPath" to keep the keys distinct. setElementByPath takes two
    // arguments here because its last parameter is fixed to VARIANT_FALSE.
    const std::map<std::string, Call> kCalls = {
        {"getProperty", {2, [&](auto& a, auto* out) { return properties->getProperty(a[0], a[1], out); }}},
        {"setProperty", {3, [&](auto& a, auto*) { return properties->setProperty(a[0], a[1], a[2]); }}},
        {"getSectionXML", {1, [&](auto& a, auto* out) { return properties->getSectionXML(a[0], out); }}},
        {"setSectionXML", {2, [&](auto& a, auto*) { return properties->setSectionXML(a[0], a[1]); }}},
        {"save", {0, [&](auto&, auto*) { return properties->save(); }}},
        {"getElementValue", {2, [&](auto& a, auto* out) { return properties->getElementValue(a[0], a[1], out); }}},
        {"setElementValue", {3, [&](auto& a, auto*) { return properties->setElementValue(a[0], a[1], a[2]); }}},
        {"getSectionAttribute", {2, [&](auto& a, auto* out) { return properties->getSectionAttribute(a[0], a[1], out); }}},
        {"setSectionAttribute", {3, [&](auto& a, auto*) { return properties->setSectionAttribute(a[0], a[1], a[2]); }}},
        {"getElementByPath", {1, [&](auto& a, auto* out) { return properties->getElementByPath(a[0], out); }}},
        {"getAttributeByPath", {2, [&](auto& a, auto* out) { return properties->getAttributeByPath(a[0], a[1], out); }}},
        {"setElementByPath", {2, [&](auto& a, auto*) { return properties->setElementByPath(a[0], a[1], VARIANT_FALSE); }}},
        {"setAttributeByPath", {3, [&](auto& a, auto*) { return properties->setAttributeByPath(a[0], a[1], a[2]); }}},
        {"getElementValueByPath", {1, [&](auto& a, auto* out) { return properties->getElementValueByPath(a[0], out); }}},
        {"setElementProperty", {4, [&](auto& a, auto*) { return properties->setElementProperty(a[0], a[1], a[2], a[3]); }}},
        {"getElementProperty", {3, [&](auto& a, auto* out) { return properties->getElementProperty(a[0], a[1], a[2], out); }}},
        {"getApplicationDirectoryPath", {0, [&](auto&, auto* out) { return properties->getApplicationDirectoryPath(out); }}},
        {"getExecutableDirectoryPath", {0, [&](auto&, auto* out) { return properties->getExecutableDirectoryPath(out); }}},
        {"getUserEmailPath", {0, [&](auto&, auto* out) { return properties->getUserEmailPath(out); }}},
        {"getUserStreamsPath", {0, [&](auto&, auto* out) { return properties->getUserStreamsPath(out); }}},
        {"getUserPimPath", {0, [&](auto&, auto* out) { return properties->getUserPimPath(out); }}},
        {"getUserFavoritesPath", {0, [&](auto&, auto* out) { return properties->getUserFavoritesPath(out); }}},
        {"getUserFeedsPath", {0, [&](auto&, auto* out) { return properties->getUserFeedsPath(out); }}},
        {"getUserScratchpadPath", {1, [&](auto& a, auto* out) {
           // Only the exact text "1" selects VARIANT_TRUE; "true" or "yes" gives VARIANT_FALSE.
           return properties->getUserScratchpadPath(a[0] == "1" ? VARIANT_TRUE : VARIANT_FALSE, out);
         }}},
        {"getXPath", {2, [&](auto& a, auto* out) {
           VARIANT value;
           HRESULT hr = xpath->getXPath(a[0], variantArgument(a[1]), &value);
           *out = variantText(value);
           return hr;
         }}},
        {"setXPath", {2, [&](auto& a, auto*) { return xpath->setXPath(a[0], variantArgument(a[1])); }}},
        {"getApplicationDataPath", {0, [&](auto&, auto* out) { return xpath->getApplicationDataPath(out); }}},
        {"getTempPath", {0, [&](auto&, auto* out) { return xpath->getTempPath(out); }}},
        {"qorExecutableDirectoryPath", {0, [&](auto&, auto* out) { return xpath->getExecutableDirectoryPath(out); }}},
        {"hold", {0, [&](auto&, auto* out) {
           // Printed directly because report() writes only after the function returns. A test
           // therefore sees "holding" first and "ok released" once it has closed the input.
           std::printf("holding\n");
           std::fflush(stdout);
           char c;
           // Bytes that arrive are thrown away; only the end of input or a read error ends the
           // wait. The object stays referenced meanwhile.
           while (read(0, &c, 1) > 0) {
           }
           *out = "released";
           return S_OK;
         }}},
        {"location", {0, [&](auto&, auto* out) {
           std::string owner, path;
           if (!com::objectLocation(xpath, &owner, &path)) return E_FAIL;
           *out = owner + " " + path;
           return S_OK;
         }}},
    };

    // Each round consumes a name and its arguments. For "getProperty A b save", i goes from 1 to
    // 4, where "save" is found.
    for (int i = 1; i < argc;) {
      auto call = kCalls.find(argv[i]);
      // argc - 1 - i is the number of words after the name. "setProperty a b" leaves 2 where 3 are
      // needed, so the loop stops with status 2; earlier calls have already run and printed.
      if (call == kCalls.end() || call->second.arguments > argc - 1 - i) {
        std::cerr << "unknown call or missing arguments: " << argv[i] << "\n";
        status = 2;
        break;
      }
      std::vector<std::string> arguments;
      for (int k = i + 1; k < i + 1 + call->second.arguments; ++k) arguments.push_back(expanded(argv[k]));
      std::string result;
      // report() takes `result` by reference, so it sees what run() wrote whichever of the two
      // arguments is evaluated first.
      report(call->second.run(arguments, &result), result);
      i += 1 + call->second.arguments;
    }
  }
  CoUninitialize();
  return status;
}
