/*
 * Turns an XML shadow file into an opened document on a removable medium. openArchive reads the
 * label, serial number and paths from the XML, memberPath reduces the paths to a relative member,
 * and findCdromByVolume looks for the medium. The member is then opened in place on a mounted
 * disc, or through a kept copy when the root belongs to a disc image. Volume queries go through
 * one process-wide table of functions, which resetVolumes restores. The helpers report failure by
 * throwing, and openArchive answers whatever reaches it with one message box.
 */
#include "shell/openarchive.h"

#include "platform/com/com.h"
#include "platform/win/volumes/volumes.h"
#include "platform/xml/msxml.h"
#include "runtime/files.h"
#include "shell/shellcommon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

namespace qorshell {

namespace {

constexpr unsigned long ERROR_NOT_READY_ = 21;

constexpr unsigned kDriveCdrom = 5;

Volumes realVolumes() {
  Volumes v;
  v.drives = [] {
    std::vector<std::string> roots;
    // The first call asks for the size and the second fills the buffer. A length that does not
    // fit, as when a drive appears between the two calls, gives an empty list.
    const DWORD needed = GetLogicalDriveStringsW(0, nullptr);
    if (needed == 0) return roots;
    std::string buffer(needed + 1, '\0');
    const DWORD length = GetLogicalDriveStringsW(DWORD(buffer.size()), buffer.data());
    if (length == 0 || length >= buffer.size()) return roots;
    // The roots are separated by NULs: for "/a/", NUL, "/b/", NUL, the first root is taken from 0
    // and the second from 4. The length is below the buffer size, so find meets a NUL for the last
    // root too.
    for (size_t at = 0; at < length && buffer[at] != '\0';) {
      const size_t end = buffer.find('\0', at);
      roots.push_back(buffer.substr(at, end - at));
      at = end + 1;
    }
    return roots;
  };
  v.driveType = [](const std::string& root) { return unsigned(GetDriveTypeW(root.c_str())); };
  v.volumeInformation = [](const std::string& root, std::string* label, uint32_t* serial) {
    label->clear();
    DWORD number = 0;
    if (!GetVolumeInformationW(root.c_str(), label, &number, nullptr, nullptr, nullptr)) {
      *serial = 0;
      const DWORD error = GetLastError();
      // 0 means success to the callers, so a failed call that left no error code is reported as 21
      // instead.
      return error ? (unsigned long)error : ERROR_NOT_READY_;
    }
    *serial = number;
    return 0ul;
  };
  return v;
}

const char kInvalid[] =
    "Brevimark Lumora's Archive Shadow File is Invalid. Archive Media File Cannot Be Opened.";
const char kInvalidXml[] =
    "Brevimark Lumora's Archive Shadow File is Invalid (XML Error). Archive Media File Cannot Be "
    "Opened.";
const char kUnable[] = "Unable to open the requested file.";

// The variant conversion of text to an unsigned 4-byte integer.
uint32_t serialNumber(const std::string& text) {
  // Digits alone are accepted, so a sign, a space or a hexadecimal prefix is a type mismatch.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    _com_issue_error(DISP_E_TYPEMISMATCH);
  // The length is tested first so that stoull cannot overflow: ten digits fit in 64 bits.
  // 4294967295 passes and 4294967296 is an overflow; eleven digits are refused even when they are
  // leading zeros.
  if (text.size() > 10 || std::stoull(text) > UINT32_MAX) _com_issue_error(DISP_E_OVERFLOW);
  return uint32_t(std::stoull(text));
}

// A missing attribute does not come back as a string and is thrown as a type mismatch. An
// attribute that is present but empty passes, and its reader has to deal with it.
std::string requiredAttribute(const MSXML2::IXMLDOMElementPtr& file, const char* name) {
  _variant_t value = file->getAttribute(name);
  if (value.vt != VT_BSTR) _com_issue_error(DISP_E_TYPEMISMATCH);
  return _bstr_t(value).str();
}

// The member below the medium's mount point, as the canonical path of a
// regular file that stays on the medium.
std::string memberOnMedium(const std::string& root, const std::string& member) {
  // Both paths are resolved before they are compared, so a symbolic link on the medium that leads
  // elsewhere is judged by its target. realpath gives null for a path that does not exist, which
  // becomes "" and is refused below.
  char* resolvedRoot = realpath(root.c_str(), nullptr);
  char* resolved = realpath(makePath(root, member, "").c_str(), nullptr);
  std::string rootText = resolvedRoot ? resolvedRoot : "";
  std::string path = resolved ? resolved : "";
  std::free(resolvedRoot);
  std::free(resolved);
  struct stat st{};
  if (rootText.empty() || path.empty() || !isPathUnder(rootText, path, true) ||
      stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    _com_issue_error(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  return path;
}

// A member of a disc image: the volumes layer's private copy, which goes
// with its object, is kept under a new "arc…" folder of the private
// temporary folder, read-only, for the desktop's handler that opens it
// after this call has ended. The name ("arc", four digits, ".tmp") is one
// the layer's own sweep of dead copies passes over and the tray's start-up
// sweep removes.
std::string keptImageMember(const std::string& root, const std::string& member) {
  DWORD error = ERROR_SUCCESS;
  const std::unique_ptr<volumes::MediumFile> copy =
      volumes::openMediumFile(root, makePath(root, member, ""), &error);
  // An error of 0 would make HRESULT_FROM_WIN32 yield S_OK, so a missing copy without a code is
  // thrown as file not found.
  if (!copy) _com_issue_error(HRESULT_FROM_WIN32(error ? error : ERROR_FILE_NOT_FOUND));
  const std::string temp = folders::privateTemporary(true);
  const std::string folder = temp.empty() ? std::string() : createTempDirectory(temp, std::string("arc"));
  if (folder.empty()) _com_issue_error(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  const std::string kept = makePath(folder, getFileName(copy->path()), "");
  // Both lie in the private temporary folder: a second name, no second copy.
  if (link(copy->path().c_str(), kept.c_str()) != 0) {
    // A hard link can be refused, so the bytes are copied instead. If that fails too, the new
    // folder is removed before the error is thrown.
    std::error_code failed;
    std::filesystem::copy_file(copy->path(), kept, failed);
    if (failed) {
      std::filesystem::remove_all(folder, failed);
      _com_issue_error(HRESULT_FROM_WIN32(ERROR_READ_FAULT));
    }
  }
  // After a successful link both names share one file, so the read-only mode applies to the copy's
  // own name as well.
  chmod(kept.c_str(), 0400);
  return kept;
}

}  // namespace

// Built on first use and returned by reference, so a member replaced by one caller stays in force
// for later ones until resetVolumes.
Volumes& volumes() {
  static Volumes v = realVolumes();
  return v;
}

void resetVolumes() { volumes() = realVolumes(); }

bool findCdromByVolume(const std::string& label, uint32_t serial, std::string* root,
                       const std::string& imageRoot) {
  root->clear();
  std::vector<std::string> candidates = volumes().drives();
  // The image root is asked for its drive type first and joins the list last, so a matching drive
  // wins over the image.
  if (!imageRoot.empty() && volumes().driveType(imageRoot) == kDriveCdrom)
    candidates.push_back(imageRoot);
  for (const std::string& candidate : candidates) {
    std::string mediumLabel;
    uint32_t mediumSerial = 0;
    // A drive that cannot be read, such as an empty one, is passed over and does not end the
    // search.
    if (volumes().volumeInformation(candidate, &mediumLabel, &mediumSerial) != 0) continue;
    if (mediumLabel == label && mediumSerial == serial) {
      *root = candidate;
      return true;
    }
  }
  return false;
}

std::string memberPath(const std::string& rippedPath, const std::string& originalRoot) {
  std::string root = originalRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty()) return {};
  // The prefix ends in exactly one slash, so root "/mnt/cd" accepts "/mnt/cd/a/b.txt" and gives
  // "a/b.txt", but refuses "/mnt/cd2/a". The root "/" already is that slash.
  const std::string prefix = root == "/" ? root : root + "/";
  if (rippedPath.compare(0, prefix.size(), prefix) != 0) return {};
  std::string member;
  std::istringstream parts(rippedPath.substr(prefix.size()));
  std::string part;
  while (std::getline(parts, part, '/')) {
    // A doubled slash shows up as an empty part: "/mnt/cd//etc" leaves "/etc" after the prefix,
    // and its first part is empty.
    if (part.empty()) return {};
    if (part == "." || part == "..") return {};
    member += member.empty() ? part : "/" + part;
  }
  return member;
}

void openArchive(const std::string& shadowPath) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  auto box = [](const std::string& text) { desktop().messageBox(text, kErrorCaption, MB_OK); };
  try {
    MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(true);
    doc->setProperty("SelectionLanguage", "XPath");
    // Text that does not parse gives the first message; well-formed XML without a file element
    // below its root element gives the second.
    if (doc->loadXML(readTextFile(shadowPath)) != VARIANT_TRUE) {
      box(kInvalid);
    } else if (MSXML2::IXMLDOMNodePtr node = doc->selectSingleNode("/*/file");
               !node || node->get_nodeType() != MSXML2::NODE_ELEMENT) {
      box(kInvalidXml);
    } else {
      MSXML2::IXMLDOMElementPtr file = node;
      const std::string ripped = requiredAttribute(file, "ripped-path");
      const std::string label = requiredAttribute(file, "volume-label");
      const uint32_t serial = serialNumber(requiredAttribute(file, "volume-serial-number"));
      const std::string archive = requiredAttribute(file, "archive-name");
      // A shadow file may come from anywhere: only a member below the
      // medium's root is ever opened.
      const std::string originalRoot = requiredAttribute(file, "original-root-path");
      const std::string member = memberPath(ripped, originalRoot);
      if (member.empty()) _com_issue_error(E_ACCESSDENIED);
      // Each round asks for the drives anew, so a disc inserted while the prompt is open is found
      // after Retry. The loop ends with an opened document, an exception or any answer other than
      // Retry.
      for (;;) {
        std::string root;
        if (findCdromByVolume(label, serial, &root, originalRoot)) {
          const std::string path = volumes::imageOfRoot(root).empty() ? memberOnMedium(root, member)
                                                                      : keptImageMember(root, member);
          SHELLEXECUTEINFOW info;
          // Makes the call finish its launch work before it returns, which matters because this
          // thread may end soon afterwards.
          info.fMask = SEE_MASK_FLAG_DDEWAIT;
          info.lpFile = path.c_str();
          info.nShow = SW_SHOWNORMAL;
          if (!desktop().shellExecuteEx(&info)) _com_issue_error(HRESULT_FROM_WIN32(GetLastError()));
          break;
        }
        const std::string prompt = "Please insert the CD labeled: " + label +
                                   " (Serial Number: " + std::to_string(serial) +
                                   ") used to create the Brevimark Lumora Archive: " + archive +
                                   " and press Retry. Press Cancel to discontinue this operation.";
        // Only Retry asks again: a box that cannot be shown answers 0.
        if (desktop().messageBox(prompt, kCaption, MB_RETRYCANCEL) != IDRETRY) break;
      }
    }
  } catch (...) {
    box(kUnable);
  }
  // Balances a successful initialization only. The XML pointers belong to the try block and are
  // already released here.
  if (SUCCEEDED(init)) CoUninitialize();
}

}  // namespace qorshell
