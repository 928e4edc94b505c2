/*
 * Keeps each site as a folder of XML files and turns that stored state into a private nginx. A
 * path is parsed into a kind and a site number, and the number names the folder. renderSite reads
 * the stored XML, not memory, so a change has to be written with writeObject before rendering
 * shows it. startSite renders, spawns and then waits; stopSite signals and waits. Both learn
 * whether the site runs from runningNginx, which works it out anew from the pid file and /proc, so
 * no process state is held here.
 */
#include "platform/adsi/metabase.h"

#include "platform/adsi/adsi.h"
#include "platform/win/folders.h"
#include "platform/win/registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace adsi {

// The default stands when the key or value is missing or is not a REG_SZ. A configured string
// replaces it even if unusable: the result is then empty, with no return to the default.
std::string nginxProgram() {
  std::string program = "/usr/sbin/nginx";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, "Software\\QOR\\Lumora\\ADSI", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    char value[PATH_MAX];
    DWORD size = sizeof value;
    DWORD type = REG_NONE;
    // strnlen ends the text at a terminator if the data holds one and at `size` otherwise, so an
    // unterminated value is not read past its end.
    if (RegQueryValueExW(key, "nginx", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ)
      program.assign(value, strnlen(value, size));
    RegCloseKey(key);
  }
  struct stat st;
  if (program.empty() || program[0] != '/' || stat(program.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0)
    return {};
  return program;
}

std::string siteFolder(const std::string& sitePath) {
  detail::ObjectPath parsed;
  if (!detail::parsePath(sitePath, &parsed) || parsed.kind != detail::ObjectPath::kSite) return {};
  const std::string base = detail::metabaseFolder();
  return base.empty() ? std::string() : base + "/" + parsed.site;
}

}  // namespace adsi

namespace adsi::detail {

namespace {

// parsePath accepts this name in any case, but renderSite builds the file name "ROOT.xml" from it,
// so the spelling here is the one on disk.
constexpr char kRootName[] = "ROOT";

bool startsWithCaseless(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

bool hasControl(const std::string& text, bool allowLineBreaks) {
  // The bytes must be unsigned: as signed char, the bytes of UTF-8 text above 0x7F would be
  // negative and count as control characters.
  for (unsigned char c : text) {
    if (c == 0x7F) return true;
    if (c < 0x20 && !(allowLineBreaks && (c == '\t' || c == '\n' || c == '\r'))) return true;
  }
  return false;
}

bool parseBinding(const std::string& binding, std::string* ip, int* port, std::string* host) {
  const size_t first = binding.find(':');
  if (first == std::string::npos) return false;
  const size_t second = binding.find(':', first + 1);
  if (second == std::string::npos || binding.find(':', second + 1) != std::string::npos)
    return false;
  *ip = binding.substr(0, first);
  // For ":8080:" the colons are at 0 and 5, so the port text starts at 1 and is 5 - 0 - 1 = 4
  // characters long.
  const std::string portText = binding.substr(first + 1, second - first - 1);
  *host = binding.substr(second + 1);
  if (!ip->empty()) {
    in_addr a;
    if (inet_pton(AF_INET, ip->c_str(), &a) != 1) return false;
  }
  // Five digits at most keep std::stoi from overflowing; a value such as 99999 still reaches it
  // and is refused by the range check.
  if (portText.empty() || portText.size() > 5) return false;
  for (char c : portText)
    if (c < '0' || c > '9') return false;
  *port = std::stoi(portText);
  if (*port < 1 || *port > 65535) return false;
  if (host->size() > 253) return false;
  // The narrow character set keeps out "~", which starts a regular expression in nginx's
  // server_name. An empty host passes.
  for (char c : *host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-'))
      return false;
  return true;
}

// A double-quoted nginx string; inside quotes ";", "{" and "}" are text.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // The text a"b comes out as "a\"b". A "$" passes unchanged, so text that may hold one has to
    // go through safeForConfiguration first.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Text that may stand in a quoted string of the configuration: no control
// characters, no "$" (nginx would read a variable).
bool safeForConfiguration(const std::string& text) {
  // Line breaks and tabs are refused here too, although checkValue lets ordinary string properties
  // hold them.
  return !hasControl(text, false) && text.find('$') == std::string::npos;
}

// A missing attribute and an empty one both give an empty string. The xmlChar buffer stays the
// caller's to free.
std::string xmlText(const xmlChar* text) { return text ? reinterpret_cast<const char*>(text) : ""; }

// The state letter follows the name in parentheses: in "412 (nginx) S 1" the ")" is at 10 and the
// state at 12. The last ")" is searched because a process name may contain one itself. A zombie
// counts as gone, since it has ended and only waits for its parent to collect it.
bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

// Polls /proc because the nginx master is not a child of this process, so waitpid could not wait
// for it. The steady clock keeps the limit right when the system time is changed.
bool waitGone(pid_t pid, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

}  // namespace

// "Path" and "PATH" are equivalent under this order, so an ordered map using it holds one entry
// for both.
bool CaselessLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Accepts 1 to 999999999, which fits a 32-bit integer. Refusing a leading zero gives each number
// one spelling and so one folder, and digits alone keep "/" and ".." out of the folder name.
bool isSiteName(const std::string& name) {
  if (name.empty() || name.size() > 9 || name[0] == '0') return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

bool parsePath(const std::string& path, ObjectPath* parsed) {
  const std::string service = kW3svcPath;
  if (!startsWithCaseless(path, service)) return false;
  std::string rest = path.substr(service.size());
  if (rest.empty()) {
    parsed->kind = ObjectPath::kService;
    return true;
  }
  // Without this test "W3SVCX" would pass as the service's prefix followed by more text.
  if (rest[0] != '/') return false;
  rest.erase(0, 1);
  const size_t slash = rest.find('/');
  // With no slash left, `slash` is npos and substr takes the whole rest.
  const std::string site = rest.substr(0, slash);
  if (!isSiteName(site)) return false;
  parsed->site = site;
  if (slash == std::string::npos) {
    parsed->kind = ObjectPath::kSite;
    return true;
  }
  if (strcasecmp(rest.substr(slash + 1).c_str(), kRootName) != 0) return false;
  parsed->kind = ObjectPath::kRoot;
  return true;
}

// Writes the fixed spelling of the prefix and of ROOT, whatever case the parsed path used.
std::string pathOf(const ObjectPath& path) {
  std::string text = kW3svcPath;
  if (path.kind != ObjectPath::kService) text += "/" + path.site;
  if (path.kind == ObjectPath::kRoot) text += std::string("/") + kRootName;
  return text;
}

std::string metabaseFolder() {
  // Beside the registry hives, in the product's configuration folder.
  const std::string registry = folders::registry();
  // For a registry folder ".../Lumora/registry" the result is ".../Lumora/w3svc". The folder is
  // made on first use, open to its owner alone; finding it already there is the normal case.
  if (registry.empty()) return {};
  const std::string folder = registry.substr(0, registry.rfind('/')) + "/w3svc";
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return folder;
}

// False for a missing or malformed file or another root element, and `object` is then unchanged.
// On success the old properties are replaced, not merged.
bool readObject(const std::string& file, ObjectFile* object) {
  // XML_PARSE_NONET keeps the parser from fetching anything over the network; the other two flags
  // keep its messages off stderr.
  xmlDocPtr doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                         XML_PARSE_NOWARNING);
  if (!doc) return false;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  bool ok = root && xmlStrEqual(root->name, BAD_CAST "object");
  if (ok) {
    xmlChar* className = xmlGetProp(root, BAD_CAST "class");
    xmlChar* guid = xmlGetProp(root, BAD_CAST "guid");
    object->className = xmlText(className);
    object->guid = xmlText(guid);
    xmlFree(className);
    xmlFree(guid);
    object->properties.clear();
    for (xmlNodePtr p = root->children; p; p = p->next) {
      // writeObject indents its output, so whitespace text nodes stand between the elements and
      // have to be skipped, here and among the values of a list.
      if (p->type != XML_ELEMENT_NODE || !xmlStrEqual(p->name, BAD_CAST "property")) continue;
      xmlChar* name = xmlGetProp(p, BAD_CAST "name");
      xmlChar* type = xmlGetProp(p, BAD_CAST "type");
      const std::string nameText = xmlText(name);
      // The type is the VARTYPE in decimal: 8 for VT_BSTR, 8204 (0x2000 + 12) for a list. A
      // missing attribute becomes 0, which matches no case below.
      const int vt = atoi(xmlText(type).c_str());
      xmlFree(name);
      xmlFree(type);
      VARIANT value;
      if (vt == (VT_ARRAY | VT_VARIANT)) {
        value.vt = VT_ARRAY | VT_VARIANT;
        value.parray = std::make_shared<SAFEARRAY>();
        value.parray->elementType = VT_VARIANT;
        for (xmlNodePtr v = p->children; v; v = v->next) {
          if (v->type != XML_ELEMENT_NODE) continue;
          xmlChar* content = xmlNodeGetContent(v);
          VARIANT item;
          item.vt = VT_BSTR;
          item.bstrVal = xmlText(content);
          xmlFree(content);
          value.parray->variants.push_back(std::move(item));
        }
      } else {
        xmlChar* content = xmlNodeGetContent(p);
        const std::string text = xmlText(content);
        xmlFree(content);
        // For a type not listed below, `continue` moves on to the next property and passes over
        // the store at the end of the loop, so that property is left out.
        value.vt = VARTYPE(vt);
        if (vt == VT_BSTR) value.bstrVal = text;
        else if (vt == VT_I2) value.iVal = int16_t(atoi(text.c_str()));
        else if (vt == VT_I4) value.lVal = atoi(text.c_str());
        else if (vt == VT_BOOL) value.boolVal = atoi(text.c_str()) ? VARIANT_TRUE : VARIANT_FALSE;
        else continue;
      }
      object->properties[nameText] = std::move(value);
    }
  }
  xmlFreeDoc(doc);
  return ok;
}

// The new content goes to a temporary file that is renamed over the old one, so a reader sees
// either the old file or the whole new one, and a failure leaves the old one in place.
HRESULT writeObject(const std::string& file, const ObjectFile& object) {
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "object");
  xmlDocSetRootElement(doc, root);
  xmlNewProp(root, BAD_CAST "class", BAD_CAST object.className.c_str());
  xmlNewProp(root, BAD_CAST "guid", BAD_CAST object.guid.c_str());
  for (const auto& [name, value] : object.properties) {
    xmlNodePtr p = xmlNewChild(root, nullptr, BAD_CAST "property", nullptr);
    xmlNewProp(p, BAD_CAST "name", BAD_CAST name.c_str());
    xmlNewProp(p, BAD_CAST "type", BAD_CAST std::to_string(value.vt).c_str());
    std::string text;
    switch (value.vt) {
      case VT_ARRAY | VT_VARIANT:
        // xmlNewTextChild escapes "&" in the text, which xmlNewChild would read as the start of an
        // entity. The `continue` below goes to the next property. An empty or null list leaves no
        // children and reads back as an empty list.
        if (value.parray)
          for (const VARIANT& item : value.parray->variants)
            xmlNewTextChild(p, nullptr, BAD_CAST "value", BAD_CAST item.bstrVal.c_str());
        continue;
      case VT_BSTR: text = value.bstrVal; break;
      case VT_I2: text = std::to_string(value.iVal); break;
      case VT_I4: text = std::to_string(value.lVal); break;
      // -1 is the number of VARIANT_TRUE; readObject takes any nonzero number as true.
      case VT_BOOL: text = value.boolVal ? "-1" : "0"; break;
      default: continue;
    }
    xmlNodeAddContent(p, BAD_CAST text.c_str());
  }
  xmlChar* bytes = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc, &bytes, &size, "UTF-8", 1);
  xmlFreeDoc(doc);
  if (!bytes) return E_OUTOFMEMORY;
  std::string temporary = file + ".XXXXXX";
  // mkostemp fills in the X's in place, hence the writable buffer. The temporary file lies in the
  // target's folder because rename works only within one file system.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  bool ok = fd >= 0;
  if (ok) {
    // A short write counts as a failure. fsync comes before the rename so that the new name does
    // not point to data that has not reached the disk.
    ok = write(fd, bytes, size_t(size)) == size && fsync(fd) == 0;
    // close stands first in the expression so that it runs even after a failed write.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), file.c_str()) == 0;
    if (!ok) unlink(temporary.c_str());
  }
  xmlFree(bytes);
  return ok ? S_OK : E_FAIL;
}

// A single string counts as a list of one; other types give an empty list. Item types are not
// looked at here; checkValue tests them before it calls this.
std::vector<std::string> bindingsOf(const VARIANT& value) {
  std::vector<std::string> out;
  if (value.vt == VT_BSTR) out.push_back(value.bstrVal);
  if (value.vt == (VT_ARRAY | VT_VARIANT) && value.parray)
    for (const VARIANT& item : value.parray->variants) out.push_back(item.bstrVal);
  return out;
}

// Tests the name, then the type, then the extra rules of the two properties that reach nginx.conf.
// Those two are matched without regard to case, so "path" cannot slip past the rule for "Path".
HRESULT checkValue(const std::string& name, const VARIANT& value) {
  if (name.empty() || name.size() > 64) return E_INVALIDARG;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return E_INVALIDARG;
  switch (value.vt) {
    case VT_BSTR:
      if (hasControl(value.bstrVal, true)) return E_INVALIDARG;
      break;
    case VT_ARRAY | VT_VARIANT:
      if (!value.parray) return E_INVALIDARG;
      for (const VARIANT& item : value.parray->variants)
        if (item.vt != VT_BSTR || hasControl(item.bstrVal, true)) return E_INVALIDARG;
      break;
    case VT_I2:
    case VT_I4:
    case VT_BOOL:
      break;
    default:
      return E_INVALIDARG;
  }
  if (strcasecmp(name.c_str(), "ServerBindings") == 0) {
    if (value.vt != VT_BSTR && value.vt != (VT_ARRAY | VT_VARIANT)) return E_INVALIDARG;
    // An empty list passes and leaves the site without a listener; an empty string is refused
    // because it holds no colons.
    for (const std::string& binding : bindingsOf(value)) {
      std::string ip, host;
      int port = 0;
      if (!parseBinding(binding, &ip, &port, &host)) return E_INVALIDARG;
    }
  }
  if (strcasecmp(name.c_str(), "Path") == 0) {
    // Only the form is tested, not whether the folder exists.
    if (value.vt != VT_BSTR || value.bstrVal.empty() || value.bstrVal[0] != '/' ||
        !safeForConfiguration(value.bstrVal))
      return E_INVALIDARG;
  }
  return S_OK;
}

// The account the workers of a site started by root run as: the user an
// installer run through sudo (or pkexec) acts for, else the unprivileged
// account. Name and group; false when neither account exists.
bool workerAccount(std::string* user, std::string* group) {
  const passwd* account = nullptr;
  for (const char* variable : {"SUDO_UID", "PKEXEC_UID"}) {
    const char* text = getenv(variable);
    if (!text || !*text) continue;
    char* end = nullptr;
    const unsigned long uid = strtoul(text, &end, 10);
    // Skips text with trailing characters, root itself and numbers too large for a uid. A uid
    // without an account also moves on to the next variable and finally to "nobody".
    if (*end || uid == 0 || uid > UINT_MAX) continue;
    account = getpwuid(uid_t(uid));
    if (account) break;
  }
  if (!account) account = getpwnam("nobody");
  // The uid is tested again on the account found, so a "nobody" entry mapped to uid 0 is refused
  // as well.
  if (!account || account->pw_uid == 0) return false;
  const struct group* primary = getgrgid(account->pw_gid);
  if (!primary) return false;
  *user = account->pw_name;
  *group = primary->gr_name;
  return safeForConfiguration(*user) && safeForConfiguration(*group);
}

HRESULT renderSite(const std::string& folder) {
  ObjectFile site;
  if (!readObject(folder + "/site.xml", &site)) return E_ADS_UNKNOWN_OBJECT;
  ObjectFile root;
  const bool hasRoot = readObject(folder + "/" + kRootName + ".xml", &root);
  // The folder goes into several quoted paths below, and a "$" in it would be read as a variable.
  if (!safeForConfiguration(folder)) return E_INVALIDARG;
  for (const char* sub : {"/logs", "/temp"})
    if (mkdir((folder + sub).c_str(), 0700) != 0 && errno != EEXIST) return E_FAIL;

  std::ostringstream conf;
  conf << "# The site's own server; written anew from site.xml and ROOT.xml.\n";
  conf << "worker_processes 1;\n";
  // Workers never run as root: they serve what anyone who reaches the port
  // asks for.
  if (geteuid() == 0) {
    std::string user, group;
    if (!workerAccount(&user, &group)) return E_FAIL;
    conf << "user " << quoted(user) << " " << quoted(group) << ";\n";
  }
  // runningNginx reads this very file, so the two paths have to stay the same.
  conf << "pid " << quoted(folder + "/nginx.pid") << ";\n";
  conf << "error_log " << quoted(folder + "/logs/error.log") << ";\n";
  conf << "events {\n  worker_connections 64;\n}\n";
  conf << "http {\n";
  conf << "  types {\n    text/html html htm;\n    text/plain txt;\n    text/css css;\n"
          "    application/javascript js;\n    application/xml xml;\n    image/png png;\n"
          "    image/jpeg jpg jpeg;\n    image/gif gif;\n  }\n";
  conf << "  default_type application/octet-stream;\n";
  conf << "  access_log " << quoted(folder + "/logs/access.log") << ";\n";
  // Unset, these paths fall back to places built into nginx, which an ordinary account may be
  // unable to write to.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf << "  " << temp << "_temp_path " << quoted(folder + "/temp/" + temp) << ";\n";

  // All bindings share one server block. ":80:a.test" and ":81:b.test" give two listens and two
  // names, and each name answers on both ports.
  std::vector<std::string> listens;
  std::vector<std::string> hosts;
  auto bindings = site.properties.find("ServerBindings");
  if (bindings != site.properties.end()) {
    for (const std::string& binding : bindingsOf(bindings->second)) {
      std::string ip, host;
      int port = 0;
      // Parsed again because the stored file may hold text that never went through checkValue.
      if (!parseBinding(binding, &ip, &port, &host)) return E_INVALIDARG;
      // A binding without an address ("all addresses") listens on loopback
      // alone: only an address the user's settings name opens the site to
      // the network.
      const std::string listen = (ip.empty() ? std::string("127.0.0.1") : ip) + ":" + std::to_string(port);
      // Two bindings that differ only in host, such as ":80:a" and ":80:b", give the same listen,
      // and nginx refuses a configuration that repeats one within a server.
      if (std::find(listens.begin(), listens.end(), listen) == listens.end())
        listens.push_back(listen);
      if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
    }
  }
  // Without a binding the site listens nowhere (nginx would take port 80).
  if (!listens.empty()) {
    conf << "  server {\n";
    for (const std::string& listen : listens) conf << "    listen " << listen << ";\n";
    conf << "    server_name";
    // An empty host is written as "", which nginx matches to requests without a Host header.
    for (const std::string& host : hosts) conf << " " << quoted(host);
    conf << ";\n";
    auto path = hasRoot ? root.properties.find("Path") : root.properties.end();
    if (hasRoot && path != root.properties.end()) {
      if (path->second.vt != VT_BSTR || !safeForConfiguration(path->second.bstrVal))
        return E_INVALIDARG;
      conf << "    root " << quoted(path->second.bstrVal) << ";\n";
    }
    // Nothing through a link (one could lead out of the folder), and no
    // hidden file (".htpasswd", ".git").
    conf << "    disable_symlinks on from=$document_root;\n";
    // The pattern matches a dot after any slash, so "/docs/.git/config" is answered with 404 as
    // well as "/.htpasswd".
    conf << "    location ~ \"/\\.\" {\n      return 404;\n    }\n";
    conf << "  }\n";
  }
  conf << "}\n";

  const std::string file = folder + "/nginx.conf";
  std::string temporary = file + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return E_FAIL;
  const std::string text = conf.str();
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), file.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok ? S_OK : E_FAIL;
}

// Returns the master's pid, or 0 if any test fails. stopSite sends signals to the result, so each
// test here keeps a signal from reaching an unrelated process.
pid_t runningNginx(const std::string& folder) {
  std::ifstream pidFile(folder + "/nginx.pid");
  long pid = 0;
  // Besides init, this keeps out 0 and negative numbers, which kill would take as process groups.
  if (!(pidFile >> pid) || pid <= 1 || pid > INT_MAX) return 0;
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st;
  if (processGone(pid_t(pid)) || stat(proc.c_str(), &st) != 0 || st.st_uid != geteuid()) return 0;
  // The caller's nginx, started for this folder: never another process
  // that took over a stale pid.
  const std::string program = nginxProgram();
  if (program.empty() || realPath(proc + "/exe") != realPath(program)) return 0;
  std::ifstream cmdline(proc + "/cmdline");
  std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // The kernel separates arguments with NUL, while nginx rewrites its title as one text with
  // spaces. With NUL turned into a space, one search covers both forms.
  for (char& c : arguments)
    if (c == '\0') c = ' ';
  // The "/ " at the end keeps the folder ".../w3svc/1" from matching ".../w3svc/12/". startSite
  // passes the folder right after "-p" and with that slash, so both places must change together.
  if (arguments.find(" -p " + folder + "/ ") == std::string::npos) return 0;
  return pid_t(pid);
}

HRESULT startSite(const std::string& folder) {
  // A site that already runs is left as it is: its configuration is neither rendered nor reloaded.
  if (runningNginx(folder)) return S_OK;
  const HRESULT rendered = renderSite(folder);
  if (FAILED(rendered)) return rendered;
  const std::string program = nginxProgram();
  if (program.empty()) return E_FAIL;
  // "-p" makes "nginx.conf" relative to the site's folder, and "-e" names the log nginx uses until
  // it has read error_log from the configuration.
  std::vector<std::string> argv = {program, "-p", folder + "/", "-c", "nginx.conf",
                                   "-e", folder + "/logs/error.log"};
  std::vector<char*> args;
  // These pointers lead into the strings of `argv`, which must not change before posix_spawn has
  // returned.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The server keeps no descriptor of the caller: its output would hold a
  // caller's pipe open for as long as the site runs.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals are inherited through exec. With an empty mask and default
  // actions, nginx can receive the signals stopSite sends, whatever the caller had set.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // nginx forks its master and ends once the sockets listen.
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pid_t waited = 0;
  // waitpid gives 0 while the child runs, its pid once it has ended and -1 on an error, which also
  // ends the loop.
  while ((waited = waitpid(child, &status, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(child, SIGKILL);
      // After SIGKILL this wait is short; it collects the child so that no zombie stays behind.
      waitpid(child, &status, 0);
      return E_FAIL;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On an error `status` is still 0 and would look like a clean exit, so `waited` is tested first.
  if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return E_FAIL;
  // The forked master writes its pid file on its own, possibly after the first process has ended,
  // so the site may need a moment to show as running.
  const auto pidEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!runningNginx(folder)) {
    if (std::chrono::steady_clock::now() > pidEnd) return E_FAIL;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return S_OK;
}

// A site that does not run counts as stopped. SIGQUIT lets nginx finish open requests for up to 10
// seconds; SIGTERM then ends it quickly, with 5 more seconds to go. E_FAIL means the master was
// still there after both.
HRESULT stopSite(const std::string& folder) {
  const pid_t pid = runningNginx(folder);
  if (!pid) return S_OK;
  kill(pid, SIGQUIT);
  if (waitGone(pid, 10000)) return S_OK;
  kill(pid, SIGTERM);
  return waitGone(pid, 5000) ? S_OK : E_FAIL;
}

}  // namespace adsi::detail
