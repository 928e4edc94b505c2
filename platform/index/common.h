// Types shared by the parts of the content index: its error, property keys
// and the values a filter hands over, and a few text helpers.
#pragma once

#include "platform/index/catalog_state.h"
#include "platform/index/filter.h"
#include "platform/win/types.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ci {

// Every failure of the content index: an HRESULT and a message. The D-Bus
// interface carries it as the error "com.brevimark.Lumora.Error" with the
// text "0x%08X message", as COM calls do.
class Error : public std::runtime_error {
 public:
  Error(HRESULT hr, const std::string& message) : std::runtime_error(message), hr_(hr) {}
  HRESULT hr() const { return hr_; }

 private:
  HRESULT hr_;
};

// Results of the content index beyond the system's common codes.
constexpr HRESULT CI_E_CATALOG_NOT_FOUND = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr HRESULT CI_E_SCOPE_NOT_FOUND = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
constexpr HRESULT CI_E_ALREADY_EXISTS = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
constexpr HRESULT CI_E_NOT_RUNNING = HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);

// A property as the catalog keys it: its set and either its number or its
// name. `text()` is "{SET-GUID} 19" or "{SET-GUID} name".
struct PropertyKey {
  GUID set{};
  std::optional<PROPID> id;
  std::string name;

  std::string text() const;
  static PropertyKey of(const FULLPROPSPEC& spec);
  // "{guid} n", "guid n" or "guid name" (as the registry's property cache
  // values are named); nullopt when malformed.
  static std::optional<PropertyKey> parse(std::string_view text);
  bool isContents() const { return set == PSGUID_STORAGE && id && *id == PID_STG_CONTENTS; }
  friend bool operator==(const PropertyKey&, const PropertyKey&) = default;
};

// A value taken from a PROPVARIANT, owning its data.
struct PropertyValue {
  enum class Kind : uint8_t { Empty, Integer, Real, Text, FileTime, TextList };
  Kind kind = Kind::Empty;
  VARTYPE vt = VT_EMPTY;  // the filter's type
  int64_t integer = 0;    // Integer (booleans as 0/1 or -1), FileTime ticks
  double real = 0;
  std::string text;
  std::vector<std::string> list;

  // nullopt for a type the index does not keep.
  static std::optional<PropertyValue> from(const PROPVARIANT& pv);
  // The value as searchable text ("" for none).
  std::string searchText() const;
};

// Text made valid UTF-8: invalid sequences become U+FFFD; NUL becomes a
// space.
std::string repairUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);

// The keywords attribute of a file ("user.xdg.tags", which the filters
// add to the file's keywords) as it is stored; "" when it has none or
// cannot be read.
std::string fileTagsOf(const std::string& path);

// FILETIME ticks (100 ns since 1601 UTC) of a POSIX time.
inline int64_t fileTimeOf(int64_t seconds, int64_t nanoseconds) {
  return (seconds * 10000000 + nanoseconds / 100) + int64_t(kFileTimeUnixEpoch);
}

// The base key of the content index's settings below HKEY_LOCAL_MACHINE.
inline constexpr char kContentIndexKey[] = "System\\CurrentControlSet\\Control\\ContentIndex";
// The bus name and object of the daemon.
inline constexpr char kBusName[] = "com.brevimark.Lumora.ciservice";
inline constexpr char kObjectPath[] = "/ciservice";
inline constexpr char kInterface[] = "com.brevimark.Lumora.ciservice";

}  // namespace ci
