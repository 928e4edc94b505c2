/*
 * Registers two resolvers, both of which go through one helper that creates a SystemProperties
 * object, hands it to the question's body and returns the answer. A per-thread flag makes a nested
 * question return no value instead of recursing. COM failures leave the helper as exceptions.
 */
#include "indexsvc/client/systemsettings.h"

#include "indexsvc/qorlumorasvc.h"
#include "runtime/document.h"
#include "runtime/logger.h"

#include <optional>
#include <string>

namespace {

// A question asked while one is being answered on this thread (the COM
// layer logging on the way) gets the default.
thread_local bool t_asking = false;

template <class Ask>
std::optional<std::string> ask(Ask body) {
  if (t_asking) return std::nullopt;
  t_asking = true;
  // Clears the flag on every way out, including the throws below; otherwise this thread would get
  // no answer from then on.
  struct Reset {
    ~Reset() { t_asking = false; }
  } reset;
  IqorPropertiesPtr properties;
  HRESULT hr = properties.CreateInstance(
      CLSID_SystemProperties, nullptr,
      CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER);
  if (FAILED(hr)) ComThrow(hr);
  ComCheck(OleRun(properties));
  return body(properties);
}

}  // namespace

void installSystemSettingsResolvers() {
  setRepositoryLocationResolver([]() -> std::optional<std::string> {
    return ask([](IqorPropertiesPtr& properties) -> std::optional<std::string> {
      VARIANT location;
      ComCheck(properties->getXPath("/*/repository/user/@location", vtMissing, &location));
      return _bstr_t(location).str();
    });
  });
  setApplicationDataPathResolver([]() -> std::optional<std::string> {
    return ask([](IqorPropertiesPtr& properties) -> std::optional<std::string> {
      BSTR path;
      ComCheck(properties->getApplicationDataPath(&path));
      return path;
    });
  });
}
