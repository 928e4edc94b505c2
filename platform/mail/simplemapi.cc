// Simple MAPI over the inbox of the profile's first store: the Maildir
// unique names are the long message identifiers.
#include "platform/mail/provider.h"

#include "platform/win/folders.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <unordered_map>

// Serves mail clients that log on, walk the inbox, read or delete a message, and hand a new
// message to a compose program. Logon takes one snapshot of the profile's stores and puts it in a
// table under a handle; the find, read and delete calls look that handle up first. MAPIFindNext
// hands out keys, which MAPIReadMail and MAPIDeleteMail turn back into message files with
// findItem. Reading builds the whole reply on one allocation chain, so a single MAPIFreeBuffer
// releases it. MAPISendMail stands apart: it ignores the session and runs a child process.
extern char** environ;

namespace mapi::provider {
namespace {

struct SimpleSession {
  std::shared_ptr<const SessionData> data;
  // The inbox's keys as the last walk from the start saw them.
  std::vector<std::string> keys;
};

// Guards both the table and nextHandle.
std::mutex sessionsLock;
std::unordered_map<LHANDLE, std::shared_ptr<SimpleSession>> sessions;
// Counts up from 1 and is not wound back by a logoff, so a stale handle does not reach a later
// session.
LHANDLE nextHandle = 1;

// Returns a shared_ptr copy, so a call in progress keeps its session alive even if MAPILogoff
// erases the table entry meanwhile. Null for an unknown handle.
std::shared_ptr<SimpleSession> sessionOf(LHANDLE handle) {
  std::lock_guard<std::mutex> hold(sessionsLock);
  const auto it = sessions.find(handle);
  return it == sessions.end() ? nullptr : it->second;
}

// Only the first store counts: if it is public, the result is null even when a private one
// follows. The pointer reaches into s.data, so the caller must hold the session while using it.
const Store* inboxStore(const SimpleSession& s) {
  return s.data->stores.empty() || s.data->stores[0].isPublic ? nullptr : &s.data->stores[0];
}

// A message's texts and files, all on one chain.
class Builder {
 public:
  // The chain must be the block from MAPIAllocateBuffer that the caller will free. Pieces have no
  // owner of their own, and a failed allocation throws so that MAPIReadMail can clean up in one
  // place.
  explicit Builder(void* chain) : chain_(chain) {}
  char* text(const std::string& s) {
    void* out = nullptr;
    if (FAILED(MAPIAllocateMore(ULONG(s.size() + 1), chain_, &out))) throw std::bad_alloc();
    std::memcpy(out, s.c_str(), s.size() + 1);
    return static_cast<char*>(out);
  }
  template <class T>
  T* array(size_t n) {
    void* out = nullptr;
    // A count of zero still allocates one element. Elements are raw memory: no constructor runs.
    if (FAILED(MAPIAllocateMore(ULONG(sizeof(T) * (n ? n : 1)), chain_, &out))) throw std::bad_alloc();
    return static_cast<T*>(out);
  }

 private:
  void* chain_;
};

std::string textOf(const PropBag& bag, ULONG tag) {
  const Value* v = lookup(bag, tag);
  return v ? v->s : std::string();
}

std::string dateText(FILETIME ft) {
  const time_t t = time_t(unixFromFileTime(ft));
  struct tm local {};
  localtime_r(&t, &local);
  char out[32];
  std::strftime(out, sizeof out, "%Y/%m/%d %H:%M", &local);
  return out;
}

// A private folder of this user for the attachment files that MAPIReadMail
// hands out; the caller deletes the files.
std::string attachmentFolder() {
  const std::string folder = folders::temporary() + "/lumora-mapi-" + std::to_string(getuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  // An existing folder is accepted above, so it is checked here. lstat does not follow a symbolic
  // link, so a link under this name fails the directory test, as does a folder owned by another
  // user.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return {};
  return folder;
}

// Writes `bytes` to a new file named `name` (or a numbered variant) in the folder.
std::string writeNewFile(const std::string& folder, std::string name, const std::vector<BYTE>& bytes) {
  std::replace(name.begin(), name.end(), '/', '_');
  if (name.empty() || name == "." || name == "..") name = "attachment";
  const size_t dot = name.rfind('.');
  // The number goes before the last extension: a second "report.pdf" becomes "report (2).pdf", and
  // "a.tar.gz" becomes "a.tar (2).gz". A leading dot alone starts no extension, so ".notes"
  // becomes ".notes (2)".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int n = 1; n < 1000; ++n) {
    const std::string path =
        folder + "/" + (n == 1 ? name : stem + " (" + std::to_string(n) + ")" + extension);
    // O_EXCL makes the existence test and the creation one step, so an existing file is never
    // overwritten; EEXIST just moves on to the next number, up to 999.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop continues from where it stopped.
    while (done < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w <= 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return {};
      }
      done += size_t(w);
    }
    // Some file systems report a write error only on close, so a failure here also discards the
    // file.
    if (::close(fd) != 0) {
      ::unlink(path.c_str());
      return {};
    }
    return path;
  }
  return {};
}

// Marks a Maildir message seen: into cur/ with the S flag.
void markSeen(const ItemRef& item) {
  namespace fs = std::filesystem;
  const fs::path path(item.path);
  // The path is folder/new/name or folder/cur/name, so two steps up give the Maildir folder.
  const fs::path folder = path.parent_path().parent_path();
  std::string name = path.filename().string();
  const size_t info = name.find(":2,");
  if (info == std::string::npos) {
    name = item.key + ":2,S";
  } else {
    std::string flags = name.substr(info + 3);
    // A message that has S but still lies outside cur/ goes on to be moved.
    if (flags.find('S') != std::string::npos && path.parent_path().filename() == "cur") return;
    if (flags.find('S') == std::string::npos) flags += 'S';
    // Maildir keeps flags in ASCII order: "RT" gains S as "RTS" and is stored as "RST".
    std::sort(flags.begin(), flags.end());
    name = name.substr(0, info + 3) + flags;
  }
  std::error_code ec;
  fs::rename(path, folder / "cur" / name, ec);
}

}  // namespace

// Moves a message file of a store's Maildir folder into the store's trash.
HRESULT moveToTrash(const Store& store, const ItemRef& item) {
  namespace fs = std::filesystem;
  const std::string trash = folderPath(store, store.isPublic ? std::string("~") + kTrash : kTrash);
  std::error_code ec;
  for (const char* sub : {"/cur", "/new", "/tmp"}) fs::create_directories(trash + sub, ec);
  std::string name = fs::path(item.path).filename().string();
  // Names in cur/ carry an info part, so a message that had none gets an empty flag list; existing
  // flags are kept.
  if (name.find(':') == std::string::npos) name += ":2,";
  // A successful rename clears ec, so errors from creating the folders count only if they make
  // this move fail. Any failure is reported as access denied.
  fs::rename(item.path, trash + "/cur/" + name, ec);
  return ec ? HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) : S_OK;
}

}  // namespace mapi::provider

using namespace mapi::provider;

extern "C" ULONG MAPILogon(ULONG_PTR, const char*, const char*, FLAGS, ULONG, LHANDLE* session) {
  if (!session) return MAPI_E_FAILURE;
  initMime();
  auto s = std::make_shared<SimpleSession>();
  // The profile is read before the lock is taken, so other sessions are not held up by it. Later
  // profile changes need a new logon to show.
  s->data = SessionData::fromProfile(mapi::Profile::read());
  std::lock_guard<std::mutex> hold(sessionsLock);
  *session = nextHandle++;
  sessions[*session] = std::move(s);
  return SUCCESS_SUCCESS;
}

extern "C" ULONG MAPILogoff(LHANDLE session, ULONG_PTR, FLAGS, ULONG) {
  std::lock_guard<std::mutex> hold(sessionsLock);
  return sessions.erase(session) ? SUCCESS_SUCCESS : MAPI_E_INVALID_SESSION;
}

extern "C" ULONG MAPIFindNext(LHANDLE session, ULONG_PTR, const char*, const char* seed, FLAGS flags, ULONG,
                              char* messageID) {
  auto s = sessionOf(session);
  if (!s) return MAPI_E_INVALID_SESSION;
  if (!messageID) return MAPI_E_FAILURE;
  const Store* store = inboxStore(*s);
  if (!store) return MAPI_E_NO_MESSAGES;
  const size_t limit = (flags & MAPI_LONG_MSGID) ? kLongMessageIdSize : 64;
  const std::string after = seed ? seed : "";
  // An empty seed lists the inbox afresh; a seeded call continues on the stored keys, so mail
  // arriving during a walk appears only in the next one. The keys are cleared first, so after an
  // incomplete listing the next call lists again.
  if (after.empty() || s->keys.empty()) {
    s->keys.clear();
    bool complete = true;
    std::vector<ItemRef> items = listItems(*store, "", &complete);
    if (!complete) return MAPI_E_FAILURE;
    for (ItemRef& item : items) s->keys.push_back(std::move(item.key));
  }
  // The search is for the first key greater than the seed, so the seed's message may have been
  // deleted since. It needs the keys in ascending order.
  auto it = after.empty() ? s->keys.begin() : std::upper_bound(s->keys.begin(), s->keys.end(), after);
  // A name that does not fit the caller's buffer cannot be handed out.
  while (it != s->keys.end() && it->size() >= limit) ++it;
  if (it == s->keys.end()) return MAPI_E_NO_MESSAGES;
  std::memcpy(messageID, it->c_str(), it->size() + 1);
  return SUCCESS_SUCCESS;
}

extern "C" ULONG MAPIReadMail(LHANDLE session, ULONG_PTR, const char* messageID, FLAGS flags, ULONG,
                              MapiMessage** message) {
  auto s = sessionOf(session);
  if (!s) return MAPI_E_INVALID_SESSION;
  if (!message || !messageID) return MAPI_E_FAILURE;
  *message = nullptr;
  const Store* store = inboxStore(*s);
  ItemRef item;
  if (!store || !findItem(*store, "", messageID, item)) return MAPI_E_INVALID_MESSAGE;
  auto data = readMailMessage(*store, "", item);
  if (!data) return MAPI_E_INVALID_MESSAGE;
  const bool envelopeOnly = flags & MAPI_ENVELOPE_ONLY;
  const bool withFiles = !envelopeOnly && !(flags & MAPI_SUPPRESS_ATTACH);

  void* chain = nullptr;
  // This block is the root of the chain; every text and array below hangs on it.
  if (FAILED(MAPIAllocateBuffer(sizeof(MapiMessage), &chain))) return MAPI_E_INSUFFICIENT_MEMORY;
  auto* out = static_cast<MapiMessage*>(chain);
  std::vector<std::string> written;
  try {
    Builder b(chain);
    const PropBag& props = data->props;
    out->lpszSubject = b.text(textOf(props, PR_SUBJECT_A));
    if (!envelopeOnly) out->lpszNoteText = b.text(textOf(props, PR_BODY_A));
    const Value* date = lookup(props, PR_CLIENT_SUBMIT_TIME);
    if (!date) date = lookup(props, PR_CREATION_TIME);
    if (date) out->lpszDateReceived = b.text(dateText(date->ft));
    const std::string file = item.path.substr(item.path.rfind('/') + 1);
    const size_t info = file.find(":2,");
    // The search for S starts at the info part, because the unique name before it may contain that
    // letter too. This runs before markSeen, so a first read still reports the message as unread.
    if (info == std::string::npos || file.find('S', info) == std::string::npos) out->flFlags = MAPI_UNREAD;
    if (const Value* sender = lookup(props, PR_SENDER_EMAIL_ADDRESS_A)) {
      out->lpOriginator = b.array<MapiRecipDesc>(1);
      out->lpOriginator->ulRecipClass = MAPI_ORIG;
      out->lpOriginator->lpszName = b.text(textOf(props, PR_SENDER_NAME_A));
      // MAPISendMail strips this same prefix, so an address read here can be passed back to it.
      out->lpOriginator->lpszAddress = b.text("SMTP:" + sender->s);
    }
    out->nRecipCount = ULONG(data->recipients.size());
    if (out->nRecipCount) {
      out->lpRecips = b.array<MapiRecipDesc>(data->recipients.size());
      for (size_t i = 0; i < data->recipients.size(); ++i) {
        const PropBag& r = data->recipients[i];
        const Value* type = lookup(r, PR_RECIPIENT_TYPE);
        out->lpRecips[i].ulRecipClass = type ? ULONG(type->l) : MAPI_TO;
        out->lpRecips[i].lpszName = b.text(textOf(r, PR_DISPLAY_NAME_A));
        out->lpRecips[i].lpszAddress = b.text("SMTP:" + textOf(r, PR_EMAIL_ADDRESS_A));
      }
    }
    if (withFiles && !data->attachments.empty()) {
      const std::string folder = attachmentFolder();
      if (folder.empty()) throw std::runtime_error("attachment folder");
      out->lpFiles = b.array<MapiFileDesc>(data->attachments.size());
      for (const Attachment& a : data->attachments) {
        std::string name = textOf(a.props, PR_ATTACH_LONG_FILENAME_A);
        if (name.empty() && a.embedded) name = textOf(a.props, PR_DISPLAY_NAME_A) + ".eml";
        const std::string path = writeNewFile(folder, name, a.data);
        if (path.empty()) throw std::runtime_error("attachment file");
        // Recorded as soon as the file exists, so that the handler below removes it if a later
        // step throws.
        written.push_back(path);
        MapiFileDesc& f = out->lpFiles[out->nFileCount++];
        f.nPosition = 0xFFFFFFFFu;
        f.lpszPathName = b.text(path);
        // The client sees the attachment's own name even where the file on disk was renamed or
        // numbered; a nameless one shows the name of its file.
        f.lpszFileName = b.text(name.empty() ? path.substr(path.rfind('/') + 1) : name);
      }
    }
  } catch (const std::exception&) {
    for (const std::string& path : written) ::unlink(path.c_str());
    MAPIFreeBuffer(chain);
    return written.empty() ? MAPI_E_INSUFFICIENT_MEMORY : MAPI_E_ATTACHMENT_WRITE_FAILURE;
  }
  // Comes last because it renames the file, leaving item.path stale, and because a failed read
  // must not mark the message. An envelope-only read marks it as well unless MAPI_PEEK is set.
  if (!(flags & MAPI_PEEK)) markSeen(item);
  *message = out;
  return SUCCESS_SUCCESS;
}

extern "C" ULONG MAPIDeleteMail(LHANDLE session, ULONG_PTR, const char* messageID, FLAGS, ULONG) {
  auto s = sessionOf(session);
  if (!s) return MAPI_E_INVALID_SESSION;
  const Store* store = inboxStore(*s);
  ItemRef item;
  if (!store || !messageID || !findItem(*store, "", messageID, item)) return MAPI_E_INVALID_MESSAGE;
  // The key stays in the session's list, so a walk can go on from the message just deleted.
  return SUCCEEDED(moveToTrash(*store, item)) ? SUCCESS_SUCCESS : MAPI_E_FAILURE;
}

extern "C" ULONG MAPISendMail(LHANDLE, ULONG_PTR, MapiMessage* message, FLAGS, ULONG) {
  if (!message) return MAPI_E_FAILURE;
  // The compose command shows the message; nothing is sent from here.
  const mapi::Profile profile = mapi::Profile::read();
  std::vector<std::string> args{profile.composeCommand, "--utf8"};
  std::vector<std::string> to;
  for (ULONG i = 0; message->lpRecips && i < message->nRecipCount; ++i) {
    const MapiRecipDesc& r = message->lpRecips[i];
    // A recipient without an address is taken by its name; one with neither is skipped.
    std::string address = r.lpszAddress ? r.lpszAddress : r.lpszName ? r.lpszName : "";
    if (address.compare(0, 5, "SMTP:") == 0) address = address.substr(5);
    if (address.empty()) continue;
    if (r.ulRecipClass == MAPI_CC) args.insert(args.end(), {"--cc", address});
    else if (r.ulRecipClass == MAPI_BCC) args.insert(args.end(), {"--bcc", address});
    else to.push_back(address);
  }
  if (message->lpszSubject) args.insert(args.end(), {"--subject", toUtf8(message->lpszSubject)});
  if (message->lpszNoteText) args.insert(args.end(), {"--body", toUtf8(message->lpszNoteText)});
  for (ULONG i = 0; message->lpFiles && i < message->nFileCount; ++i)
    if (message->lpFiles[i].lpszPathName && *message->lpFiles[i].lpszPathName)
      args.insert(args.end(), {"--attach", message->lpFiles[i].lpszPathName});
  // Addressees go as mailto: addresses, so that none reads as an option or
  // brings fields of its own.
  for (const std::string& address : to) {
    std::string uri = "mailto:";
    for (const char c : address) {
      // These characters have a meaning in a mailto: address, so they are percent-encoded: "?"
      // becomes "%3F" and "%" becomes "%25".
      if (c == '?' || c == '&' || c == '%' || c == '#' || c == ' ' || c == ',') {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", unsigned(static_cast<unsigned char>(c)));
        uri += escaped;
      } else {
        uri += c;
      }
    }
    args.push_back(uri);
  }
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the child is
  // started.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return MAPI_E_FAILURE;
  int status = 0;
  // Blocks until the command exits, trying again when a signal interrupts the wait. A child ended
  // by a signal counts as failure, like a nonzero exit code.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? SUCCESS_SUCCESS : MAPI_E_FAILURE;
}
