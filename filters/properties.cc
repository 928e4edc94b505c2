/*
 * Translates names into property specifications and VARTYPEs through two constant tables. Each
 * lookup lower-cases its argument, searches its table and throws its own exception type, carrying
 * the lower-cased name, when nothing matches.
 */
#include "filters/properties.h"

#include "runtime/files.h"

#include <unordered_map>

namespace qorfilters {

namespace {

struct NamedProperty {
  GUID set;
  PROPID id;
};

// Built once, when the library is loaded, and only read afterwards.
const std::unordered_map<std::string, NamedProperty>& namedProperties() {
  // Keys must be written in lower case, because only the requested name is folded; a key with a
  // capital letter could not be found. Two names may share a property, as content and contents do.
  static const std::unordered_map<std::string, NamedProperty> table = {
      {"content", {PSGUID_STORAGE, PID_STG_CONTENTS}},
      {"contents", {PSGUID_STORAGE, PID_STG_CONTENTS}},
      {"attachment-info", {kLumoraPropertySet, kPropAttachmentInfo}},
      {"cc", {kLumoraPropertySet, kPropCc}},
      {"content-type", {kLumoraPropertySet, kPropContentType}},
      {"from", {kLumoraPropertySet, kPropFrom}},
      {"message-size", {kLumoraPropertySet, kPropMessageSize}},
      {"num-attachments", {kLumoraPropertySet, kPropNumAttachments}},
      {"subject", {kLumoraPropertySet, kPropSubject}},
      {"summary", {kLumoraPropertySet, kPropSummary}},
      {"title", {kLumoraPropertySet, kPropTitle}},
      {"to", {kLumoraPropertySet, kPropTo}},
  };
  return table;
}

const std::unordered_map<std::string, VARTYPE>& namedVarTypes() {
  // Several spellings lead to one type, but int and long stay apart: int gives VT_INT, long gives
  // VT_I4.
  static const std::unordered_map<std::string, VARTYPE> table = {
      {"bool", VT_BOOL},     {"vt_bool", VT_BOOL},          {"byte", VT_UI1},
      {"vt_ui1", VT_UI1},    {"char", VT_I1},               {"vt_i1", VT_I1},
      {"short", VT_I2},      {"vt_i2", VT_I2},              {"ushort", VT_UI2},
      {"unsigned short", VT_UI2}, {"vt_ui2", VT_UI2},       {"long", VT_I4},
      {"vt_i4", VT_I4},      {"ulong", VT_UI4},             {"unsigned long", VT_UI4},
      {"vt_ui4", VT_UI4},    {"int", VT_INT},               {"vt_int", VT_INT},
      {"uint", VT_UINT},     {"unsigned int", VT_UINT},     {"vt_uint", VT_UINT},
      {"float", VT_R4},      {"vt_r4", VT_R4},              {"double", VT_R8},
      {"vt_r8", VT_R8},      {"string", VT_LPWSTR},         {"vt_lpwstr", VT_LPWSTR},
  };
  return table;
}

// Calling both functions here makes their static tables exist from load time on, instead of at the
// first lookup.
const bool builtAtLoad [[maybe_unused]] = !namedProperties().empty() && !namedVarTypes().empty();

}  // namespace

const char* CNamedPropertyNotFoundException::what() const noexcept {
  // The text is kept in the mutable member because the returned pointer must outlive this call; it
  // stays valid as long as the exception object does.
  if (message_.empty()) message_ = "CNamedPropertyNotFoundException: '" + name_ + "' not found";
  return message_.c_str();
}

// For example, Subject is folded to subject and gives kLumoraPropertySet with id 5 and ulKind
// PRSPEC_PROPID.
FULLPROPSPEC CNamedProperties::lookup(std::string name) {
  name = toLowerAscii(std::move(name));
  auto it = namedProperties().find(name);
  if (it == namedProperties().end()) throw CNamedPropertyNotFoundException(name);
  FULLPROPSPEC spec;
  spec.guidPropSet = it->second.set;
  spec.psProperty.ulKind = PRSPEC_PROPID;
  spec.psProperty.propid = it->second.id;
  return spec;
}

const char* CNamedVarTypeNotFoundException::what() const noexcept {
  if (message_.empty()) message_ = "CNamedVarTypeNotFoundException: '" + name_ + "' not found";
  return message_.c_str();
}

// Inner blanks count: Unsigned Short is folded to unsigned short and gives VT_UI2, while a
// spelling with two blanks throws.
VARTYPE CNamedVarTypes::lookup(std::string name) {
  name = toLowerAscii(std::move(name));
  auto it = namedVarTypes().find(name);
  if (it == namedVarTypes().end()) throw CNamedVarTypeNotFoundException(name);
  return it->second;
}

}  // namespace qorfilters
