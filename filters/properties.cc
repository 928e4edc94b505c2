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

const bool builtAtLoad [[maybe_unused]] = !namedProperties().empty();

}  // namespace

const char* CNamedPropertyNotFoundException::what() const noexcept {
  if (message_.empty()) message_ = "CNamedPropertyNotFoundException: '" + name_ + "' not found";
  return message_.c_str();
}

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

}  // namespace qorfilters
