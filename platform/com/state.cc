// Process and thread state, error info, and the wire's small helpers.
#include "platform/com/internal.h"
#include "platform/com/serverloop.h"
#include "platform/com/wire.h"
#include "platform/win/folders.h"

#include <strings.h>
#include <systemd/sd-bus.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace com::detail {

namespace {

// A thread that ends as an apartment without CoUninitialize: its queued
// calls are answered here and its objects disconnected, so that callers do
// not wait for it for ever.
void deleteThreadState(void* p) {
  auto* ts = static_cast<ThreadState*>(p);
  if (std::shared_ptr<Apartment> apartment = ts->apartment) {
    apartment->close();
    if (Bus* bus = Bus::existing()) bus->disconnectApartment(apartment.get());
  }
  delete ts;
}

void noteBusStart(ProcessState& state) {
  const char* type = getenv("DBUS_STARTER_BUS_TYPE");
  const char* address = getenv("DBUS_STARTER_ADDRESS");
  if (!type || !address || state.singleUseFd >= 0) return;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string argument;
  bool embedding = false;
  std::getline(in, argument, '\0');  // the program
  while (std::getline(in, argument, '\0')) {
    const size_t word = argument.find_first_not_of("-/");
    if (word > 0 && word != std::string::npos &&
        strcasecmp(argument.c_str() + word, "Embedding") == 0)
      embedding = true;
  }
  // Not for the programs this one starts: the bus did not start them.
  unsetenv("DBUS_STARTER_BUS_TYPE");
  unsetenv("DBUS_STARTER_ADDRESS");
  if (embedding) state.busStarter = address;
}

ProcessState* anchorProcessState() {
  // Every module of the process links GLib dynamically, so a GType's data is
  // the one place all copies of this code find.
  const GQuark quark = g_quark_from_static_string("lumora-com-process-state");
  const char* typeName = "LumoraComProcessState";
  GType type = g_type_from_name(typeName);
  if (type == 0) {
    type = g_pointer_type_register_static(typeName);
    auto* state = new ProcessState;
    pthread_key_create(&state->threadKey, &deleteThreadState);
    if (const char* fd = getenv("LUMORA_COM_SINGLE_USE_FD")) {
      char* end = nullptr;
      long n = strtol(fd, &end, 10);
      if (end && *end == 0 && n > 2) state->singleUseFd = int(n);
      // Not for the programs this one starts.
      unsetenv("LUMORA_COM_SINGLE_USE_FD");
    }
    noteBusStart(*state);
    g_type_set_qdata(type, quark, state);
    return state;
  }
  void* state;
  while (!(state = g_type_get_qdata(type, quark))) g_thread_yield();
  return static_cast<ProcessState*>(state);
}

}  // namespace

ProcessState& processState() {
  static ProcessState* state = anchorProcessState();
  return *state;
}

ThreadState& threadState() {
  ProcessState& ps = processState();
  auto* ts = static_cast<ThreadState*>(pthread_getspecific(ps.threadKey));
  if (!ts) {
    ts = new ThreadState;
    pthread_setspecific(ps.threadKey, ts);
  }
  return *ts;
}

TypeRegistry& typeRegistry() { return processState().types; }

std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool equalsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

const ByValueMarshaller& byValueMarshaller() {
  ProcessState& ps = processState();
  std::lock_guard<std::mutex> hold(ps.byValueMutex);
  return ps.byValue;
}

}  // namespace com::detail

using namespace com::detail;

void com::setByValueMarshaller(const ByValueMarshaller& marshaller) {
  ProcessState& ps = processState();
  std::lock_guard<std::mutex> hold(ps.byValueMutex);
  ps.byValue = marshaller;
}

// ---------------------------------------------------------------- error info
void ComSetErrorInfo(const std::string& description, const std::string& source) {
  ThreadState& ts = threadState();
  ts.hasError = true;
  ts.errorDescription = description;
  ts.errorSource = source;
}

bool ComGetErrorInfo(std::string* description, std::string* source) {
  ThreadState& ts = threadState();
  if (!ts.hasError) return false;
  if (description) *description = ts.errorDescription;
  if (source) *source = ts.errorSource;
  ComClearErrorInfo();
  return true;
}

void ComClearErrorInfo() {
  ThreadState& ts = threadState();
  ts.hasError = false;
  ts.errorDescription.clear();
  ts.errorSource.clear();
}

HRESULT ComReportError(HRESULT hr, const std::string& description, const std::string& source) {
  ComSetErrorInfo(description, source);
  return hr;
}

void ComThrow(HRESULT hr) {
  std::string description, source;
  if (ComGetErrorInfo(&description, &source)) throw _com_error(hr, description, source);
  throw _com_error(hr, hresultMessage(hr));
}

HRESULT ComResultOfCurrentException() {
  try {
    throw;
  } catch (const _com_error& e) {
    ComSetErrorInfo(e.description().empty() ? e.ErrorMessage() : e.description(), e.source());
    return e.Error();
  } catch (const std::exception& e) {
    ComSetErrorInfo(e.what());
    return E_FAIL;
  } catch (...) {
    ComSetErrorInfo(hresultMessage(E_FAIL));
    return E_FAIL;
  }
}

// ---------------------------------------------------------------- wire helpers
std::string com::classObjectPath(REFCLSID clsid) {
  std::string text = guidToString(clsid);  // braced, upper case
  std::string path = "/classes/";
  for (char c : text) {
    if (c == '{' || c == '}') continue;
    path += c == '-' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
  }
  return path;
}

std::string com::busNameForProgram(const std::string& programPath) {
  std::string file = programPath;
  size_t slash = file.rfind('/');
  if (slash != std::string::npos) file = file.substr(slash + 1);
  std::string element;
  for (char c : file) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    element += ok ? c : '_';
  }
  // An element of a well-known name cannot begin with a digit or be empty.
  if (element.empty() || std::isdigit(static_cast<unsigned char>(element[0])))
    element.insert(element.begin(), '_');
  return std::string(kBusNamePrefix) + element;
}

std::string com::errorText(HRESULT hr, const std::string& description) {
  char code[16];
  snprintf(code, sizeof code, "0x%08X", unsigned(hr));
  return description.empty() ? std::string(code) : std::string(code) + " " + description;
}

bool com::parseErrorText(const std::string& text, HRESULT* hr, std::string* description) {
  if (text.size() < 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  unsigned long value = 0;
  for (size_t i = 2; i < 10; ++i) {
    char c = text[i];
    int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                   ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                   ? c - 'A' + 10
                                                           : -1;
    if (digit < 0) return false;
    value = value * 16 + unsigned(digit);
  }
  if (text.size() > 10 && text[10] != ' ') return false;
  if (hr) *hr = HRESULT(uint32_t(value));
  if (description) *description = text.size() > 11 ? text.substr(11) : std::string();
  return true;
}

std::string com::uniqueBusName() {
  Bus* bus = Bus::existing();
  return bus ? bus->uniqueName() : std::string();
}

bool com::busConnected() { return Bus::existing() != nullptr; }

void com::observeCalls(CallObserver* observer) { processState().callObserver = observer; }

// The bus fails a start at once only when the started program ends with an
// error; one that ends with success without serving leaves its callers to
// the bus's start time-out. Taking the name for a moment hands the waiting
// calls to this process, whose connection's end fails them at once.
void com::declineWaitingCalls() {
  ProcessState& ps = processState();
  if (ps.busStarter.empty() || ps.served.load()) return;
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return;
  if (sd_bus_set_address(bus, ps.busStarter.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0) {
    // Without a queue: a name another process holds stays its own.
    sd_bus_request_name(bus, busNameForProgram(folders::executable()).c_str(), 0);
  }
  sd_bus_flush_close_unref(bus);
}
