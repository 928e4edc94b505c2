// The exports about the machine and the installed system.
#include "setupaid/setupaid.h"

#include "indexsvc/qorlumorasvc.h"
#include "platform/com/com.h"
#include "platform/xml/msxml.h"
#include "runtime/registrykey.h"
#include "settings/qorproperties.h"
#include "setupaid/helpers.h"
#include "tools/qortools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Answers an installer's questions about the machine and the installed system, and resets the
// permissions of a path. The configuration, install path and version answers come from COM
// objects. The functions that need COM declare a CComInitializer before any interface pointer, so
// the pointers are released while COM is still up. Exceptions from that work are caught and become
// 0, because they must not cross the C interface.
bool isMissing(const VARIANT& v) { return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND; }

// Whether the settings document of `settingsClass` has a value at `xpath`.
bool settingsHave(const CLSID& settingsClass, const char* xpath) {
  IqorPropertiesPtr settings;
  if (FAILED(settings.CreateInstance(settingsClass, nullptr, CLSCTX_ALL))) return false;
  if (FAILED(OleRun(settings))) return false;
  VARIANT value;
  // isMissing recognises the missing-argument marker in the result; a value of another type, even
  // an empty text, counts as present.
  if (FAILED(settings->getXPath(xpath, vtMissing, &value))) return false;
  return !isMissing(value);
}

// The installation folder as the user settings name it; false on a COM
// failure.
bool installFolder(std::string* folder) {
  IqorPropertiesPtr settings;
  if (FAILED(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL))) return false;
  if (FAILED(OleRun(settings))) return false;
  BSTR path;
  if (FAILED(settings->getExecutableDirectoryPath(&path))) return false;
  *folder = path;
  return true;
}

}  // namespace

extern "C" {

int32_t GetServicePack(void) { return 2; }

int32_t IsNTWorkstation(void) { return 1; }

int32_t IsLumoraConfigured(void) {
  try {
    // The registry is asked first, so its yes needs neither COM nor the settings server.
    if (registrykey_detail::productKeySaysConfigured()) return 1;
    CComInitializer com;
    return settingsHave(CLSID_SystemProperties, "/*/user") ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t IsLumoraConfiguredForMe(void) {
  // A user cannot be configured on an unconfigured machine. That call's COM scope has closed
  // before the next one opens.
  if (IsLumoraConfigured() == 0) return 0;
  try {
    CComInitializer com;
    // Matches any element below the root: <properties/> gives 0, <properties><email/></properties>
    // gives 1.
    return settingsHave(CLSID_Properties, "/*/*") ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t getLumoraInstallPath(char* buffer, int32_t size) {
  try {
    CComInitializer com;
    std::string folder;
    if (!installFolder(&folder)) return 0;
    setupaid::copyOutputText(folder, buffer, size);
    return 1;
  } catch (...) {
    return 0;
  }
}

int32_t getLumoraVersion(int32_t* major, int32_t* minor, int32_t* build, int32_t* privatePart) {
  try {
    CComInitializer com;
    std::string folder;
    if (!installFolder(&folder)) return 0;
    if (folder.empty() || folder.back() != '/') folder += '/';
    IFileVersionPtr version;
    if (FAILED(version.CreateInstance(CLSID_FileVersion, nullptr, CLSCTX_ALL))) return 0;
    if (FAILED(OleRun(version))) return 0;
    if (FAILED(version->put_path(folder + "qorView"))) return 0;
    // Each part is read anew, as each pointer asks for it.
    struct Part {
      int32_t* out;
      bool mostSignificant;
      bool high;
    };
    for (const Part& part : {Part{major, true, true}, Part{minor, true, false},
                             Part{build, false, true}, Part{privatePart, false, false}}) {
      if (!part.out) continue;
      ULONG value = 0;
      const HRESULT hr = part.mostSignificant ? version->get_productVersionMS(&value)
                                              : version->get_productVersionLS(&value);
      // Parts before the failing one have already been written.
      if (FAILED(hr)) return 0;
      *part.out = int32_t(part.high ? value >> 16 : value & 0xFFFF);
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

int32_t IsPortFree(int32_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The mask wraps larger numbers: 65616 asks about port 80.
  address.sin_port = htons(uint16_t(port & 0xFFFF));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed connection proves a listener; a refused one reads as free.
  const bool listening = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(s);
  return listening ? 0 : 1;
}

int32_t IsXML3Installed(void) {
  // One DOM serves both versions here.
  return IsXML4Installed();
}

int32_t IsXML4Installed(void) {
  try {
    CComInitializer com;
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(false);
    return document ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t RemoveSecurityFromPath(const char* path) {
  if (!path || !*path) return 0;
  // The object itself, never what a link names; held open so that the
  // checks and the change meet the same file.
  const int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  bool done = false;
  // With O_PATH and O_NOFOLLOW a link opens as itself, so S_ISLNK is the test that turns links
  // away.
  if (fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode) && st.st_uid == geteuid()) {
    // Traced for 0466: clearing group and other write gives 0444, adding owner read and write
    // gives 0644. The set-id and sticky bits survive the 07777 mask.
    mode_t mode = (st.st_mode & 07777 & ~mode_t(S_IWGRP | S_IWOTH)) | S_IRUSR | S_IWUSR;
    if (S_ISDIR(st.st_mode)) mode |= S_IXUSR;
    // fchmod does not accept an O_PATH descriptor, so the change goes through its /proc name,
    // which needs fd open until chmod is done.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    done = chmod(self.c_str(), mode) == 0;
  }
  close(fd);
  return done ? 1 : 0;
}

}  // extern "C"
