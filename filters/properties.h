// The system's property set and the property name table of the filter
// library.
//
// Every document the system indexes carries, beside its text, a few
// properties of the system's own property set {AA69B8CB-...}: content
// type, document identifier, subject, summary, addressees, attachments,
// title, catalog type, file attributes. The catalogs register them as
// columns from the field-property map of the installation settings; the
// filters emit them by id. `CNamedProperties` turns a property name that a
// plug-in reports into the property specification the content index wants.
#pragma once

#include "platform/index/filter.h"

#include <exception>
#include <string>

namespace qorfilters {

// The locale the filters give their chunks: the content index reads text
// as UTF-8 whatever the locale, so one fixed value (en-US) serves.
inline LCID GetSystemDefaultLCID() { return 0x0409; }

inline constexpr GUID kLumoraPropertySet = makeGuid("AA69B8CB-2620-4097-81F9-1CC3D0E15C2C");
inline constexpr const char kLumoraPropertySetText[] = "{AA69B8CB-2620-4097-81F9-1CC3D0E15C2C}";
inline constexpr GUID FMTID_Characterization = makeGuid("560C36C0-503A-11CF-BAA1-00004C752A9A");
constexpr PROPID PID_CHARACTERIZATION = 2;
constexpr PROPID PID_STG_PATH = 11;

// Ids of the system property set.
enum LumoraPropertyId : PROPID {
  kPropSupported = 2,
  kPropContentType = 3,
  kPropId = 4,
  kPropSubject = 5,
  kPropSummary = 6,
  kPropTo = 7,
  kPropCc = 8,
  kPropNumAttachments = 9,
  kPropAttachmentInfo = 10,
  kPropTitle = 11,
  kPropFrom = 12,
  kPropMessageSize = 13,
  kPropCatalogType = 14,
  kPropFileSize = 15,
  kPropFeedName = 16,
  kPropFeedUrl = 17,
  kPropStatus = 18,
  kPropFileAttributes = 19,
  kPropIntendedTime = 20,
  kPropArchiveName = 21,
};

class CNamedPropertyNotFoundException : public std::exception {
 public:
  explicit CNamedPropertyNotFoundException(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // "CNamedPropertyNotFoundException: '<name>' not found", made at the
  // first call and kept.
  const char* what() const noexcept override;

 private:
  std::string name_;
  mutable std::string message_;
};

class CNamedProperties {
 public:
  // The property of `name`, compared after lower-casing the ASCII letters;
  // throws CNamedPropertyNotFoundException (with the lower-cased name)
  // for a name the table lacks. The result is always by id.
  static FULLPROPSPEC lookup(std::string name);
};

class CNamedVarTypeNotFoundException : public std::exception {
 public:
  explicit CNamedVarTypeNotFoundException(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // "CNamedVarTypeNotFoundException: '<name>' not found".
  const char* what() const noexcept override;

 private:
  std::string name_;
  mutable std::string message_;
};

// The value types that property elements of XML documents name ("long",
// "vt_i4", "unsigned short", ...).
class CNamedVarTypes {
 public:
  // The VARTYPE of `name`, compared after lower-casing the ASCII letters;
  // throws CNamedVarTypeNotFoundException (with the lower-cased name) for a
  // name the table lacks.
  static VARTYPE lookup(std::string name);
};

}  // namespace qorfilters
