/*
 * Serves IIS administration objects, found by their ADs path, from a folder of files with one
 * subfolder for each site. ADsGetObject parses the path, bind reads the file behind it, and make
 * wraps the contents in the class for the service, a site or a site's root directory; containers
 * return to bind for their children. Each object works on its own copy, read when it was bound:
 * Put changes that copy, and SetInfo writes it out and renders the site again. Two objects bound
 * to one path therefore do not see each other's changes, and the later SetInfo overwrites the
 * earlier one.
 */
#include "platform/adsi/adsi.h"

#include "platform/adsi/metabase.h"
#include "platform/com/enumvariant.h"
#include "platform/com/object.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace {

using namespace adsi::detail;

constexpr char kSiteClass[] = "IIsWebServer";
constexpr char kDirectoryClass[] = "IIsWebVirtualDir";
constexpr char kServiceClass[] = "IIsWebService";
constexpr char kRootName[] = "ROOT";

HRESULT bind(const ObjectPath& path, IUnknown** object);

// What every object of the layer answers through IADs, over the file that
// holds it (none for the service, whose properties are not kept).
template <class Base>
class ADsObject : public CComObjectRootEx<CComMultiThreadModel>, public Base {
 public:
  // Called by make before the object is handed out, so it takes no lock. An empty file name marks
  // an object that keeps nothing: Put then answers E_NOTIMPL and SetInfo succeeds without writing.
  void init(const ObjectPath& path, std::string file, ObjectFile contents) {
    path_ = path;
    file_ = std::move(file);
    contents_ = std::move(contents);
  }

  HRESULT get_Name(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = path_.kind == ObjectPath::kService ? "W3SVC"
            : path_.kind == ObjectPath::kSite  ? path_.site
                                               : kRootName;
    return S_OK;
  }
  HRESULT get_Class(BSTR* className) override {
    if (!className) return E_POINTER;
    std::lock_guard hold(lock_);
    *className = path_.kind == ObjectPath::kService ? kServiceClass : contents_.className;
    return S_OK;
  }
  HRESULT get_GUID(BSTR* guid) override {
    if (!guid) return E_POINTER;
    std::lock_guard hold(lock_);
    if (contents_.guid.empty()) return E_ADS_PROPERTY_NOT_FOUND;
    *guid = contents_.guid;
    return S_OK;
  }
  HRESULT get_ADsPath(BSTR* path) override {
    if (!path) return E_POINTER;
    *path = pathOf(path_);
    return S_OK;
  }
  HRESULT get_Parent(BSTR* path) override {
    if (!path) return E_POINTER;
    if (path_.kind == ObjectPath::kService) {
      *path = "IIS://LocalHost";
      return S_OK;
    }
    // The copy keeps the site and only its kind goes up a step: the root of site 3 gives site 3,
    // and a site gives the service.
    ObjectPath parent = path_;
    parent.kind = path_.kind == ObjectPath::kRoot ? ObjectPath::kSite : ObjectPath::kService;
    *path = pathOf(parent);
    return S_OK;
  }
  HRESULT Get(BSTR name, VARIANT* value) override {
    if (!value) return E_POINTER;
    std::lock_guard hold(lock_);
    auto found = contents_.properties.find(name);
    if (found == contents_.properties.end()) return E_ADS_PROPERTY_NOT_FOUND;
    if (strcasecmp(name.c_str(), "ServerBindings") == 0 && found->second.vt == VT_BSTR) {
      // A multi-string reads as an array however it was put.
      VARIANT array;
      // Only the answer is wrapped, as an array of one; the kept value stays the string that
      // SetInfo writes.
      array.vt = VT_ARRAY | VT_VARIANT;
      array.parray = std::make_shared<SAFEARRAY>();
      array.parray->elementType = VT_VARIANT;
      array.parray->variants.push_back(found->second);
      *value = array;
      return S_OK;
    }
    *value = found->second;
    return S_OK;
  }
  HRESULT Put(BSTR name, VARIANT value) override {
    if (file_.empty()) return E_NOTIMPL;
    // Checked before anything changes, so a refused value leaves the object as it was.
    const HRESULT checked = checkValue(name, value);
    if (FAILED(checked)) return checked;
    std::lock_guard hold(lock_);
    contents_.properties[name] = std::move(value);
    return S_OK;
  }
  HRESULT SetInfo() override {
    if (file_.empty()) return S_OK;
    std::lock_guard hold(lock_);
    // A site deleted meanwhile stays deleted.
    struct stat st;
    const std::string folder = file_.substr(0, file_.rfind('/'));
    if (stat(folder.c_str(), &st) != 0) return E_ADS_UNKNOWN_OBJECT;
    // renderSite is given only the folder, so the file has to be written first; if rendering then
    // fails, the new contents are already on disk.
    HRESULT hr = writeObject(file_, contents_);
    if (FAILED(hr)) return hr;
    return renderSite(folder);
  }

 protected:
  std::string folder() const { return file_.substr(0, file_.rfind('/')); }

  ObjectPath path_;
  std::string file_;
  ObjectFile contents_;
  // Not recursive: a method that holds it must not call another that takes it, which is why
  // AppCreate calls Put and SetInfo without it.
  std::mutex lock_;
};

// The children a container holds, by class and name.
HRESULT childPath(const ObjectPath& parent, const std::string& className,
                  const std::string& name, ObjectPath* child) {
  *child = parent;
  // The service holds only sites, and a site only its root, whose name is taken in upper or lower
  // case; anything else is a bad path. The copy of the parent carries the site over to the root.
  if (parent.kind == ObjectPath::kService && className == kSiteClass && isSiteName(name)) {
    child->kind = ObjectPath::kSite;
    child->site = name;
    return S_OK;
  }
  if (parent.kind == ObjectPath::kSite && className == kDirectoryClass &&
      strcasecmp(name.c_str(), kRootName) == 0) {
    child->kind = ObjectPath::kRoot;
    return S_OK;
  }
  return E_ADS_BAD_PATHNAME;
}

// Site 3 is kept in 3/site.xml under the metabase folder and its root in 3/ROOT.xml. The result is
// empty for the service and when there is no metabase folder.
std::string fileOf(const ObjectPath& path) {
  const std::string base = metabaseFolder();
  if (base.empty() || path.kind == ObjectPath::kService) return {};
  return base + "/" + path.site + (path.kind == ObjectPath::kSite ? "/site.xml" : "/ROOT.xml");
}

template <class Base>
class ContainerObject : public ADsObject<Base>, public IADsContainer {
 public:
  HRESULT get__NewEnum(IUnknown** enumerator) override {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    std::vector<ObjectPath> children;
    if (this->path_.kind == ObjectPath::kService) {
      // Collected as numbers so that site 2 comes before site 10, which as text it would not. The
      // error code turns a folder that cannot be opened into an empty list and not an exception.
      std::vector<long> numbers;
      std::error_code e;
      for (const auto& entry : std::filesystem::directory_iterator(metabaseFolder(), e))
        if (isSiteName(entry.path().filename().string()))
          numbers.push_back(std::stol(entry.path().filename().string()));
      std::sort(numbers.begin(), numbers.end());
      for (long n : numbers) children.push_back({ObjectPath::kSite, std::to_string(n)});
    } else {
      children.push_back({ObjectPath::kRoot, this->path_.site});
    }
    std::vector<VARIANT> items;
    for (const ObjectPath& child : children) {
      IUnknown* object = nullptr;
      // Half-made or removed children are left out.
      if (FAILED(bind(child, &object))) continue;
      VARIANT item;
      item.vt = VT_UNKNOWN;
      item.punkVal = object;
      items.push_back(std::move(item));
    }
    IEnumVARIANT* made = nullptr;
    const HRESULT hr = com::createEnumVariant(std::move(items), &made);
    *enumerator = made;
    return hr;
  }
  HRESULT GetObject(BSTR className, BSTR relativeName, IUnknown** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    ObjectPath child;
    HRESULT hr = childPath(this->path_, className, relativeName, &child);
    if (FAILED(hr)) return hr;
    return bind(child, object);
  }
  HRESULT Create(BSTR className, BSTR relativeName, IUnknown** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    ObjectPath child;
    HRESULT hr = childPath(this->path_, className, relativeName, &child);
    if (FAILED(hr)) return hr;
    const std::string file = fileOf(child);
    if (file.empty()) return E_FAIL;
    if (child.kind == ObjectPath::kSite) {
      // The number is taken by whoever makes its folder.
      if (mkdir(file.substr(0, file.rfind('/')).c_str(), 0700) != 0)
        return errno == EEXIST ? HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) : E_FAIL;
    } else {
      struct stat st;
      if (stat(file.c_str(), &st) == 0) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
    // The file is written before bind reads it back, so the caller's object starts from what is on
    // disk. Until then a new site's folder has no site.xml, and an enumeration passes over it.
    ObjectFile contents;
    contents.className = className;
    contents.guid = guidToString(newGuid());
    hr = writeObject(file, contents);
    if (FAILED(hr)) return hr;
    return bind(child, object);
  }
  HRESULT Delete(BSTR className, BSTR relativeName) override {
    ObjectPath child;
    HRESULT hr = childPath(this->path_, className, relativeName, &child);
    if (FAILED(hr)) return hr;
    // Bound only to learn that the child exists and has the right class, so it is released at
    // once.
    IUnknown* object = nullptr;
    hr = bind(child, &object);
    if (FAILED(hr)) return hr;
    object->Release();
    const std::string file = fileOf(child);
    if (child.kind == ObjectPath::kSite) {
      const std::string folder = file.substr(0, file.rfind('/'));
      // Stopped first, since stopSite works from the folder; if that fails, the folder stays.
      // Removing the folder takes the root's file along.
      hr = stopSite(folder);
      if (FAILED(hr)) return hr;
      std::error_code e;
      std::filesystem::remove_all(folder, e);
      return e ? E_FAIL : S_OK;
    }
    if (unlink(file.c_str()) != 0) return E_FAIL;
    return renderSite(file.substr(0, file.rfind('/')));
  }
};

class CWebService : public ContainerObject<IADs> {
 public:
  BEGIN_COM_MAP(CWebService)
  COM_INTERFACE_ENTRY(IADs)
  COM_INTERFACE_ENTRY(IADsContainer)
  END_COM_MAP()
};

class CWebSite : public ContainerObject<IADsServiceOperations> {
 public:
  BEGIN_COM_MAP(CWebSite)
  COM_INTERFACE_ENTRY(IADs)
  COM_INTERFACE_ENTRY(IADsServiceOperations)
  COM_INTERFACE_ENTRY(IADsContainer)
  END_COM_MAP()

  HRESULT Start() override { return startSite(folder()); }
  HRESULT Stop() override { return stopSite(folder()); }
};

// Not a container: it derives from ADsObject directly, so it offers no children.
class CVirtualDirectory : public ADsObject<IISApp> {
 public:
  BEGIN_COM_MAP(CVirtualDirectory)
  COM_INTERFACE_ENTRY(IADs)
  COM_INTERFACE_ENTRY(IISApp)
  END_COM_MAP()

  HRESULT AppCreate(VARIANT_BOOL inProcess) override {
    // For site 3, AppRoot becomes /LM/W3SVC/3/ROOT, and AppIsolated is 0 in process and 1 outside
    // it. SetInfo runs only when both values were accepted, so nothing is written from half a
    // pair.
    VARIANT root;
    root.vt = VT_BSTR;
    root.bstrVal = "/LM/W3SVC/" + path_.site + "/ROOT";
    VARIANT isolated;
    isolated.vt = VT_I4;
    isolated.lVal = inProcess ? 0 : 1;
    HRESULT hr = Put("AppRoot", root);
    if (SUCCEEDED(hr)) hr = Put("AppIsolated", isolated);
    if (SUCCEEDED(hr)) hr = SetInfo();
    return hr;
  }
};

// init comes before the pointer is given out. CreateInstance leaves the object without a
// reference, as in ATL, so the AddRef here makes the one that the caller must release.
template <class T>
HRESULT make(const ObjectPath& path, std::string file, ObjectFile contents, IUnknown** object) {
  CComObject<T>* made = nullptr;
  HRESULT hr = CComObject<T>::CreateInstance(&made);
  if (FAILED(hr)) return hr;
  made->init(path, std::move(file), std::move(contents));
  *object = made->GetUnknown();
  (*object)->AddRef();
  return S_OK;
}

HRESULT bind(const ObjectPath& path, IUnknown** object) {
  *object = nullptr;
  // Without the server program there is no web service to administer.
  if (adsi::nginxProgram().empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (metabaseFolder().empty()) return E_FAIL;
  if (path.kind == ObjectPath::kService) return make<CWebService>(path, {}, {}, object);
  const std::string file = fileOf(path);
  ObjectFile contents;
  if (!readObject(file, &contents)) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  if (path.kind == ObjectPath::kSite) {
    // A file whose class does not fit its place is refused, so a site object is not made over a
    // directory's contents; the root is checked the same way below.
    if (contents.className != kSiteClass) return E_ADS_UNKNOWN_OBJECT;
    return make<CWebSite>(path, file, std::move(contents), object);
  }
  if (contents.className != kDirectoryClass) return E_ADS_UNKNOWN_OBJECT;
  return make<CVirtualDirectory>(path, file, std::move(contents), object);
}

}  // namespace

HRESULT ADsGetObject(const char* path, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!path) return E_ADS_BAD_PATHNAME;
  ObjectPath parsed;
  if (!parsePath(path, &parsed)) return E_ADS_BAD_PATHNAME;
  IUnknown* bound = nullptr;
  HRESULT hr = bind(parsed, &bound);
  if (FAILED(hr)) return hr;
  // On success the caller's reference comes from QueryInterface and bind's is given back; when the
  // interface is missing, that Release is the last and frees the object.
  hr = bound->QueryInterface(iid, object);
  bound->Release();
  return hr;
}
