// The profile, the stores of a session, their folders and items, and entry
// identifiers.
#include "platform/mail/provider.h"

#include "platform/win/registry.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace mapi {
namespace {

constexpr const char kProfileKey[] = "Software\\Brevimark\\Lumora\\Mail Layer\\Profile";

// Asks twice: the first call yields the size, the second fills a buffer of that size. An empty
// value succeeds with empty data and no second call; a value that grows in between no longer fits
// and fails. Terminators stay in the data for the caller to deal with.
bool readValue(HKEY key, const char* name, DWORD& type, std::string& data) {
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  data.assign(size, '\0');
  if (size && RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
                  ERROR_SUCCESS)
    return false;
  data.resize(size);
  return true;
}

// A value of another type counts as missing and gives an empty string. Variables in REG_EXPAND_SZ
// text stay as written.
std::string readText(HKEY key, const char* name) {
  DWORD type = 0;
  std::string data;
  if (!readValue(key, name, type, data) || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  // Building from c_str() cuts at the first NUL, so the stored terminator does not become part of
  // a path. Text stored without one works too, since std::string keeps a NUL behind its data.
  return std::string(data.c_str());
}

std::string layerFolder(const char* name) {
  return std::string(g_get_user_data_dir()) + "/Brevimark/Lumora/Mail Layer/" + name;
}

// The length counts the terminating NUL, which REG_SZ data is expected to include.
LSTATUS writeText(HKEY key, const char* name, const std::string& text) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        DWORD(text.size() + 1));
}

}  // namespace

// Gives a usable profile even when the key cannot be opened, because the fallbacks stand after the
// registry block. Public folders are the one text without a fallback: an empty path there means
// the session gets no public store.
Profile Profile::read() {
  Profile p;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kProfileKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD type = 0;
    std::string data;
    if (readValue(key, "Maildirs", type, data) && type == REG_MULTI_SZ) {
      // With "a", NUL, "b", NUL, NUL the loop takes "a" at 0 and "b" at 2, then finds an empty
      // string at 4 and stops. Data that lacks its last NUL still yields its last item.
      for (size_t at = 0; at < data.size();) {
        const size_t end = data.find('\0', at);
        const std::string item = data.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (item.empty()) break;
        p.maildirs.push_back(item);
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
    p.publicFolders = readText(key, "Public Folders");
    p.contacts = readText(key, "Contacts");
    p.calendar = readText(key, "Calendar");
    p.tasks = readText(key, "Tasks");
    p.notes = readText(key, "Notes");
    p.composeCommand = readText(key, "Compose Command");
    DWORD offline = 0, size = sizeof(offline);
    if (RegQueryValueExW(key, "Offline", nullptr, &type, reinterpret_cast<BYTE*>(&offline), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD)
      p.offline = offline != 0;
    RegCloseKey(key);
  }
  // Guarantees at least one root, which SessionData::fromProfile turns into the default store.
  if (p.maildirs.empty()) p.maildirs.push_back(std::string(g_get_home_dir()) + "/Maildir");
  if (p.contacts.empty()) p.contacts = layerFolder("Contacts");
  if (p.calendar.empty()) p.calendar = layerFolder("Calendar");
  if (p.tasks.empty()) p.tasks = layerFolder("Tasks");
  if (p.notes.empty()) p.notes = layerFolder("Notes");
  if (p.composeCommand.empty()) p.composeCommand = "xdg-email";
  return p;
}

// Stops at the first value that fails and returns that error; values written before it stay. A
// profile that came from read() carries its fallbacks, so writing it back makes them explicit
// values.
HRESULT Profile::write() const {
  HKEY key = nullptr;
  LSTATUS status =
      RegCreateKeyExW(HKEY_CURRENT_USER, kProfileKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(DWORD(status));
  std::string multi;
  // Roots "a" and "b" become "a", NUL, "b", NUL, and the NUL added after the loop closes the list.
  // An empty string marks the end for read(), so a root must not be empty.
  for (const std::string& root : maildirs) multi += root + '\0';
  multi += '\0';
  status = RegSetValueExW(key, "Maildirs", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                          DWORD(multi.size()));
  const DWORD offlineValue = offline ? 1 : 0;
  for (auto [name, text] : {std::pair{"Public Folders", &publicFolders}, {"Contacts", &contacts},
                            {"Calendar", &calendar}, {"Tasks", &tasks}, {"Notes", &notes},
                            {"Compose Command", &composeCommand}})
    if (status == ERROR_SUCCESS) status = writeText(key, name, *text);
  if (status == ERROR_SUCCESS)
    status = RegSetValueExW(key, "Offline", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&offlineValue),
                            sizeof(offlineValue));
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(DWORD(status));
}

namespace provider {
namespace fs = std::filesystem;
namespace {

// A 64-bit FNV-1a hash of kind and root. The kind keeps a private and a public store on the same
// folder apart. Since the key goes into entry identifiers, changing the hash, the kind words or
// the spelling of a root makes earlier identifiers miss their store.
StoreKey storeKey(const std::string& kind, const std::string& root) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : kind + ':' + root) {
    hash ^= uint8_t(c);
    hash *= 0x100000001b3ull;
  }
  StoreKey key{};
  // Shifting puts the lowest byte first whatever the byte order of the machine.
  for (int i = 0; i < 8; ++i) key[size_t(i)] = BYTE(hash >> (8 * i));
  return key;
}

// A missing or unreadable folder counts as no Maildir, without an exception. The tmp folder is not
// required.
bool isMaildir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path + "/cur", ec) && fs::is_directory(path + "/new", ec);
}

// The "#" keeps these identifiers apart from mail folders, which start with "." or, in a public
// store, "~". subfolders() lists them in this order.
constexpr const char* kPimFolders[] = {"#Contacts", "#Calendar", "#Tasks", "#Notes"};

// A Maildir++ folder name of the store's Maildir root ("" for the root),
// and the root; false for a folder that is no Maildir.
bool mailFolder(const Store& store, const std::string& folder, std::string& maildirName) {
  // In a public store "~" stands for the root and "~.News" for ".News", because the empty
  // identifier is already taken by the container above them. A private store uses "" and ".News"
  // directly. The output may be set even when the result is false.
  if (store.isPublic) {
    if (folder.empty() || folder[0] != '~') return false;
    maildirName = folder.substr(1);
  } else {
    if (!folder.empty() && folder[0] != '.') return false;
    maildirName = folder;
  }
  return maildirName.empty() || maildirName[0] == '.';
}

// Callers rule out mail folders and the public container first, so the default case is reached for
// Notes. The reference points into the store and lives no longer than it.
const std::string& pimPath(const Store& store, FolderKind kind) {
  switch (kind) {
    case FolderKind::Contacts: return store.contacts;
    case FolderKind::Calendar: return store.calendar;
    case FolderKind::Tasks: return store.tasks;
    default: return store.notes;
  }
}

// The Maildir++ name of the folder that holds `name` in the hierarchy: its
// nearest ancestor that is a Maildir, or the root ("").
std::string mailParent(const Store& store, const std::string& name) {
  // For ".A.B.C" this tries ".A.B", then ".A", and gives up at the leading dot, which separates
  // nothing. Stopping there also keeps dot - 1 from wrapping around. Each step looks at the disk,
  // so the answer changes as folders come and go.
  for (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0; dot = name.rfind('.', dot - 1)) {
    const std::string ancestor = name.substr(0, dot);
    if (isMaildir(store.root + "/" + ancestor)) return ancestor;
  }
  return {};
}

// The place the profile gives a collection it does not name.
std::string defaultPimPath(FolderKind kind) {
  // These names must stay equal to the fallbacks in Profile::read: listItems compares the two
  // paths as text to tell an unused collection from a lost one.
  switch (kind) {
    case FolderKind::Contacts: return layerFolder("Contacts");
    case FolderKind::Calendar: return layerFolder("Calendar");
    case FolderKind::Tasks: return layerFolder("Tasks");
    default: return layerFolder("Notes");
  }
}

// The unique part of a Maildir file name: the name without its info part.
std::string uniqueName(const std::string& file) { return file.substr(0, file.find(':')); }

}  // namespace

// Stores follow the order of the profile, with the public one last. The first Maildir is the
// default store and alone receives the contacts, calendar, tasks and notes paths; in the other
// stores they stay empty.
std::shared_ptr<const SessionData> SessionData::fromProfile(const Profile& profile) {
  auto data = std::make_shared<SessionData>();
  data->profile = profile;
  for (size_t i = 0; i < profile.maildirs.size(); ++i) {
    Store s;
    s.root = profile.maildirs[i];
    s.isDefault = i == 0;
    s.key = storeKey("private", s.root);
    // A root that ends in a slash has an empty file name, so the whole root is shown:
    // "/home/u/Maildir" gives "Mailbox - Maildir", "/home/u/Maildir/" gives "Mailbox -
    // /home/u/Maildir/".
    const std::string base = fs::path(s.root).filename().string();
    s.displayName = "Mailbox - " + (base.empty() ? s.root : base);
    if (s.isDefault) {
      s.contacts = profile.contacts;
      s.calendar = profile.calendar;
      s.tasks = profile.tasks;
      s.notes = profile.notes;
    }
    data->stores.push_back(std::move(s));
  }
  if (!profile.publicFolders.empty()) {
    Store s;
    s.isPublic = true;
    s.root = profile.publicFolders;
    s.key = storeKey("public", s.root);
    s.displayName = "Public Folders";
    data->stores.push_back(std::move(s));
  }
  return data;
}

// The pointer refers into the session's own vector, so the caller must keep the session data alive
// while using it. If a root is listed twice, both stores have the same key and the first is found.
const Store* SessionData::find(const StoreKey& key) const {
  for (const Store& s : stores)
    if (s.key == key) return &s;
  return nullptr;
}

// Classifies by text alone and proves nothing about existence. The public test comes first because
// "" is the container there but the inbox in a private store. An unknown name falls through to
// Mail, and mailFolder() later refuses it if it is malformed.
FolderKind folderKind(const Store& store, const std::string& folder) {
  if (store.isPublic && folder.empty()) return FolderKind::PublicContainer;
  if (folder == "#Contacts") return FolderKind::Contacts;
  if (folder == "#Calendar") return FolderKind::Calendar;
  if (folder == "#Tasks") return FolderKind::Tasks;
  if (folder == "#Notes") return FolderKind::Notes;
  return folder.empty() || folder == "~" ? FolderKind::MailRoot : FolderKind::Mail;
}

// An empty result means there is no path: the public container, a malformed identifier, or a
// collection in a store without one. Whether the path exists is for folderExists() to answer.
std::string folderPath(const Store& store, const std::string& folder) {
  const FolderKind kind = folderKind(store, folder);
  if (kind == FolderKind::PublicContainer) return {};
  if (kind != FolderKind::MailRoot && kind != FolderKind::Mail) return pimPath(store, kind);
  std::string name;
  if (!mailFolder(store, folder, name)) return {};
  return name.empty() ? store.root : store.root + "/" + name;
}

bool folderExists(const Store& store, const std::string& folder) {
  const FolderKind kind = folderKind(store, folder);
  if (kind == FolderKind::PublicContainer) return true;
  if (kind != FolderKind::MailRoot && kind != FolderKind::Mail) {
    // The PIM collections belong to the default store; a missing folder
    // is an empty collection.
    return store.isDefault && !store.isPublic;
  }
  std::string name;
  if (!mailFolder(store, folder, name)) return false;
  // A folder is a single entry directly below the root, with nesting written as dots, so a slash
  // has no place in its name. Two dots in a row would be an empty part, which subfolders() skips
  // as well.
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return false;
  return isMaildir(folderPath(store, folder));
}

std::string folderDisplayName(const Store& store, const std::string& folder) {
  switch (folderKind(store, folder)) {
    case FolderKind::PublicContainer: return "Public Folders";
    case FolderKind::Contacts: return "Contacts";
    case FolderKind::Calendar: return "Calendar";
    case FolderKind::Tasks: return "Tasks";
    case FolderKind::Notes: return "Notes";
    case FolderKind::MailRoot: return store.isPublic ? "All Public Folders" : "Inbox";
    case FolderKind::Mail: break;
  }
  // Named from its place in the hierarchy: a folder whose parents are
  // missing keeps their names (".Lists.News" under the root is "Lists.News").
  std::string name;
  // Without a dot, rfind gives npos and npos + 1 is 0, so the whole identifier is shown.
  if (!mailFolder(store, folder, name)) return toUtf8(folder.substr(folder.rfind('.') + 1));
  // ".Projects.Archive" below an existing ".Projects" skips 9 + 1 characters and leaves "Archive".
  // Below the root the parent is empty and just the leading dot goes.
  return toUtf8(name.substr(mailParent(store, name).size() + 1));
}

std::string folderContainerClass(const Store& store, const std::string& folder) {
  switch (folderKind(store, folder)) {
    case FolderKind::Contacts: return "IPF.Contact";
    case FolderKind::Calendar: return "IPF.Appointment";
    case FolderKind::Tasks: return "IPF.Task";
    case FolderKind::Notes: return "IPF.StickyNote";
    case FolderKind::PublicContainer: return {};
    default: return "IPF.Note";
  }
}

namespace {

// Calls `each` for every entry of `dir`; false when the folder or one of its
// entries could not be read.
template <class Each>
bool eachEntry(const std::string& dir, Each&& each) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (!each(*it)) return false;
  }
  // A failed increment makes the iterator equal to the end, so the loop simply finishes; this test
  // is what reports the failure.
  return !ec;
}

}  // namespace

// Returns identifiers that can be passed back in as `folder`. The early returns leave *complete as
// the caller set it, so it needs a value beforehand.
std::vector<std::string> subfolders(const Store& store, const std::string& folder, bool* complete) {
  std::vector<std::string> out;
  const FolderKind kind = folderKind(store, folder);
  if (kind == FolderKind::PublicContainer) {
    if (isMaildir(store.root)) out.push_back("~");
    return out;
  }
  if (kind != FolderKind::MailRoot && kind != FolderKind::Mail) return out;
  std::string name;
  if (!mailFolder(store, folder, name)) return out;
  // Maildir++ keeps every folder in the root, named by its path with dots,
  // and needs no parent for a nested name: servers make ".A.B" without ".A".
  // Such a folder hangs under its nearest ancestor that exists.
  const std::string prefix = name + ".";
  const bool whole = eachEntry(store.root, [&](const fs::directory_entry& entry) {
    const std::string file = entry.path().filename().string();
    if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) return true;
    // A name with an empty part names no folder of the hierarchy.
    if (file.find("..") != std::string::npos || file.back() == '.') return true;
    // With ".A", ".A.B" and ".A.B.C" present, listing ".A" yields ".A.B" alone, since ".A.B.C" has
    // the nearer parent. If ".A.B" is missing, ".A.B.C" appears under ".A" instead.
    if (mailParent(store, file) == name && isMaildir(entry.path().string()))
      out.push_back(store.isPublic ? "~" + file : file);
    return true;
  });
  if (complete) *complete = whole;
  // Directory order is arbitrary, so names are sorted; the collections are appended afterwards to
  // keep their fixed order at the end.
  std::sort(out.begin(), out.end());
  if (kind == FolderKind::MailRoot && store.isDefault && !store.isPublic)
    out.insert(out.end(), std::begin(kPimFolders), std::end(kPimFolders));
  return out;
}


std::vector<ItemRef> listItems(const Store& store, const std::string& folder, bool* complete) {
  std::vector<ItemRef> items;
  bool whole = true;
  const FolderKind kind = folderKind(store, folder);
  if (kind == FolderKind::PublicContainer) return items;
  const std::string path = folderPath(store, folder);
  if (kind == FolderKind::MailRoot || kind == FolderKind::Mail) {
    // Reading new before cur matters when a mail program moves a message meanwhile: it may be
    // listed twice, whereas the reverse order could miss it.
    for (const char* sub : {"/new", "/cur"}) {
      // The call stands left of && so that cur is still read after new has failed.
      whole = eachEntry(path + sub, [&](const fs::directory_entry& entry) {
                const std::string file = entry.path().filename().string();
                if (!file.empty() && file[0] != '.') items.push_back({uniqueName(file), entry.path().string()});
                return true;
              }) && whole;
    }
  } else {
    // Calendar, tasks and notes share one extension. The comparison is exact, so "A.VCF" is not
    // listed.
    const char* extension = kind == FolderKind::Contacts ? ".vcf" : ".ics";
    // The check below does not follow links: a collection folder that is a link to a missing place
    // counts as present, fails to open in eachEntry() and is reported as incomplete.
    std::error_code ec;
    if (path.empty()) {
      // A collection the profile does not name has no items.
    } else if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) {
      // The layer's own default place is made only when a collection is
      // first written, so its absence is an empty collection. A place the
      // user named that is not there (a folder moved away, a disk not
      // mounted below its mount point) hides whatever it held.
      whole = path == defaultPimPath(kind);
    } else {
      whole = eachEntry(path, [&](const fs::directory_entry& entry) {
        const std::string file = entry.path().filename().string();
        if (file.empty() || file[0] == '.' || entry.path().extension() != extension) return true;
        std::error_code statError;
        const bool regular = entry.is_regular_file(statError);
        // Ends the walk: the items found so far are returned, with *complete false.
        if (statError) return false;
        if (regular) {
          // The key is the full file name with its extension, from which findItem() builds the
          // path directly. Mail keys leave out the info part instead.
          items.push_back({file, entry.path().string()});
          return true;
        }
        // A link whose file cannot be reached now hides an item.
        return !entry.is_symlink(statError) || fs::exists(entry.path(), statError);
      });
    }
  }
  if (complete) *complete = whole;
  std::sort(items.begin(), items.end(), [](const ItemRef& a, const ItemRef& b) { return a.key < b.key; });
  return items;
}

namespace {

// The names in cur/ folders by message key, listed again whenever a name
// looked up has gone (its flags changed, or it left): opening every message
// of a large folder then costs one listing instead of one each.
std::mutex curNamesLock;
// Maps the path of a cur folder to its names, each under the part before the colon: "1001.pdf"
// leads to "1001.pdf:2,S". Touch it only with curNamesLock held.
std::unordered_map<std::string, std::unordered_map<std::string, std::string>> curNames;

// A remembered name is used only after checking that the file is still there. If "1001.pdf:2,S"
// has become "1001.pdf:2,RS", the check fails, the folder is listed again and the new name is
// found. An unknown key costs a listing too. The lock is held throughout, so lookups in other
// folders wait.
bool findInCur(const std::string& cur, const std::string& key, std::string& path) {
  std::error_code ec;
  std::lock_guard<std::mutex> hold(curNamesLock);
  auto& names = curNames[cur];
  auto known = names.find(key);
  if (known != names.end() && fs::is_regular_file(cur + "/" + known->second, ec)) {
    path = cur + "/" + known->second;
    return true;
  }
  names.clear();
  for (const auto& entry : fs::directory_iterator(cur, ec)) {
    const std::string file = entry.path().filename().string();
    if (file.empty() || file[0] == '.') continue;
    names.emplace(file.substr(0, file.find(':')), file);
  }
  known = names.find(key);
  if (known == names.end() || !fs::is_regular_file(cur + "/" + known->second, ec)) return false;
  path = cur + "/" + known->second;
  return true;
}

}  // namespace

bool findItem(const Store& store, const std::string& folder, const std::string& key, ItemRef& out) {
  // Limits the key to one plain name inside the folder. Names with a leading dot are refused
  // because listItems() does not list them either.
  if (key.empty() || key.find('/') != std::string::npos || key[0] == '.') return false;
  const FolderKind kind = folderKind(store, folder);
  if (kind == FolderKind::PublicContainer) return false;
  const std::string path = folderPath(store, folder);
  std::error_code ec;
  if (kind != FolderKind::MailRoot && kind != FolderKind::Mail) {
    if (!fs::is_regular_file(path + "/" + key, ec)) return false;
    out = {key, path + "/" + key};
    return true;
  }
  // The cheap case first: a message in new normally has no info part, so its key is its file name.
  if (fs::is_regular_file(path + "/new/" + key, ec)) {
    out = {key, path + "/new/" + key};
    return true;
  }
  // In cur/ the name carries the message's flags, which change.
  if (std::string file; findInCur(path + "/cur", key, file)) {
    out = {key, file};
    return true;
  }
  // A file in new may carry an info part after all. listItems() strips it from the key, so the
  // exact lookup above misses and the folder has to be walked.
  for (const char* sub : {"/new"}) {
    for (const auto& entry : fs::directory_iterator(path + sub, ec)) {
      const std::string file = entry.path().filename().string();
      // Requiring the colon right after the key keeps "100" from matching "1001:2,S".
      if (file.size() > key.size() && file.compare(0, key.size(), key) == 0 && file[key.size()] == ':') {
        out = {key, entry.path().string()};
        return true;
      }
      if (file == key) {
        out = {key, entry.path().string()};
        return true;
      }
    }
  }
  return false;
}

namespace {
// Tells identifiers made here from those of other providers; decodeEntryId() refuses anything else
// at this place. A change to these bytes invalidates identifiers that were saved earlier.
constexpr BYTE kSignature[4] = {'L', 'M', 'R', 1};
}

// Layout: four zero bytes, the signature, the kind at 8, the store key at 9 to 16, then the folder
// with a NUL and the item without one. Item "2000.sent" in ".Sent" takes 17 + 6 + 9 = 32 bytes. An
// identifier above kMaxEntryId comes back empty, which the caller must check.
std::vector<BYTE> encodeEntryId(const EntryRef& ref) {
  std::vector<BYTE> out(4, 0);
  out.insert(out.end(), std::begin(kSignature), std::end(kSignature));
  out.push_back(BYTE(ref.kind));
  out.insert(out.end(), ref.store.begin(), ref.store.end());
  if (ref.kind != EntryKind::Store) {
    out.insert(out.end(), ref.folder.begin(), ref.folder.end());
    out.push_back(0);
  }
  if (ref.kind == EntryKind::Item) out.insert(out.end(), ref.item.begin(), ref.item.end());
  if (out.size() > kMaxEntryId) return {};
  return out;
}

// The first four bytes are not examined. `out` is reset and filled on the way, so its contents
// count only when the result is true.
bool decodeEntryId(const BYTE* bytes, size_t size, EntryRef& out) {
  constexpr size_t kHead = 4 + sizeof(kSignature) + 1 + 8;
  if (!bytes || size < kHead || size > kMaxEntryId) return false;
  if (std::memcmp(bytes + 4, kSignature, sizeof(kSignature)) != 0) return false;
  out = EntryRef{};
  // The byte may hold a value outside the enumeration; it then matches no case and reaches the
  // final return false.
  out.kind = EntryKind(bytes[8]);
  std::copy(bytes + 9, bytes + 17, out.store.begin());
  const char* rest = reinterpret_cast<const char*>(bytes + kHead);
  const size_t restSize = size - kHead;
  switch (out.kind) {
    case EntryKind::Store: return restSize == 0;
    case EntryKind::Folder:
      // The root folder has an empty name and is encoded as a lone NUL, so a rest of one byte is
      // valid and a rest of none is not.
      if (restSize == 0 || rest[restSize - 1] != '\0') return false;
      out.folder.assign(rest, restSize - 1);
      return out.folder.find('\0') == std::string::npos;
    case EntryKind::Item: {
      // The first NUL divides folder and item. For the 15 bytes of ".Sent", NUL, "2000.sent" it
      // lies at 5, leaving 15 - 5 - 1 = 9 for the item. A second NUL makes the identifier invalid.
      const void* zero = std::memchr(rest, 0, restSize);
      if (!zero) return false;
      const size_t at = size_t(static_cast<const char*>(zero) - rest);
      out.folder.assign(rest, at);
      out.item.assign(rest + at + 1, restSize - at - 1);
      return !out.item.empty() && out.item.find('\0') == std::string::npos;
    }
  }
  return false;
}

}  // namespace provider
}  // namespace mapi
