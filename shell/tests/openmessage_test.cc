// Opening a stored message by the ".eml" road through a message server on
// the real pipe, the choice of road by the enabled client's exact name,
// the repository folder when "temp" cannot be made, the MAPI log-on mutex
// held across processes, and SendFile reaching the mail manager.
#include "indexsvc/qorlumorasvc.h"
#include "monitors/qormonitor.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/pipe.h"
#include "runtime/files.h"
#include "runtime/pipeclients.h"
#include "shell/openmessage.h"
#include "shell/shellcommon.h"
#include "tools/qortools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <optional>
#include <poll.h>

namespace qorshell {
namespace {

namespace fs = std::filesystem;

// Folders of the program's own: the message server's pipe and the MAPI
// log-on mutex are named objects of the runtime folder.
const auto* const session =
    ::testing::AddGlobalTestEnvironment(new bustest::SessionEnvironment("shell-message"));

std::mutex standInLock;
std::string enabledClient, repository;
std::vector<std::string> sentFiles;  // "path|address|subject"

// Answers only the enabled client's name; every other method returns E_NOTIMPL, so a road that
// came to lean on one of them would show up as a failure.
class CStandInMailAdmin : public CComObjectRootEx<CComMultiThreadModel>,
                          public CComCoClass<CStandInMailAdmin>,
                          public IDispatchImpl<IMailAdmin, &IID_IMailAdmin, &LIBID_QORTOOLSLib> {
 public:
  BEGIN_COM_MAP(CStandInMailAdmin)
  COM_INTERFACE_ENTRY(IMailAdmin)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT getClientLibrary(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT getDefaultClientName(BSTR*) override { return E_NOTIMPL; }
  // Reads the global at the time of the call, so a test can switch the client between two openings
  // without registering the class again.
  HRESULT getEnabledClientName(BSTR* name) override {
    std::lock_guard<std::mutex> hold(standInLock);
    *name = enabledClient;
    return S_OK;
  }
  HRESULT getSupportedClients(BSTR*) override { return E_NOTIMPL; }
  HRESULT isClientSupported(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
};

// Knows one property, the user's repository folder. Any other XPath is refused with E_INVALIDARG,
// so the spelling of the path in the calling code is tested too.
class CStandInSystemProperties
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CStandInSystemProperties>,
      public IDispatchImpl<IqorProperties, &IID_IqorProperties, &LIBID_QORLUMORASVCLib> {
 public:
  BEGIN_COM_MAP(CStandInSystemProperties)
  COM_INTERFACE_ENTRY(IqorProperties)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT getXPath(BSTR xpath, VARIANT, VARIANT* value) override {
    if (xpath != "/*/repository/user/@location") return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(standInLock);
    *value = _variant_t(repository);
    return S_OK;
  }
  HRESULT setXPath(BSTR, VARIANT) override { return E_NOTIMPL; }
  HRESULT getApplicationDataPath(BSTR*) override { return E_NOTIMPL; }
  HRESULT getExecutableDirectoryPath(BSTR*) override { return E_NOTIMPL; }
  HRESULT getTempPath(BSTR*) override { return E_NOTIMPL; }
};

// Records what is sent instead of mailing it.
class CStandInMailManager : public CComObjectRootEx<CComMultiThreadModel>,
                            public CComCoClass<CStandInMailManager>,
                            public IDispatchImpl<IMailManager, &IID_IMailManager, &LIBID_QORMonitor> {
 public:
  BEGIN_COM_MAP(CStandInMailManager)
  COM_INTERFACE_ENTRY(IMailManager)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT deleteMessage(BSTR) override { return E_NOTIMPL; }
  HRESULT openEnabledSession(IMailSession**) override { return E_NOTIMPL; }
  HRESULT openSession(BSTR, IMailSession**) override { return E_NOTIMPL; }
  HRESULT sendFile(BSTR path, BSTR address, BSTR subject) override {
    std::lock_guard<std::mutex> hold(standInLock);
    // Joining the three arguments lets one comparison check their values and their order; an empty
    // address shows as two bars in a row.
    sentFiles.push_back(path + "|" + address + "|" + subject);
    return S_OK;
  }
  HRESULT key2stub(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT stub2key(BSTR, BSTR*) override { return E_NOTIMPL; }
};

// Registers the class factory of T for this process. The cookie is dropped, so the registration is
// not revoked and the caller must come here once per class. ASSERT_EQ returns from this function
// only: a failure is recorded, but the caller goes on.
template <class T>
void serve(const CLSID& clsid) {
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(&T::_CreateInstance);
  ASSERT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  // COM keeps its own reference to a registered factory, so the one from create is given back
  // here.
  factory->Release();
}

// The mail monitor's message server as the pipe client sees it: ready,
// one request, the message written at the save path.
class MessageServer {
 public:
  // The pipe and the event exist before the thread starts, so a client that comes after the
  // constructor finds both by name. The pipe allows one instance, so a server must be destroyed
  // before the next is made.
  explicit MessageServer(std::string message) : message_(std::move(message)) {
    pipe_ = CreateNamedPipeW(kMessageServerPipe, PIPE_ACCESS_DUPLEX,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096, 4096, 0, nullptr);
    ready_ = CreateEventW(nullptr, FALSE, FALSE, kMessageServerReadyEvent);
    thread_ = std::thread([this] { serveOne(); });
  }
  // The join comes first because serveOne still uses both handles. It also waits for the server's
  // one client: a test that makes a MessageServer must cause a request, or it stays here.
  ~MessageServer() {
    thread_.join();
    CloseHandle(pipe_);
    CloseHandle(ready_);
  }
  // Written by the server thread before it replies, so a test reads these after openMessage has
  // returned.
  std::string key, savePath;
  bool complete = false;

 private:
  void serveOne() {
    SetEvent(ready_);
    // ERROR_PIPE_CONNECTED means that the client came between the creation of the pipe and this
    // call, which is as good as a connection made here.
    if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    CFetchRequestPacket packet;
    DWORD read = 0;
    if (!ReadFile(pipe_, packet.buffer(), DWORD(CFetchRequestClient::kPacketSize), &read, nullptr)) return;
    key = packet.key();
    savePath = packet.savePath();
    complete = packet.complete();
    // The temporary stream closes the file at the end of this statement, so the message is
    // complete on disk before the reply tells the client to go on.
    std::ofstream(savePath, std::ios::binary) << message_;
    // The request's own buffer serves as the reply, with only the result set anew.
    packet.setResult(S_OK);
    DWORD written = 0;
    WriteFile(pipe_, packet.buffer(), DWORD(CFetchRequestClient::kPacketSize), &written, nullptr);
    // Disconnecting discards what the client has not read yet, so the flush first waits until the
    // reply was taken.
    FlushFileBuffers(pipe_);
    DisconnectNamedPipe(pipe_);
  }
  std::string message_;
  HANDLE pipe_ = nullptr, ready_ = nullptr;
  std::thread thread_;
};

// Gives an empty string for a file that cannot be opened, so a missing file fails the comparison
// in the test instead of throwing.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const char kMessage[] = "From: a@x.test\r\nTo: b@x.test\r\nSubject: Stored\r\n\r\nBody\r\n";

class OpenMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    // A static initializer runs once per process, which keeps the registrations single although
    // SetUp runs for each test.
    static const bool served = [] {
      serve<CStandInMailAdmin>(CLSID_MailAdmin);
      serve<CStandInSystemProperties>(CLSID_SystemProperties);
      serve<CStandInMailManager>(CLSID_MailManager);
      return true;
    }();
    (void)served;
    folder_ = createTempDirectory({}, std::string("msg"));
    {
      std::lock_guard<std::mutex> hold(standInLock);
      repository = folder_ + "/repository";
      enabledClient = "Outlook Express";
      sentFiles.clear();
    }
    // Only the repository is made. Its "temp" folder is left to the code under test, and one test
    // puts a file in its place.
    fs::create_directories(folder_ + "/repository");
    desktop().messageBox = [this](const std::string& text, const std::string&, UINT) {
      boxes_.push_back(text);
      return IDOK;
    };
    desktop().shellExecuteEx = [this](SHELLEXECUTEINFOW* info) {
      opened_.push_back(info->lpFile);
      // The text is taken at the moment of opening, since a later opening with the same key writes
      // to the same path.
      openedText_.push_back(fileText(info->lpFile));
      return TRUE;
    };
  }
  void TearDown() override {
    // The hooks capture this fixture, so they must be gone before it is destroyed.
    resetDesktop();
    fs::remove_all(folder_);
  }

  std::string folder_;
  std::vector<std::string> boxes_, opened_, openedText_;
};

TEST_F(OpenMessage, TheEmlRoadWritesTheMessageIntoTempAndOpensIt) {
  // None of these is exactly "Microsoft Outlook": one has a trailing blank, one is in lower case
  // and one is empty. All of them must therefore take the ".eml" road.
  for (const char* client : {"Outlook Express", "Microsoft Outlook ", "microsoft outlook", ""}) {
    {
      std::lock_guard<std::mutex> hold(standInLock);
      enabledClient = client;
    }
    opened_.clear();
    // Lives for one round, so its pipe and event are closed before the next round creates them
    // under the same names.
    MessageServer server(kMessage);
    openMessage("/My Stubs/1234-abcd.qzm");
    EXPECT_TRUE(boxes_.empty()) << client << ": " << boxes_.front();
    EXPECT_EQ(server.key, "1234-abcd");
    EXPECT_TRUE(server.complete);
    ASSERT_EQ(opened_.size(), 1u) << client;
    EXPECT_EQ(opened_[0], folder_ + "/repository/temp/1234-abcd.eml");
    EXPECT_EQ(openedText_.back(), kMessage);
  }
}

TEST_F(OpenMessage, WithoutATempFolderTheFileLandsInTheRepository) {
  // A file in the way of the folder.
  std::ofstream(folder_ + "/repository/temp") << "in the way";
  MessageServer server(kMessage);
  openMessage("/stubs/k1.qzm");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], folder_ + "/repository/k1.eml");
  EXPECT_EQ(openedText_[0], kMessage);
}

TEST_F(OpenMessage, AFailedOpenShowsItsHresult) {
  // Replaces only the last step. The message is still fetched, so the server below gets the
  // request it waits for.
  desktop().shellExecuteEx = [](SHELLEXECUTEINFOW*) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  };
  MessageServer server(kMessage);
  openMessage("/stubs/k2.qzm");
  // ERROR_FILE_NOT_FOUND is 2, and a Win32 error becomes an HRESULT by adding 0x80070000, hence
  // 0x80070002.
  EXPECT_EQ(boxes_, std::vector<std::string>{
                        "An error occurred while opening the message: HRESULT 0x80070002\n"});
}

TEST_F(OpenMessage, SendFileHandsThePathAndItsNameToTheMailManager) {
  sendFile("/docs/report 1.pdf");
  EXPECT_TRUE(boxes_.empty());
  std::lock_guard<std::mutex> hold(standInLock);
  EXPECT_EQ(sentFiles, std::vector<std::string>{"/docs/report 1.pdf||report 1.pdf"});
}

TEST_F(OpenMessage, ASecondProcessWaitsForTheLogonMutex) {
  // The optional lets the test release the mutex in the middle of its body, by reset.
  std::optional<CNamedMutex> held;
  held.emplace(kMapiLogonMutex, INFINITE);
  ASSERT_TRUE(held->held());
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  if (child == 0) {
    CNamedMutex mine(kMapiLogonMutex, INFINITE);
    const char done = mine.held() ? 'y' : 'n';
    // _exit skips the exit handlers and destructors copied by fork, so the child does not run the
    // test program's clean-up a second time.
    _exit(write(pipeEnds[1], &done, 1) == 1 ? 0 : 1);
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read below
  // return 0 instead of blocking for good.
  close(pipeEnds[1]);
  // Not yet: the child is still waiting after a long interval.
  pollfd poll{pipeEnds[0], POLLIN, 0};
  // A result of 0 is a timeout: for 1000 ms the child wrote nothing, so it does not have the mutex
  // yet.
  EXPECT_EQ(::poll(&poll, 1, 1000), 0);
  held.reset();
  char done = 0;
  EXPECT_EQ(read(pipeEnds[0], &done, 1), 1);
  EXPECT_EQ(done, 'y');
  int status = 0;
  waitpid(child, &status, 0);
  close(pipeEnds[0]);
}

}  // namespace
}  // namespace qorshell
