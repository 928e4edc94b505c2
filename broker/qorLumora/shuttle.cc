/*
 * Turns an order's request into the document a remote chef sends, pulling in the local files it
 * names. buildShuttleRequest parses the request, marks the server's entry, has
 * embedDocumentContent add the files and only then transforms, so the stylesheet works on the
 * finished request. File bytes come through readAdmitted, which decides on an open descriptor;
 * mayUpload asks the same question of a path without reading it. Errors travel as _com_error
 * exceptions, and one refused file ends the whole build.
 */
#include "broker/qorLumora/shuttle.h"

#include "platform/index/config.h"
#include "platform/win/folders.h"
#include "runtime/files.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace qorlumora {

namespace {

// Raw bytes per segment, before encoding. 64 is not a multiple of 3, so a full segment encodes to
// 88 characters ending in "==", and segments have to be decoded one by one, not joined first.
constexpr size_t kSegmentBytes = 64;

std::string textOf(const MSXML2::IXMLDOMNodePtr& root, const std::string& xpath) {
  MSXML2::IXMLDOMNodePtr node = root->selectSingleNode(xpath);
  return node ? node->get_text() : std::string();
}

// The path with every link resolved; empty when it does not exist.
std::string resolved(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out = real;
  free(real);
  return out;
}

// Strictly inside: the folder itself does not count, and the character after the prefix must be a
// slash, so "/a/b" holds "/a/b/c" but not "/a/bc". Except for "/", the folder must come without a
// trailing slash, as `resolved` returns it.
bool under(const std::string& folder, const std::string& path) {
  if (folder.empty()) return false;
  if (folder == "/") return true;
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// The product's folders of the user: its data and its state.
std::vector<std::string> systemFolders() {
  std::vector<std::string> folders;
  for (int csidl : {CSIDL_APPDATA, CSIDL_COMMON_APPDATA}) {
    std::string base;
    if (SHGetFolderPathW(nullptr, csidl, nullptr, 0, base) != S_OK) continue;
    // A folder that does not exist resolves to an empty string and is left out, so it admits
    // nothing.
    const std::string real = resolved(base + "/" + kProductFolder);
    if (!real.empty()) folders.push_back(real);
  }
  return folders;
}

bool inCatalogScopes(const std::string& real) {
  try {
    for (const ci::config::CatalogInfo& catalog : ci::config::catalogs()) {
      // Each catalog is judged on its own whole scope list, and one that admits the file is
      // enough. A scope that does not resolve keeps its configured text.
      std::vector<ci::config::ScopeInfo> scopes = ci::config::scopes(catalog.name);
      // Scopes are compared with the file's real path, so resolve them too.
      for (ci::config::ScopeInfo& scope : scopes) {
        const std::string path = resolved(scope.path);
        if (!path.empty()) scope.path = path;
      }
      if (ci::config::inScope(scopes, real)) return true;
    }
  } catch (...) {
    // Without a readable configuration no scope admits the file.
  }
  return false;
}

[[noreturn]] void refuse(HRESULT hr, const std::string& text) { _com_issue_errorex(hr, text); }

bool admitted(const std::string& real) {
  for (const std::string& folder : systemFolders())
    if (under(folder, real)) return true;
  return inCatalogScopes(real);
}

// The whole file. The descriptor that is read is the one whose real path
// and type were checked, so a file swapped in between is never sent.
std::string readAdmitted(const std::string& path) {
  if (path.empty() || path[0] != '/') refuse(E_ACCESSDENIED, "The file may not be sent: " + path);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
  // turns such a file away.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) refuse(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The file cannot be read: " + path);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat info {};
  char real[PATH_MAX + 1];
  // The kernel's link for the descriptor names what was really opened. readlink adds no
  // terminating zero, so the string is built from the returned length.
  const ssize_t length =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), real, sizeof real - 1);
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || length <= 0 ||
      !admitted(std::string(real, size_t(length))))
    refuse(E_ACCESSDENIED, "The file may not be sent: " + path);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    // A read interrupted by a signal is tried again; another error throws, so a partial file never
    // reaches the caller.
    if (got < 0) {
      if (errno == EINTR) continue;
      refuse(E_FAIL, "The file cannot be read whole: " + path);
    }
    bytes.append(buffer, size_t(got));
  }
  return bytes;
}

}  // namespace

std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// The answer holds for the moment of the call only. Embedding does not rely on it, since
// readAdmitted checks again on the descriptor it reads.
bool mayUpload(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  const std::string real = resolved(path);
  if (real.empty()) return false;
  struct stat info {};
  return stat(real.c_str(), &info) == 0 && S_ISREG(info.st_mode) && admitted(real);
}

void embedDocumentContent(const MSXML2::IXMLDOMDocument2Ptr& serverDocument,
                          const MSXML2::IXMLDOMDocument2Ptr& working) {
  // A local server whose store works by reference opens the files itself.
  MSXML2::IXMLDOMNodePtr ip = serverDocument->selectSingleNode("//server/soap/ip");
  if (ip && isLocalHost(ip->get_text()) &&
      toLowerAscii(textOf(serverDocument, "//server/docstore")) == "reference")
    return;

  MSXML2::IXMLDOMNodeListPtr contents = working->selectNodes("//content");
  for (long i = 0; i < contents->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr content = contents->get_item(i);
    if (!content) continue;
    _variant_t name = content->getAttribute("name");
    // A `content` without a name yields an empty path, which readAdmitted refuses, so the build
    // fails instead of sending the element empty.
    const std::string path = name.vt == VT_BSTR ? name.bstrVal : std::string();
    const std::string bytes = readAdmitted(path);
    // 150 bytes become three segments of 64, 64 and 22 bytes, in file order; an empty file adds
    // none.
    for (size_t at = 0; at < bytes.size(); at += kSegmentBytes) {
      MSXML2::IXMLDOMElementPtr segment = working->createElement("data-segment");
      segment->put_text(base64(bytes.substr(at, kSegmentBytes)));
      content->appendChild(segment);
    }
  }
}

MSXML2::IXMLDOMDocument2Ptr buildShuttleRequest(const MSXML2::IXMLDOMDocument2Ptr& serverDocument,
                                                IOrder* order,
                                                const std::string& commandProtocol) {
  if (!order) _com_issue_error(E_POINTER);
  BSTR requestText;
  ComCheck(order->get_request(&requestText));
  MSXML2::IXMLDOMDocument2Ptr working = MSXML2::createDOMDocument(true);
  working->setProperty("SelectionLanguage", "XPath");
  if (working->loadXML(requestText) != VARIANT_TRUE)
    _com_issue_errorex(E_INVALIDARG, "The order's request is not well-formed XML");

  // The server's own entry, compared in code: a name may hold any quote.
  const std::string serverName = textOf(serverDocument, "//name");
  MSXML2::IXMLDOMElementPtr entry;
  MSXML2::IXMLDOMNodeListPtr names = working->selectNodes("/*/servers/name");
  for (long i = 0; i < names->get_length() && !entry; ++i) {
    MSXML2::IXMLDOMElementPtr name = names->get_item(i);
    if (name && name->get_text() == serverName) entry = name;
  }
  if (!entry) _com_issue_errorex(E_POINTER, "The request does not name the server " + serverName);
  entry->setAttribute("selected", "");
  // A missing attribute does not come back as a string, and only then is the list's value filled
  // in. A password the request brings is passed on as it stands, without being encoded here.
  if (entry->getAttribute("user").vt != VT_BSTR)
    entry->setAttribute("user", textOf(serverDocument, "//user"));
  if (entry->getAttribute("password").vt != VT_BSTR)
    entry->setAttribute("password", base64(textOf(serverDocument, "//password")));

  embedDocumentContent(serverDocument, working);

  MSXML2::IXMLDOMDocument2Ptr stylesheet = MSXML2::createDOMDocument(true);
  if (stylesheet->loadXML(loadResourceText("REQUEST.XSL")) != VARIANT_TRUE)
    _com_issue_errorex(E_FAIL, "The request stylesheet cannot be read");
  MSXML2::IXMLDOMDocument2Ptr shuttle = MSXML2::createDOMDocument(true);
  shuttle->setProperty("SelectionLanguage", "XPath");
  working->transformNodeToObject(stylesheet, shuttle);

  MSXML2::IXMLDOMNodeListPtr commands =
      shuttle->selectNodes("/shuttle-request/command-set/command");
  // Set on the transformed result, so it replaces a protocol the stylesheet may have written.
  for (long i = 0; i < commands->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr command = commands->get_item(i);
    if (command) command->setAttribute("protocol", commandProtocol);
  }
  return shuttle;
}

// Works on a reparsed copy, so the document to be sent keeps its passwords. A null document, or
// one that does not parse again, gives an empty copy instead of an error.
MSXML2::IXMLDOMDocument2Ptr withoutPasswords(const MSXML2::IXMLDOMDocumentPtr& document) {
  MSXML2::IXMLDOMDocument2Ptr copy = MSXML2::createDOMDocument(true);
  copy->setProperty("SelectionLanguage", "XPath");
  if (!document || copy->loadXML(document->get_xml()) != VARIANT_TRUE) return copy;
  // local-name() finds the attribute with or without a namespace prefix; the elements below are
  // matched the same way, and put_text replaces whatever they contained.
  MSXML2::IXMLDOMNodeListPtr attributes = copy->selectNodes("//@*[local-name() = 'password']");
  for (long i = 0; i < attributes->get_length(); ++i)
    if (MSXML2::IXMLDOMNodePtr a = attributes->get_item(i)) a->put_text("********");
  MSXML2::IXMLDOMNodeListPtr elements = copy->selectNodes("//*[local-name() = 'password']");
  for (long i = 0; i < elements->get_length(); ++i)
    if (MSXML2::IXMLDOMNodePtr e = elements->get_item(i)) e->put_text("********");
  return copy;
}

}  // namespace qorlumora
