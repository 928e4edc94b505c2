// The saved streams: the viewer's access to the broker's stream manager,
// a cache of the streams' descriptions by name and of the summaries of
// their texts, and the streams configuration "streamscfg.xml" (the streams
// toolbar, the home stream and the markers of the one-time creation and
// upgrade of the default streams).
// Every change is announced through the substreams events.
//
// Names are compared without regard to case (QOR::equalsIgnoringCase) in
// the stream manager's list and on the toolbar; the description cache and
// the home compare exactly. The model is used on one thread.
#pragma once

#include "platform/xml/msxml.h"
#include "runtime/logger.h"
#include "viewer/search/events.h"
#include "viewer/search/lumorastream.h"
#include "viewer/search/ordertemplate.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct IStreamManager;

class CSubstreamsModel : public CSubstreamsEventSource {
 public:
  // The configuration lives in `appDirectory`; empty: the settings
  // server's application folder, or "lumora" in the user's private
  // temporary folder when that cannot be asked.
  explicit CSubstreamsModel(const std::string& appDirectory = {});
  virtual ~CSubstreamsModel();
  CSubstreamsModel(const CSubstreamsModel&) = delete;
  CSubstreamsModel& operator=(const CSubstreamsModel&) = delete;

  // ---- streams
  // Appends every saved stream in the stream manager's order; false when
  // the list could not be read or a listed stream could not be loaded
  // (the list keeps what was loaded).
  bool getSubstreams(std::vector<CLumoraStream>& out);
  // The same, each stream as the text its stream would be made from (for
  // callers that read a few values of every stream, without a document
  // each).
  bool getSubstreams(std::vector<std::string>& texts);
  // What the stream lists show of a saved stream: the summary of its text,
  // or, where only a document can tell, the text itself.
  struct Listed {
    bool summarized = false;
    CLumoraStream::Summary summary;
    std::string text;  // only when not summarized
    // The stream's name and description, from its summary or else from its
    // document.
    void nameAndDescription(std::string& name, std::string& description) const;
  };
  // Every saved stream as getSubstreams reads it, summarized. A stream
  // whose text is the one it had at the last call keeps that call's
  // summary: the lists are filled again each time they open, and
  // summarizing every unchanged text anew was a tenth of each opening.
  bool getSummaries(std::vector<Listed>& out);
  bool findByName(const std::string& name, CLumoraStream& out);
  // Stores the stream under its name; false (logged) when the stream
  // manager refused it or could not be reached.
  bool add(const CLumoraStream& stream);
  bool createStream(const std::string& name, const std::string& description,
                    const std::string& queryText, const std::vector<std::string>& catalogTypes,
                    const std::string& sortField, const std::string& sortOrder);
  bool createDefaultStream(const std::string& name, const std::string& description,
                           const std::string& queryText, const std::string& catalogType,
                           const std::string& sortField, const std::string& sortOrder);
  bool rename(const std::string& oldName, const std::string& newName,
              const std::string& description, bool changeName, bool changeDescription);
  bool remove(const CLumoraStream& stream);
  std::string getStreamDescription(const std::string& name);
  void notifySubstreamsChanged() { subtreamsChanged(); }

  // ---- toolbar
  const std::vector<std::string>& getToolbarStreams() const { return toolbarNames_; }
  int toolbarIndexOf(const std::string& name) const;
  bool addToToolbar(const std::string& name);
  bool removeFromToolbar(const std::string& name);
  bool setToolbarStreams(const std::vector<std::string>& names, bool replace);
  bool isToolbarEnabled() const;

  // ---- home and start
  std::string getHome() const;
  bool hasHome() const { return !getHome().empty(); }
  void setHome(const std::string& name);
  bool isStartWithHome() const;
  void setStartWithHome(bool flag);

  // ---- one-time work
  bool createDefaultStreams();
  void upgradeStreams();
  bool isInitStreamsCreated() const;
  void setInitStreamsCreated(bool flag);
  bool isUpgradeCompleted();
  int getUpgradeBuild();
  void setUpgradeCompleted(bool flag);

  // ---- the configuration file
  void loadConfig();
  void saveConfig();
  std::string getConfigPath() const;
  const std::string& getAppDirectory() const { return appDirectory_; }
  MSXML2::IXMLDOMDocument2Ptr getConfig() const { return config_; }

 private:
  MSXML2::IXMLDOMElementPtr element(const std::string& xpath) const;
  MSXML2::IXMLDOMElementPtr upgradeElement();
  bool initDefaultToolbar();
  void logComError(const char* what, const _com_error& e);

  IStreamManager* streamManager_ = nullptr;
  std::unique_ptr<COrderTemplate> orderTemplate_;
  std::string appDirectory_;
  std::vector<std::string> toolbarNames_;
  MSXML2::IXMLDOMDocument2Ptr config_;
  CSimpleLogger logger_;
  std::map<std::string, std::string> descriptionCache_;
  // The construction's listing read every saved stream.
  bool listed_ = false;
  // The names of the last listing of the stream manager, in its order,
  // kept current with this model's own renames; a name looked up through
  // it is confirmed by reading its stream, and the manager is listed again
  // when that fails or the name is not in it.
  bool readListing(std::vector<std::string>& names);
  // Lists the streams and hands `take` each one's listed name and text in
  // the listing's order, the common road of getSubstreams and getSummaries.
  bool readSubstreams(const std::function<void(const std::string&, BSTR&&)>& take);
  bool findListed(const std::string& name, CLumoraStream& out);
  std::vector<std::string> listing_;
  bool listingKnown_ = false;
  // The texts getSummaries last summarized and their summaries, by the
  // name they were listed under; a text is compared whole before its
  // summary is taken again.
  struct Summarized {
    std::string text;
    CLumoraStream::Summary summary;
  };
  std::unordered_map<std::string, Summarized> summaries_;
};

// The saved streams a first start creates, in order.
struct DefaultStream {
  const char* name;
  const char* description;
  const char* query;
  const char* catalogType;
  const char* sortField;
  const char* sortOrder;
};
extern const DefaultStream kDefaultStreams[23];
