// The stream manager (class `StreamManager`): the user's saved streams, one
// ".qzs" file per stream in the user's streams folder, titled by the
// stream's name. Every object works through the process's one
// `CStreamManagerImpl`.
//
// A name must be usable as a file title: names holding \ / : * ? " < > |
// or a control character, and "." and "..", are refused by every
// operation, so no operation reaches outside the folder. Reading a stream
// strips only the extension ".qzs" from the name. A stream file that
// cannot be read is left out of the list (and logged); the rest is listed.
//
// A stream's text is kept, with what it lists, while its file stays as it
// was read (device, inode, size, modification and change times): listing
// the streams and then reading each, as the stream dialogs do, parses each
// file once. A file changed in the second in which it was read is read
// again next time, since a change within the same tick of its times would
// leave them as they were.
#pragma once

#include "broker/qorLumora/broker.h"
#include "runtime/exceptions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qorlumora {

class CStreamManagerImpl {
 public:
  CStreamManagerImpl();
  virtual ~CStreamManagerImpl();
  CStreamManagerImpl(const CStreamManagerImpl&) = delete;
  CStreamManagerImpl& operator=(const CStreamManagerImpl&) = delete;

  static CStreamManagerImpl& instance();

  // Learns the folder (the user settings' streams path) and creates it;
  // false when it cannot be created. COM errors are thrown.
  bool init();
  // All but `init` throw CLumoraStreamException.
  std::string getStream(const std::string& name);
  void putStream(const std::string& streamXML);
  std::string enumStreams();
  void removeStream(const std::string& name);
  void renameStream(const std::string& oldName, const std::string& newName);

  CSimpleLogger& logger() { return logger_; }

 private:
  struct Read {
    std::string xml, name, description, guid;
  };
  // What a stream file held when it was last read, and the file then. The
  // read texts are shared with the callers, so that a stream served from
  // here is not copied on its way out.
  struct Kept {
    struct stat file;
    std::shared_ptr<const Read> read;
  };
  // The stream titled `title`, repaired as `getStream` says, from what is
  // kept when its file is unchanged. Its file is looked up in `folder`, an
  // open descriptor of the streams folder, when one is given: a listing
  // stats every file, and a name alone saves walking the whole path again.
  std::shared_ptr<const Read> readStream(const std::string& title, int folder = AT_FDCWD);
  void forget(const std::string& title);
  std::string pathOf(const std::string& title) const;
  // Titles of the stream files whose title is `name` in another letter case.
  std::vector<std::string> titlesDifferingInCase(const std::string& name) const;

  std::mutex lock_;
  bool initialized_ = false;
  std::string folder_;
  std::mutex keptLock_;
  std::map<std::string, Kept> kept_;  // by title
  CSimpleLogger logger_;
};

// Whether `name` can be the title of a stream file.
bool isValidStreamName(const std::string& name);

}  // namespace qorlumora

class CStreamManager : public CComObjectRootEx<CComMultiThreadModel>,
                       public CComCoClass<CStreamManager, &CLSID_StreamManager>,
                       public IDispatchImpl<IStreamManager> {
 public:
  CStreamManager();

  BEGIN_COM_MAP(CStreamManager)
  COM_INTERFACE_ENTRY(IStreamManager)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();
  void FinalRelease();

  HRESULT getStream(BSTR name, BSTR* streamXML) override;
  HRESULT putStream(BSTR streamXML) override;
  HRESULT enumStreams(BSTR* streamListXML) override;
  // `guid` is the stream's name (its file title).
  HRESULT removeStream(BSTR guid) override;
  HRESULT renameStream(BSTR oldname, BSTR newname) override;

 private:
  void logCall(const char* what);
  CSimpleLogger logger_;
};
