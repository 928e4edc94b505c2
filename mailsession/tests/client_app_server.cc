// mailTestClientApp: the old mail client's application object for the
// automation session's tests, served from the same description the session
// calls, over a fixed folder tree:
//   1        messages 1, 2            (dates in three text forms)
//   2        message 1, status 8      (sent)
//   3        folder 1 (message 1, with two attachments in $HOME/attachments),
//            messages 1 to 17         (16: the date cannot be read; 17: a
//                                      date whose first token is the day)
//   mailTestClientApp [-RegServer | -UnregServer | -Embedding]
#include "mailsession/clientautomation.h"
#include "platform/com/module.h"
#include "platform/com/serverloop.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Serves a small fixed mail tree over COM, so that a session can be run against known answers.
// main either handles a registration switch and leaves, or serves class objects through _Module. A
// client starts at CApplication, whose tree is built during its construction, and walks from
// folder collections to folders to message collections to messages. Collections count from 1 and
// hand out items as IDispatch, while the other steps return typed interfaces. Objects are held by
// CComPtr members, and each interface getter adds a reference for its caller.
CServerAppModule _Module;

// The id is a path of positions with a trailing space. It is seen only inside the subject and body
// texts: "3 1 1 " gives the subject "Subject 3 1 1 ".
struct MessageData {
  std::string id;
  LONG number;
  LONG status;
  std::string date;  // empty: reading it fails
  std::string attachments;
};

class CMessage : public CComObjectRootEx<CComSingleThreadModel>,
                 public IDispatchImpl<IClientMessage> {
 public:
  BEGIN_COM_MAP(CMessage)
  COM_INTERFACE_ENTRY(IClientMessage)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  MessageData data;
  // The comma operator stores through p first and then yields S_OK as the return value, so p must
  // not be null. The other one-line getters work the same way.
  HRESULT slot7(BSTR* p) override { return *p = data.attachments, S_OK; }
  HRESULT slot10(BSTR* p) override { return *p = "Body of " + data.id + "\r\n", S_OK; }
  HRESULT slot12(BSTR* p) override { return *p = "ann@example.org", S_OK; }
  // Index 5 is the date and index 2 an address. Any other index succeeds with an empty string, so
  // a failure here always means a message without a date.
  HRESULT slot13(LONG index, BSTR* p) override {
    if (index == 5) {
      if (data.date.empty()) return E_FAIL;
      *p = data.date;
    } else if (index == 2) {
      *p = "carl@example.org";
    } else {
      p->clear();
    }
    return S_OK;
  }
  HRESULT slot14(LONG* p) override { return *p = data.number, S_OK; }
  HRESULT slot19(LONG* p) override { return *p = data.status, S_OK; }
  HRESULT slot21(BSTR* p) override { return *p = "Subject " + data.id, S_OK; }
  HRESULT slot22(BSTR* p) override { return *p = "bob@example.org", S_OK; }
};

template <class Itf, class Item>
class CCollection : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<Itf> {
 public:
  BEGIN_COM_MAP(CCollection)
  COM_INTERFACE_ENTRY(Itf)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  std::vector<CComPtr<Item>> items;
  HRESULT slot7(VARIANT index, VARIANT* p) override {
    const LONG i = _variant_t(index);
    // The test for i < 1 comes first, so that a negative index is never converted to a huge
    // size_t. With 17 items, 17 yields items[16], while 0 and 18 give DISP_E_BADINDEX.
    if (i < 1 || size_t(i) > items.size()) return DISP_E_BADINDEX;
    IDispatch* item = items[size_t(i - 1)];
    *p = _variant_t(item);
    return S_OK;
  }
  HRESULT slot9(LONG* p) override { return *p = LONG(items.size()), S_OK; }
};

using CMessages = CCollection<IClientMessages, IClientMessage>;
using CFolders = CCollection<IClientFolders, IClientFolder>;

class CFolder : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<IClientFolder> {
 public:
  BEGIN_COM_MAP(CFolder)
  COM_INTERFACE_ENTRY(IClientFolder)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  CComPtr<IClientFolders> folders;
  CComPtr<IClientMessages> messages;
  HRESULT slot7(VARIANT_BOOL* p) override { return *p = messages ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }
  HRESULT slot8(VARIANT_BOOL* p) override { return *p = folders ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }
  // A folder without subfolders answers S_OK with a null pointer, so a caller has to test the
  // pointer or ask slot8 first. slot16 and slot7 pair up likewise for messages.
  HRESULT slot12(IClientFolders** p) override {
    *p = folders;
    if (*p) (*p)->AddRef();
    return S_OK;
  }
  HRESULT slot16(IClientMessages** p) override {
    *p = messages;
    if (*p) (*p)->AddRef();
    return S_OK;
  }
};

// CreateInstance leaves the reference count at zero. The returned pointer must go into a CComPtr,
// which takes the first reference, before anything adds and releases one.
template <class T>
T* make() {
  CComObject<T>* object = nullptr;
  CComObject<T>::CreateInstance(&object);
  return object;
}

IClientMessages* messagesOf(const std::vector<MessageData>& list) {
  auto* collection = make<CMessages>();
  for (const MessageData& d : list) {
    auto* message = make<CMessage>();
    message->data = d;
    // List order decides the index a client uses: the first record is served as item 1.
    collection->items.push_back(message);
  }
  return collection;
}

IClientFolders* tree() {
  const char* home = getenv("HOME");
  const std::string attachments = std::string(home ? home : "/nonexistent") + "/attachments";
  auto* top = make<CFolders>();
  auto* in = make<CFolder>();
  in->messages = messagesOf({{"1 1 ", 1, 0, "Sun, 8 Mar 2026 15:30:00 -0400", ""},
                             {"1 2 ", 2, 0, "Sun Mar 8 15:30:00 EDT 2026", ""}});
  auto* out = make<CFolder>();
  out->messages = messagesOf({{"2 1 ", 1, 8, "Sun Mar 8 15:30:00 2026", ""}});
  auto* nested = make<CFolder>();
  auto* sub = make<CFolder>();
  // Hour 25 does not exist, but the text is not empty, so slot13 still succeeds and the reader
  // receives an impossible time. Message 16 below fails in slot13 instead.
  sub->messages = messagesOf({{"3 1 1 ", 1, 0, "Sun, 8 Mar 2026 25:30:00 -0400",
                               attachments + "/report.pdf; " + attachments + "/notes.txt"}});
  auto* subs = make<CFolders>();
  subs->items.push_back(sub);
  nested->folders = subs;
  std::vector<MessageData> many;
  for (LONG n = 1; n <= 17; ++n)
    many.push_back({"3 " + std::to_string(n) + " ", n, 0,
                    n == 16 ? "" : n == 17 ? "08 Mar 2026 15:30:00" : "Mon, 9 Mar 2026 10:00:00",
                    ""});
  nested->messages = messagesOf(many);
  top->items.push_back(in);
  top->items.push_back(out);
  top->items.push_back(nested);
  // With the file "cyclic" in the home folder, a last folder holds itself:
  // a tree without end.
  if (access((std::string(home ? home : "/nonexistent") + "/cyclic").c_str(), F_OK) == 0) {
    // The folder and its collection hold counted references to each other, so neither count falls
    // to zero while the link stands.
    auto* loop = make<CFolder>();
    auto* itself = make<CFolders>();
    itself->items.push_back(loop);
    loop->folders = itself;
    top->items.push_back(loop);
  }
  return top;
}

class CApplication : public CComObjectRootEx<CComSingleThreadModel>,
                     public CComCoClass<CApplication, &CLSID_ClientApplication>,
                     public IDispatchImpl<IClientApplication> {
 public:
  BEGIN_COM_MAP(CApplication)
  COM_INTERFACE_ENTRY(IClientApplication)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT FinalConstruct() {
    // HOME and the "cyclic" file are looked up here, once per application object. A change to
    // either shows only in objects created later.
    folders_ = tree();
    return S_OK;
  }
  HRESULT slot10(IClientFolders** p) override {
    *p = folders_;
    (*p)->AddRef();
    return S_OK;
  }

 private:
  CComPtr<IClientFolders> folders_;
};

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_ClientApplication, CApplication)
END_OBJECT_MAP()

}  // namespace

int main(int argc, char** argv) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return -1;
  _Module.Init(ObjectMap, nullptr, &LIBID_ClientAutomation);
  for (int i = 1; i < argc; ++i) {
    HRESULT hr;
    if (strcasecmp(argv[i], "-UnregServer") == 0) {
      hr = _Module.UnregisterServer(TRUE);
    } else if (strcasecmp(argv[i], "-RegServer") == 0) {
      hr = _Module.RegisterServer(TRUE);
    } else {
      // Unknown arguments, -Embedding among them, are skipped, and the first registration switch
      // found decides the run.
      continue;
    }
    _Module.Term();
    CoUninitialize();
    return int(hr);
  }
  HRESULT hr = com::serveClassObjects(_Module, REGCLS_MULTIPLEUSE);
  // The module is shut down before COM is, the reverse of the order in which they were started.
  _Module.Term();
  CoUninitialize();
  return int(hr);
}
