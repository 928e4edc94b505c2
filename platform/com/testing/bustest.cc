#include "platform/com/testing/bustest.h"

#include "platform/win/folders.h"
#include "platform/win/registry.h"

#include <elf.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace bustest {

namespace fs = std::filesystem;

namespace {

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The bus and what it starts form one process group, so all of it ends
// together.
void ownProcessGroup(gpointer) { setpgid(0, 0); }

GSpawnFlags searchFlag(const std::vector<std::string>* env) {
  return env ? G_SPAWN_SEARCH_PATH_FROM_ENVP : G_SPAWN_SEARCH_PATH;
}

}  // namespace

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

int run(const std::vector<std::string>& argv, std::string* out, std::string* err,
        const std::vector<std::string>* env) {
  std::vector<char*> argp = pointers(argv);
  std::vector<char*> envp;
  if (env) envp = pointers(*env);
  gchar* stdoutText = nullptr;
  gchar* stderrText = nullptr;
  gint status = 0;
  GError* error = nullptr;
  gboolean ok = g_spawn_sync(nullptr, argp.data(), env ? envp.data() : nullptr, searchFlag(env),
                             nullptr, nullptr, &stdoutText, &stderrText, &status, &error);
  if (!ok) {
    if (err) *err = error->message;
    g_error_free(error);
    return -1;
  }
  if (out) *out = stdoutText ? stdoutText : "";
  if (err) *err = stderrText ? stderrText : "";
  g_free(stdoutText);
  g_free(stderrText);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string makeSessionRoot(const std::string& prefix) {
  std::string root = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(root.data())) return {};
  for (const char* folder : {"home", "data/dbus-1/services", "config", "state", "cache",
                             "runtime", "tmp"})
    fs::create_directories(fs::path(root) / folder);
  chmod((root + "/runtime").c_str(), 0700);
  return root;
}

std::vector<std::pair<std::string, std::string>> sessionVariables(const std::string& root) {
  return {{"HOME", root + "/home"},           {"XDG_DATA_HOME", root + "/data"},
          {"XDG_CONFIG_HOME", root + "/config"}, {"XDG_STATE_HOME", root + "/state"},
          {"XDG_CACHE_HOME", root + "/cache"},  {"XDG_RUNTIME_DIR", root + "/runtime"},
          {"TMPDIR", root + "/tmp"}};
}

void useSessionFolders(const std::string& root) {
  for (const auto& [variable, value] : sessionVariables(root))
    setenv(variable.c_str(), value.c_str(), 1);
}

// A server of a sanitizer build starts several times slower: the bus
// waits for it four times as long as its 25 seconds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* kServiceStartTimeout = "100000";
#else
constexpr const char* kServiceStartTimeout = "25000";
#endif

pid_t startBus(const std::string& root, std::string* address,
               const std::vector<std::string>* env) {
  const std::string config = root + "/session.conf";
  writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <keep_umask/>\n"
            "  <listen>unix:dir=" + root + "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <limit name=\"service_start_timeout\">" + kServiceStartTimeout + "</limit>\n"
            "  <servicedir>" + root + "/data/dbus-1/services</servicedir>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
  const std::vector<std::string> argv = {"dbus-daemon", "--config-file=" + config, "--nofork",
                                         "--print-address=1"};
  std::vector<char*> argp = pointers(argv);
  std::vector<char*> envp;
  if (env) envp = pointers(*env);
  GPid pid = 0;
  int out = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, argp.data(), env ? envp.data() : nullptr,
                                GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | searchFlag(env)),
                                ownProcessGroup, nullptr, &pid, nullptr, &out, nullptr, &error)) {
    g_error_free(error);
    return -1;
  }
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[512];
    ssize_t n = read(out, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, size_t(n));
  }
  close(out);
  if (text.find('\n') == std::string::npos || text.find('\n') == 0) {
    stopBus(pid);
    return -1;
  }
  *address = text.substr(0, text.find('\n'));
  return pid;
}

void stopBus(pid_t bus) {
  if (bus <= 0) return;
  ::kill(-bus, SIGKILL);
  int status = 0;
  waitpid(bus, &status, 0);
}

pid_t ownerPid(const std::string& busName, const std::vector<std::string>* env) {
  std::string out;
  if (run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
           busName},
          &out, nullptr, env) != 0)
    return 0;
  // "(uint32 1234,)"
  size_t digits = out.find_first_of("0123456789", out.find(' '));
  return digits == std::string::npos ? 0 : pid_t(std::stol(out.substr(digits)));
}

bool setActivationEnvironment(const std::string& name, const std::string& value) {
  // The argument in GVariant text form: {'name': 'value'}.
  auto quoted = [](const std::string& text) {
    GVariant* string = g_variant_ref_sink(g_variant_new_string(text.c_str()));
    gchar* printed = g_variant_print(string, FALSE);
    std::string out = printed;
    g_free(printed);
    g_variant_unref(string);
    return out;
  };
  return run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
              "/org/freedesktop/DBus", "--method",
              "org.freedesktop.DBus.UpdateActivationEnvironment",
              "{" + quoted(name) + ": " + quoted(value) + "}"}) == 0;
}

bool processEnds(pid_t pid, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // A process that ended but is not yet reaped by its parent has ended too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    size_t close = text.rfind(')');
    if (!stat || close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::string classesValue(const std::string& key, const char* name) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
    return "<no key>";
  char buffer[1024];
  DWORD size = sizeof buffer;
  std::string value = "<no value>";
  if (RegQueryValueExW(handle, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) ==
      ERROR_SUCCESS)
    value.assign(buffer, size > 0 ? size - 1 : 0);
  RegCloseKey(handle);
  return value;
}

// ---------------------------------------------------------------- registrations

// A registration costs its program's start-up: the loader mapping and
// relocating the program and its libraries, WebKit among them, often more
// than the test that needs it. So the first registration of a program or
// library in a build runs in a scratch session of its own, and what it wrote
// there (every key and value of both hives, every file of the session) is
// kept in the build folder; later registrations write the same into the
// test's session through the registry.

namespace {

// Set in a copy of a test program started to read a scratch session: the
// file to write the session's record to, and the session's root.
constexpr char kRecordVariable[] = "LUMORA_TEST_REGISTRATION_RECORD";
constexpr char kRecordRootVariable[] = "LUMORA_TEST_REGISTRATION_ROOT";
constexpr char kRecordMagic[] = "lumora-registration 1\n";
// An entry that says: this registration holds its session's own folders
// and cannot be written into another session.
constexpr char kSessionBound[] = "session-bound\n";
// A copy of a test program that cannot record its session ends so.
constexpr int kNotRecordable = 3;

void putField(std::string& out, const std::string& field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
  out += '\n';
}

bool takeField(const std::string& in, size_t* at, std::string* field) {
  size_t colon = in.find(':', *at);
  if (colon == std::string::npos || colon == *at || colon - *at > 12) return false;
  size_t size = 0;
  for (size_t i = *at; i < colon; ++i) {
    if (in[i] < '0' || in[i] > '9') return false;
    size = size * 10 + size_t(in[i] - '0');
  }
  if (colon + 1 + size >= in.size() || in[colon + 1 + size] != '\n') return false;
  field->assign(in, colon + 1, size);
  *at = colon + 2 + size;
  return true;
}

HKEY hiveKey(const std::string& name) {
  return name == "HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// A registration's record, read back.
struct Record {
  struct Value {
    std::string name;
    DWORD type = 0;
    std::string data;
  };
  struct Key {
    std::string hive, path;
    std::vector<Value> values;
  };
  struct File {
    std::string variable, path;
    bool folder = false;
    mode_t mode = 0;
    std::string text;
  };
  std::vector<Key> keys;
  std::vector<File> files;
};

// The values of `key`, in the order they were first written.
bool readValues(HKEY key, std::vector<Record::Value>* values) {
  for (DWORD i = 0;; ++i) {
    char name[16384];
    DWORD nameSize = sizeof name;
    DWORD type = 0;
    DWORD dataSize = 0;
    LSTATUS s = RegEnumValueW(key, i, name, &nameSize, nullptr, &type, nullptr, &dataSize);
    if (s == ERROR_NO_MORE_ITEMS) return true;
    if (s != ERROR_SUCCESS) return false;
    std::string data(dataSize, '\0');
    nameSize = sizeof name;
    if (RegEnumValueW(key, i, name, &nameSize, nullptr, &type,
                      reinterpret_cast<BYTE*>(data.data()), &dataSize) != ERROR_SUCCESS)
      return false;
    data.resize(dataSize);
    values->push_back({std::string(name, nameSize), type, data});
  }
}

// Every key below `key` ("" its own path) with its values, in the order the
// registry enumerates them.
bool dumpKey(HKEY key, const std::string& hive, const std::string& path, std::string& out) {
  out += "K\n";
  putField(out, hive);
  putField(out, path);
  std::vector<Record::Value> values;
  if (!readValues(key, &values)) return false;
  for (const Record::Value& value : values) {
    out += "V\n";
    putField(out, value.name);
    putField(out, std::to_string(value.type));
    putField(out, value.data);
  }
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD nameSize = sizeof name;
    LSTATUS s = RegEnumKeyExW(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (s == ERROR_NO_MORE_ITEMS) break;
    if (s != ERROR_SUCCESS) return false;
    const std::string child(name, nameSize);
    HKEY sub = nullptr;
    if (RegOpenKeyExW(key, child.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) return false;
    const bool ok = dumpKey(sub, hive, path.empty() ? child : path + "\\" + child, out);
    RegCloseKey(sub);
    if (!ok) return false;
  }
  return true;
}

// The session variable whose folder holds `path`, and the rest of the path
// below it.
bool sessionPlace(const std::string& root, const std::string& path, std::string* variable,
                  std::string* rest) {
  size_t best = 0;
  for (const auto& [name, folder] : sessionVariables(root)) {
    if (path.compare(0, folder.size(), folder) == 0 &&
        (path.size() == folder.size() || path[folder.size()] == '/') && folder.size() > best) {
      best = folder.size();
      *variable = name;
      *rest = path.size() == folder.size() ? std::string() : path.substr(folder.size() + 1);
    }
  }
  return best > 0;
}

}  // namespace

bool recordSession(const std::string& root, std::string* record) {
  std::string out = kRecordMagic;
  for (const auto& [hive, key] : {std::pair<std::string, HKEY>{"HKLM", HKEY_LOCAL_MACHINE},
                                  std::pair<std::string, HKEY>{"HKCU", HKEY_CURRENT_USER}})
    if (!dumpKey(key, hive, "", out)) return false;
  // The registry folder is read above, through the registry.
  const std::string registryFolder = folders::registry();
  std::vector<std::pair<std::string, std::string>> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    if (path == registryFolder) {
      it.disable_recursion_pending();
      continue;
    }
    // The scratch and the live objects of whoever runs in the session, gone
    // with them.
    if (path == root + "/tmp" || path == root + "/runtime") {
      it.disable_recursion_pending();
      continue;
    }
    entries.push_back({path, {}});
  }
  if (error) return false;
  std::sort(entries.begin(), entries.end());
  for (const auto& [path, unused] : entries) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;
    std::string variable, rest;
    if (!sessionPlace(root, path, &variable, &rest)) {
      // A file beside the session's folders: a place no replay knows.
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (rest.empty()) continue;
      out += "D\n";
      putField(out, variable);
      putField(out, rest);
    } else if (S_ISREG(st.st_mode)) {
      out += "F\n";
      putField(out, variable);
      putField(out, rest);
      putField(out, std::to_string(st.st_mode & 07777));
      putField(out, readFile(path));
    } else {
      return false;
    }
  }
  *record = out;
  return true;
}

namespace {

// A copy of a test program started with kRecordVariable set writes the
// record of the session it was given and ends before any test runs.
const bool recordedBeforeMain = [] {
  const char* output = getenv(kRecordVariable);
  const char* root = getenv(kRecordRootVariable);
  if (!output || !root) return false;
  // The program's own initialisers may have moved its folders (a private
  // registry, say); the registry is opened only below.
  useSessionFolders(root);
  std::string record;
  if (!recordSession(root, &record)) _exit(kNotRecordable);
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << record;
  out.close();
  _exit(out ? 0 : 4);
}();

bool parseRecord(const std::string& text, Record* record) {
  if (text.compare(0, sizeof kRecordMagic - 1, kRecordMagic) != 0) return false;
  size_t at = sizeof kRecordMagic - 1;
  std::string field;
  while (at < text.size()) {
    const std::string tag = text.substr(at, 2);
    at += 2;
    if (tag == "K\n") {
      Record::Key key;
      if (!takeField(text, &at, &key.hive) || !takeField(text, &at, &key.path)) return false;
      if (key.hive != "HKLM" && key.hive != "HKCU") return false;
      record->keys.push_back(std::move(key));
    } else if (tag == "V\n") {
      Record::Value value;
      std::string type;
      if (record->keys.empty() || !takeField(text, &at, &value.name) ||
          !takeField(text, &at, &type) || !takeField(text, &at, &value.data))
        return false;
      value.type = DWORD(std::strtoul(type.c_str(), nullptr, 10));
      record->keys.back().values.push_back(std::move(value));
    } else if (tag == "D\n" || tag == "F\n") {
      Record::File file;
      file.folder = tag == "D\n";
      if (!takeField(text, &at, &file.variable) || !takeField(text, &at, &file.path)) return false;
      if (file.path.empty() || file.path[0] == '/' || file.path.find("..") != std::string::npos)
        return false;
      if (!file.folder) {
        std::string mode;
        if (!takeField(text, &at, &mode) || !takeField(text, &at, &file.text)) return false;
        file.mode = mode_t(std::strtoul(mode.c_str(), nullptr, 10));
      }
      record->files.push_back(std::move(file));
    } else {
      return false;
    }
  }
  return true;
}

// "none" when the key does not exist, "found" with its values, or
// "unreadable".
std::string currentValues(HKEY hive, const std::string& path, std::vector<Record::Value>* values) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "none";
  const bool ok = readValues(key, values);
  RegCloseKey(key);
  return ok ? "found" : "unreadable";
}

bool sameValues(const std::vector<Record::Value>& a, const std::vector<Record::Value>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].type != b[i].type || a[i].data != b[i].data) return false;
  return true;
}

// The registry opens its hives once per process, in the folder of that
// moment: a process that has moved to another session since writes to the
// old one, while the program it would start registers in the new one.
bool registryOpenHere() {
  const std::string folder = folders::registry();
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", error)) {
    const fs::path target = fs::read_symlink(fd.path(), error);
    if (error) continue;
    const std::string name = target.filename().string();
    if ((name == "machine.db" || name == "user.db") &&
        target.parent_path().filename() == "registry" && target.parent_path() != folder)
      return false;
  }
  return !error;
}

// Writes `record` into this process's session. False, with nothing
// written, when the session already holds something the record would
// change (a registration meeting values of an earlier one may merge with
// them, which a replay cannot) or its registry is not this process's.
bool replay(const Record& record) {
  if (!registryOpenHere()) return false;
  for (const Record::Key& key : record.keys) {
    if (key.values.empty()) continue;
    std::vector<Record::Value> present;
    const std::string found = currentValues(hiveKey(key.hive), key.path, &present);
    if (found == "unreadable") return false;
    if (found == "found" && !present.empty() && !sameValues(present, key.values)) return false;
  }
  for (const Record::File& file : record.files) {
    const char* base = getenv(file.variable.c_str());
    if (!base || !*base) return false;
    const std::string path = std::string(base) + "/" + file.path;
    std::error_code error;
    if (file.folder) continue;
    if (fs::exists(path, error) && readFile(path) != file.text) return false;
  }
  for (const Record::Key& key : record.keys) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(hiveKey(key.hive), key.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &handle, nullptr) != ERROR_SUCCESS)
      return false;
    bool ok = true;
    for (const Record::Value& value : key.values)
      ok = ok && RegSetValueExW(handle, value.name.c_str(), 0, value.type,
                                reinterpret_cast<const BYTE*>(value.data.data()),
                                DWORD(value.data.size())) == ERROR_SUCCESS;
    RegCloseKey(handle);
    if (!ok) return false;
  }
  for (const Record::File& file : record.files) {
    const std::string path = std::string(getenv(file.variable.c_str())) + "/" + file.path;
    std::error_code error;
    if (file.folder) {
      fs::create_directories(path, error);
      continue;
    }
    fs::create_directories(fs::path(path).parent_path(), error);
    // Whole or not at all: the bus may read an activation folder at any time.
    const std::string part = path + ".part";
    writeFile(part, file.text);
    chmod(part.c_str(), file.mode);
    if (rename(part.c_str(), path.c_str()) != 0) return false;
  }
  return true;
}

// The shared libraries of the build that an ELF file needs, found through
// its run path as the loader would; a registration is what its program and
// these libraries make it.
void buildDependencies(const std::string& file, std::set<std::string>* seen) {
  std::ifstream in(file, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return;
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  in.seekg(std::streamoff(header.e_phoff));
  if (!in.read(reinterpret_cast<char*>(segments.data()),
               std::streamsize(segments.size() * sizeof(Elf64_Phdr))))
    return;
  auto fileOffset = [&](uint64_t address) -> int64_t {
    for (const Elf64_Phdr& s : segments)
      if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_filesz)
        return int64_t(address - s.p_vaddr + s.p_offset);
    return -1;
  };
  std::vector<Elf64_Dyn> dynamic;
  for (const Elf64_Phdr& s : segments) {
    if (s.p_type != PT_DYNAMIC) continue;
    dynamic.resize(s.p_filesz / sizeof(Elf64_Dyn));
    in.seekg(std::streamoff(s.p_offset));
    if (!in.read(reinterpret_cast<char*>(dynamic.data()),
                 std::streamsize(dynamic.size() * sizeof(Elf64_Dyn))))
      return;
  }
  uint64_t strtab = 0;
  std::vector<uint64_t> needed;
  std::vector<uint64_t> runpaths;
  for (const Elf64_Dyn& d : dynamic) {
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
    if (d.d_tag == DT_NEEDED) needed.push_back(d.d_un.d_val);
    if (d.d_tag == DT_RUNPATH || d.d_tag == DT_RPATH) runpaths.push_back(d.d_un.d_val);
  }
  const int64_t table = fileOffset(strtab);
  if (table < 0) return;
  auto text = [&](uint64_t offset) {
    std::string out;
    in.clear();
    in.seekg(std::streamoff(table + int64_t(offset)));
    std::getline(in, out, '\0');
    return out;
  };
  const std::string origin = fs::path(file).parent_path().string();
  std::vector<std::string> folders;
  for (uint64_t r : runpaths) {
    std::stringstream list(text(r));
    std::string folder;
    while (std::getline(list, folder, ':')) {
      for (const char* name : {"$ORIGIN", "${ORIGIN}"})
        for (size_t at; (at = folder.find(name)) != std::string::npos;)
          folder.replace(at, std::strlen(name), origin);
      folders.push_back(folder);
    }
  }
  for (uint64_t n : needed) {
    const std::string name = text(n);
    for (const std::string& folder : folders) {
      std::error_code error;
      const fs::path candidate = fs::weakly_canonical(fs::path(folder) / name, error);
      if (error || !fs::is_regular_file(candidate, error)) continue;
      if (seen->insert(candidate.string()).second) buildDependencies(candidate.string(), seen);
      break;
    }
  }
}

// The folder this process's session lies in, when its variables place it
// as makeSessionRoot lays one out ("<root>/home", "<root>/data"...); empty
// otherwise.
std::string sessionRootOfProcess() {
  const char* home = getenv("HOME");
  if (!home || !*home) return {};
  const std::string root = fs::path(home).parent_path().string();
  if (root.size() <= 1) return {};
  for (const auto& [variable, value] : sessionVariables(root)) {
    const char* set = getenv(variable.c_str());
    if (!set || value != set) return {};
  }
  return root;
}

// Kept by the shell and the test runner for themselves, different from one
// run to the next (how deep the shell, which folder a test runs in, whether
// failures run again): no registration reads them.
bool incidentalVariable(const std::string& name) {
  static const std::set<std::string> names = {"SHLVL", "PWD",     "OLDPWD", "_",
                                              "TERM",  "COLUMNS", "LINES",  "LUMORA_TEST_NO_RERUN"};
  return names.count(name) != 0;
}

// What a registration's outcome depends on: its command, the files it
// runs (size and time of each) and the environment beyond the session's
// folders and the incidental variables. Empty when a file cannot be read,
// or when a variable beyond them names a place in this session (a
// fixture's data folders, say): such a key is this process's alone, and a
// record of it would never be read again.
std::string registrationKey(const std::vector<std::string>& argv, const std::string& file) {
  std::string key;
  for (const std::string& arg : argv) putField(key, arg);
  std::set<std::string> files;
  std::error_code error;
  for (const std::string& f : {argv[0], file}) {
    const fs::path real = fs::canonical(f, error);
    if (error) return {};
    files.insert(real.string());
    buildDependencies(real.string(), &files);
  }
  for (const std::string& f : files) {
    struct stat st {};
    if (stat(f.c_str(), &st) != 0) return {};
    putField(key, f + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
                      "." + std::to_string(st.st_mtim.tv_nsec));
  }
  const std::string root = sessionRootOfProcess();
  std::vector<std::string> variables;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // The bus and the display a run happens to get are no part of what a
    // registration writes.
    bool session = name == "DBUS_SESSION_BUS_ADDRESS" || name == "DISPLAY" || name == "XAUTHORITY";
    for (const auto& [variable, unused] : sessionVariables(""))
      session = session || name == variable;
    if (session || incidentalVariable(name)) continue;
    if (!root.empty() && entry.find(root + "/") != std::string::npos) return {};
    variables.push_back(entry);
  }
  std::sort(variables.begin(), variables.end());
  for (const std::string& v : variables) putField(key, v);
  return key;
}

std::string hexHash(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

std::vector<std::string> scratchEnvironment(const std::string& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = name == "DBUS_SESSION_BUS_ADDRESS";
    for (const auto& [variable, unused] : sessionVariables(root))
      replaced = replaced || name == variable;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [variable, value] : sessionVariables(root)) env.push_back(variable + "=" + value);
  return env;
}

// Writes `text` as `entry` whole: a racing process reads the old entry, or
// none, or this one.
void publish(const std::string& entry, const std::string& text) {
  const std::string part = entry + "." + std::to_string(getpid()) + ".part";
  writeFile(part, text);
  if (readFile(part) != text || rename(part.c_str(), entry.c_str()) != 0) unlink(part.c_str());
}

// Runs the registration in a scratch session and records it; empty when
// it failed or could not be read.
std::string recordInScratch(const std::vector<std::string>& argv, std::string* err) {
  const std::string root = makeSessionRoot("registration");
  if (root.empty()) return {};
  std::string record;
  std::vector<std::string> env = scratchEnvironment(root);
  if (run(argv, nullptr, err, &env) == 0) {
    const std::string output = root + "/tmp/record";  // the record leaves out tmp
    env.push_back(std::string(kRecordVariable) + "=" + output);
    env.push_back(std::string(kRecordRootVariable) + "=" + root);
    const int status = run({"/proc/self/exe"}, nullptr, nullptr, &env);
    if (status == 0) {
      record = readFile(output);
      // The session's own folders in a key, a value or a file: the
      // registration is this session's alone.
      if (record.find(root) != std::string::npos) record = kSessionBound;
    } else if (status == kNotRecordable) {
      record = kSessionBound;
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return record;
}

// Holds the right to record one entry: processes meeting it missing at
// once (a program's tests started side by side on a new build) would each
// run the registration and a copy of themselves to record it; the first
// records and the rest read its entry. Locks live beside the cache folder,
// which holds entries alone. One that waits past its bound records anyway.
class RecordingLock {
 public:
  RecordingLock(const std::string& cacheFolder, const std::string& name) {
    const std::string folder = cacheFolder + ".locks";
    std::error_code error;
    if (!fs::create_directories(folder, error) && error) return;
    fd_ = open((folder + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~RecordingLock() {
    if (fd_ >= 0) close(fd_);
  }
  RecordingLock(const RecordingLock&) = delete;
  RecordingLock& operator=(const RecordingLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

std::string registrationCacheFolder() {
  // The build folder is the one above qorregsvr that holds CMakeCache.txt.
  std::error_code error;
  for (fs::path folder = fs::path(LUMORA_QORREGSVR).parent_path(); !folder.empty();
       folder = folder.parent_path()) {
    if (fs::exists(folder / "CMakeCache.txt", error)) return (folder / "test-registrations").string();
    if (folder == folder.root_path()) break;
  }
  return {};
}

Road registerThroughCache(const std::vector<std::string>& argv, const std::string& file,
                          const std::string& cacheFolder, std::string* err) {
  auto real = [&] { return run(argv, nullptr, err) == 0 ? Road::kReal : Road::kFailed; };
  std::error_code error;
  const std::string key = cacheFolder.empty() ? std::string() : registrationKey(argv, file);
  if (key.empty() || (!fs::create_directories(cacheFolder, error) && error)) return real();
  const std::string entry = cacheFolder + "/" + hexHash(key);
  std::string text = readFile(entry);
  Road road = Road::kReplayed;
  std::optional<RecordingLock> lock;
  if (text.empty()) {
    lock.emplace(cacheFolder, hexHash(key));
    text = readFile(entry);
  }
  if (text.empty()) {
    std::string record = recordInScratch(argv, err);
    if (record.empty()) {
      lock.reset();
      return real();
    }
    text.clear();
    putField(text, key);
    text += record;
    publish(entry, text);
    lock.reset();
    road = Road::kRecorded;
  }
  size_t at = 0;
  std::string storedKey;
  if (!takeField(text, &at, &storedKey) || storedKey != key) return real();
  const std::string rest = text.substr(at);
  Record record;
  if (rest == kSessionBound || !parseRecord(rest, &record) || !replay(record)) return real();
  if (err) err->clear();
  return road;
}

bool registerServer(const std::string& program, std::string* err, Registration how) {
  // Callers assert on the answer alone; a registration that fails once in a
  // thousand runs must leave its cause in the test's output.
  const std::vector<std::string> argv = {program, "-RegServer"};
  std::string text;
  const bool ok = how == kRealRegistration
                      ? run(argv, nullptr, &text) == 0
                      : registerThroughCache(argv, program, registrationCacheFolder(), &text) !=
                            Road::kFailed;
  if (!ok) std::fprintf(stderr, "registering %s failed: %s\n", program.c_str(), text.c_str());
  if (err) *err = text;
  return ok;
}

bool registerLibrary(const std::string& library, bool unregister, std::string* err,
                     Registration how) {
  std::vector<std::string> argv = {LUMORA_QORREGSVR};
  if (unregister) argv.push_back("-u");
  argv.push_back(library);
  // The filter library's registration reads what the session holds beyond
  // what it writes (whether the product is configured): no record of
  // another session stands for it.
  const bool readsSession = fs::path(library).filename() == "libqorFilters.so";
  if (unregister || how == kRealRegistration || readsSession) return run(argv, nullptr, err) == 0;
  return registerThroughCache(argv, library, registrationCacheFolder(), err) != Road::kFailed;
}

// ---------------------------------------------------------------- CallMonitor

struct CallMonitor::State {
  GDBusConnection* connection = nullptr;
  std::string destination;
  std::string member;
  std::mutex lock;
  std::vector<std::string> paths;
  std::string failure;

  static GDBusMessage* onMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                 gpointer data) {
    // The monitor's own replies pass; what it watches goes no further.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    State* self = static_cast<std::shared_ptr<State>*>(data)->get();
    const char* path = g_dbus_message_get_path(message);
    if (path && self->member == (g_dbus_message_get_member(message) ?: "")) {
      std::lock_guard<std::mutex> hold(self->lock);
      self->paths.push_back(path);
    }
    g_object_unref(message);
    return nullptr;
  }
};

CallMonitor::CallMonitor(const std::string& destination, const std::string& member)
    : state_(std::make_shared<State>()) {
  state_->destination = destination;
  state_->member = member;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address)
    state_->connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  g_free(address);
  if (state_->connection) {
    // The filter runs on the bus library's thread and may outlive this
    // object: it holds the state until the library lets it go.
    g_dbus_connection_add_filter(
        state_->connection, &State::onMessage, new std::shared_ptr<State>(state_),
        [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    const std::string rule =
        "type='method_call',member='" + member + "',destination='" + destination + "'";
    const gchar* rules[] = {rule.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        state_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply) g_variant_unref(reply);
  }
  if (error) {
    state_->failure = error->message;
    g_error_free(error);
  }
}

CallMonitor::~CallMonitor() {
  if (state_->connection) {
    g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
    g_object_unref(state_->connection);
    state_->connection = nullptr;
  }
}

namespace {
constexpr const char kMarkerPath[] = "/call_monitor/marker";
}  // namespace

bool CallMonitor::callsUntilNow(std::vector<std::string>* paths, int timeoutMs) {
  paths->clear();
  if (!state_->failure.empty()) {
    std::fprintf(stderr, "CallMonitor: %s\n", state_->failure.c_str());
    return false;
  }
  // A marker call of the watched kind, sent now: the bus routes the calls
  // in the order they come, so every earlier one reaches the monitor first.
  // (Its destination answers that there is no such object; nobody waits.)
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "CallMonitor: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  GDBusMessage* marker = g_dbus_message_new_method_call(
      state_->destination.c_str(), kMarkerPath, "com.brevimark.Lumora.CallMonitor",
      state_->member.c_str());
  g_dbus_message_set_flags(marker, GDBusMessageFlags(G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED |
                                                     G_DBUS_MESSAGE_FLAGS_NO_AUTO_START));
  const bool sent = g_dbus_connection_send_message(bus, marker, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                   nullptr, &error) &&
                    g_dbus_connection_flush_sync(bus, nullptr, &error);
  g_object_unref(marker);
  g_object_unref(bus);
  if (!sent) {
    std::fprintf(stderr, "CallMonitor: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      for (size_t i = 0; i < state_->paths.size(); ++i)
        if (state_->paths[i] == kMarkerPath) {
          paths->assign(state_->paths.begin(), state_->paths.begin() + i);
          state_->paths.erase(state_->paths.begin() + i);
          return true;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  std::fprintf(stderr, "CallMonitor: the marker call never came\n");
  return false;
}

std::string classPath(const std::string& braced) {
  std::string path = "/classes/";
  for (char c : braced) {
    if (c == '{' || c == '}') continue;
    path += c == '-' ? '_' : c;
  }
  return path;
}

}  // namespace bustest
