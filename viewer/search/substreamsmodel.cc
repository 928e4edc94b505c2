/*
 * Keeps the user's saved streams, held by the stream manager, together with an XML configuration
 * that records the toolbar, the home stream and the one-time setup flags. The constructor reads
 * the streams first, then loads the configuration, then runs the upgrade, because loading prunes
 * against what the first step found. Lookups by name go through a remembered list of names that is
 * read again on a miss. Changes to the toolbar, the home or a flag are written to the
 * configuration file at once, and a change to the toolbar, home or streams ends by notifying
 * listeners.
 */
#include "viewer/search/substreamsmodel.h"

#include "broker/qorlumora.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/win/folders.h"
#include "platform/xml/scan.h"
#include "runtime/datetime.h"
#include "runtime/files.h"
#include "runtime/textcase.h"
#include "settings/qorproperties.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>

// Columns are name, description, query, catalog type, sort field and sort order. An empty catalog
// type keeps the catalogs of the order template, and sorting is set only when both sort columns
// are filled, which here is the row "Contacts - Alphabetical" alone.
const DefaultStream kDefaultStreams[23] = {
    {"All Documents", "All Documents", "*", "", "", ""},
    {"Lumora Streams", "Lumora Saved Streams", "content-type = \"application/x-lumora-stream\"", "",
     "", ""},
    {"L-Notes", "L-Notes Documents", "content-type = \"application/x-lumora-scratchpad\"", "", "",
     ""},
    {"Email", "Email", "content-type = \"message*\"", "email", "", ""},
    {"Office Documents", "Microsoft Office Documents",
     "content-type = \"application/ms*\" or content-type = \"application/vnd.ms*\"", "", "", ""},
    {"Pictures", "Pictures and Image files", "content-type = \"image/*\"", "", "", ""},
    {"Text Documents", "Text Documents",
     "content-type = \"text/*\" and content-type != \"text/html\" and not filename contains \"eml\"",
     "", "", ""},
    {"HTML Documents", "HTML Documents", "content-type = \"text/html\"", "", "", ""},
    {"Web Pages", "Web Pages and Favorites", "content-type = \"application/x-tidewells-webpage\"",
     "", "", ""},
    {"Music", "MP3, WMA, and other audio files", "content-type = \"audio/*\"", "", "", ""},
    {"PDF", "Adobe Acrobat PDF Files", "content-type = \"application/pdf\"", "", "", ""},
    {"RSS Feeds", "RSS news feeds and blogs", "content-type = \"application/x-lumora-feed-item\"",
     "feeds", "", ""},
    {"Preserved RSS", "Preserved RSS news feeds and blogs",
     "(content-type = \"application/x-lumora-feed-item\") and (read-only in file-attributes)",
     "feeds", "", ""},
    {"Contacts", "Outlook Contacts", "content-type = \"application/x-lumora-contact\"", "pim", "",
     ""},
    {"Contacts - Alphabetical", "Outlook Contacts, sorted alphabetically",
     "content-type = \"application/x-lumora-contact\"", "pim", "title", "ascending"},
    {"Open Tasks", "Open Tasks in Outlook",
     "content-type = \"application/x-lumora-task\" and status != completed", "pim", "", ""},
    {"Tasks", "All Tasks in Outlook", "content-type = \"application/x-lumora-task\"", "pim", "", ""},
    {"Calendar", "Outlook Calendar items", "content-type = \"application/x-lumora-event\"", "pim",
     "", ""},
    {"Notes", "Outlook Notes", "content-type = \"application/x-lumora-note\"", "pim", "", ""},
    {"Recent Documents", "Documents modified or created within past 5 days.",
     "(creation-time >= today-4) and (creation-time <= today)", "", "", ""},
    {"Today", "Documents modified on or created today",
     "(creation-time >= today) and (creation-time < tomorrow)", "", "", ""},
    {"Yesterday", "Documents modified on or created yesterday",
     "(creation-time >= yesterday) and (creation-time < today)", "", "", ""},
    {"Within Past Week", "Documents modified or created within the past week",
     "(creation-time >= today-6) and (creation-time <= today)", "", "", ""},
};

namespace {

// The upgrade is marked completed at build 410, so upgradeStreams returns at once on a new
// configuration, while created="false" leaves createDefaultStreams free to do its work when it is
// called.
const char kNewConfig[] =
    "<streams-config><upgrade onBuild=\"410\" completed=\"true\"/><init-streams "
    "created=\"false\"/><home name=\"All Documents\" startwith=\"true\"/><toolbar "
    "enabled=\"true\"/></streams-config>";
// Points at the order inside a stream's document. createStream uses it both to find the old
// catalogs element and to place the new one, so the two steps must keep sharing it.
const char kOrderPath[] = "/*/request/command[@name='Search']/order[@version='2']";

// Throws instead of returning null, so callers use the result unchecked. The selection language is
// set because older MSXML documents otherwise select by XSLPattern, and the paths in this code are
// written as XPath.
MSXML2::IXMLDOMDocument2Ptr newDocument() {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  if (!document) _com_issue_error(E_OUTOFMEMORY);
  document->setProperty("SelectionLanguage", "XPath");
  return document;
}

// An attribute that the element lacks reads as empty.
std::string attributeOf(const MSXML2::IXMLDOMElementPtr& element, const char* name) {
  // A null element reads as empty too, which lets the getters pass the result of element()
  // straight in when the configuration or the node is absent.
  if (!element) return {};
  _variant_t value = element->getAttribute(name);
  return value.vt == VT_BSTR ? std::string(_bstr_t(value).str()) : std::string();
}

// The cast to 32 bits comes before the widening: a failed HRESULT is negative, and where long has
// 64 bits it would otherwise be sign-extended. E_FAIL thus prints as "80004005" and not with eight
// leading f digits.
std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(uint32_t(hr)));
  return text;
}

// Asks the system settings for the name configured for a catalog type. A type with no entry gives
// an empty string, while a COM failure is thrown to the caller.
std::string catalogNameOf(const std::string& type) {
  IqorPropertiesPtr settings;
  HRESULT hr = settings.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL);
  if (FAILED(hr)) _com_issue_error(hr);
  VARIANT value;
  hr = settings->getXPath(
      "*/CIS/catalogs/catalog[@catalog-type = '" + type + "']/@catalog-name", _variant_t(), &value);
  if (FAILED(hr)) _com_issue_error(hr);
  _variant_t held(value);
  if (held.vt == VT_EMPTY || held.vt == VT_NULL) return {};
  return _bstr_t(held).str();
}

// Takes the getter as a member pointer so that one function serves both the application directory
// and the streams folder. Failures are thrown as _com_error; both callers catch them and go on
// with an empty path.
std::string userSetting(HRESULT (IProperties::*get)(BSTR*)) {
  IPropertiesPtr properties;
  HRESULT hr = properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL);
  if (FAILED(hr)) _com_issue_error(hr);
  BSTR text;
  hr = ((*properties).*get)(&text);
  if (FAILED(hr)) _com_issue_error(hr);
  return text;
}

}  // namespace

// The order of steps matters: loadConfig relies on listed_ and descriptionCache_, which the
// listing fills, and upgradeStreams relies on the loaded configuration. No single failure of the
// broker ends construction; it leaves a null manager or listed_ false, and later steps test for
// these.
CSubstreamsModel::CSubstreamsModel(const std::string& appDirectory)
    : logger_("SUB", true, true) {
  // Made here when the broker answers; otherwise at the first creation,
  // whose caller then learns the error.
  try {
    orderTemplate_ = std::make_unique<COrderTemplate>();
  } catch (...) {
  }
  // On failure the manager stays null and the model still works for its configuration. Methods
  // that need the manager raise E_POINTER inside their own try block and so report an ordinary
  // failure.
  try {
    IStreamManager* manager = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_StreamManager, nullptr, CLSCTX_ALL, IID_IStreamManager,
                                  reinterpret_cast<void**>(&manager));
    if (FAILED(hr)) _com_issue_error(hr);
    streamManager_ = manager;
    logger_.write("constructor: created us a StreamManager\n");
  } catch (const _com_error& e) {
    logComError("constructor: ", e);
  } catch (...) {
    logger_.write("constructor unknown exception\n");
  }
  appDirectory_ = appDirectory;
  // The directory is chosen in three steps: the caller's argument, then the user's setting, then a
  // "lumora" directory under the private temporary folder. Only the last of these is created here.
  if (appDirectory_.empty()) {
    try {
      appDirectory_ = userSetting(&IProperties::getApplicationDirectoryPath);
    } catch (...) {
      appDirectory_.clear();
    }
  }
  if (appDirectory_.empty()) {
    const std::string temporary = folders::privateTemporary(true);
    if (!temporary.empty()) {
      appDirectory_ = temporary + "/lumora";
      createDirectories(appDirectory_);
    }
  }
  // Each stream's name and description read from its text, through its
  // stream only where the text needs one.
  std::vector<Listed> streams;
  // The result is kept because an incomplete listing must be told apart from a user who has no
  // streams; loadConfig prunes nothing when it is false.
  listed_ = getSummaries(streams);
  for (const Listed& listed : streams) {
    std::string name, description;
    listed.nameAndDescription(name, description);
    descriptionCache_[name] = std::move(description);
  }
  loadConfig();
  upgradeStreams();
}

CSubstreamsModel::~CSubstreamsModel() {
  if (streamManager_) {
    streamManager_->Release();
    streamManager_ = nullptr;
    logger_.write("destructor: killed us a StreamManager\n");
  }
}

void CSubstreamsModel::logComError(const char* what, const _com_error& e) {
  logger_.write(what + hex(e.Error()) + "\n");
}

std::string CSubstreamsModel::getConfigPath() const {
  return makePath(appDirectory_, "streamscfg", "xml");
}

// Gives null both when no configuration is loaded and when nothing matches. Callers that modify
// the node must therefore check it first.
MSXML2::IXMLDOMElementPtr CSubstreamsModel::element(const std::string& xpath) const {
  if (!config_) return nullptr;
  return config_->selectSingleNode(xpath);
}

// ---- streams

bool CSubstreamsModel::readListing(std::vector<std::string>& names) {
  // Forgotten before the manager is asked, so that a call that throws halfway leaves no stale list
  // that findByName would take for current.
  listingKnown_ = false;
  listing_.clear();
  if (!streamManager_) _com_issue_error(E_POINTER);
  BSTR listText;
  HRESULT hr = streamManager_->enumStreams(&listText);
  if (FAILED(hr)) _com_issue_error(hr);
  // Every "stream" element's name, read from the text where the scan can
  // vouch for what the document would hold (the stream manager's lists
  // always), from the document elsewhere.
  std::vector<std::string> scanned;
  // Names are collected in a separate vector, so a scan that gives up partway adds nothing to the
  // result before the document is read instead. Both ways give an empty name for a stream element
  // without a name attribute.
  const bool read = MSXML2::scanElements(listText, [&](const MSXML2::ScannedElement& e) {
    if (e.name != "stream" || !e.prefix.empty() || !e.namespaceURI.empty()) return;
    std::string_view name;
    scanned.emplace_back(e.attribute("name", name) ? name : std::string_view());
  });
  if (read) {
    names.insert(names.end(), std::make_move_iterator(scanned.begin()), std::make_move_iterator(scanned.end()));
  } else {
    MSXML2::IXMLDOMDocument2Ptr list = newDocument();
    if (list->loadXML(listText) != VARIANT_TRUE) _com_issue_error(E_FAIL);
    MSXML2::IXMLDOMNodeListPtr streams = list->selectNodes("//stream");
    for (long i = 0; i < streams->get_length(); ++i) names.push_back(attributeOf(streams->get_item(i), "name"));
  }
  // Copies the whole of names, including anything the caller had in it, so the vector must come in
  // empty, as both callers pass it.
  listing_ = names;
  listingKnown_ = true;
  return true;
}

bool CSubstreamsModel::getSubstreams(std::vector<CLumoraStream>& out) {
  // A stream copies its whole document: growing the vector would copy
  // every stream read so far.
  return readSubstreams([&](const std::string&, BSTR&& xml) {
    // readListing has already filled listing_ when the first stream arrives, so its size is the
    // number still to come. With an empty vector and 23 names listed, room for 23 is made once and
    // no later growth is needed.
    if (out.size() == out.capacity()) out.reserve(out.size() + listing_.size());
    out.emplace_back(xml);
  });
}

bool CSubstreamsModel::getSubstreams(std::vector<std::string>& texts) {
  return readSubstreams([&](const std::string&, BSTR&& xml) { texts.push_back(std::move(xml)); });
}

bool CSubstreamsModel::getSummaries(std::vector<Listed>& out) {
  // This call's texts replace the last call's, so that a stream gone from
  // the list takes its text with it.
  std::unordered_map<std::string, Summarized> last;
  // The old texts are moved aside and entries are carried back only as their streams are met. If
  // reading stops early, the streams not reached lose their remembered summary and are summarized
  // afresh next time.
  last.swap(summaries_);
  summaries_.reserve(last.size());
  return readSubstreams([&](const std::string& name, BSTR&& xml) {
    std::string text = std::move(xml);
    Listed listed;
    auto found = last.find(name);
    // The text itself is compared, not just the name, so a stream edited elsewhere under the same
    // name is summarized again.
    if (found != last.end() && found->second.text == text) {
      listed.summarized = true;
      listed.summary = found->second.summary;
      // Moves the map node across without copying its text. The summary has to be copied out
      // before this, since extracting the node invalidates found.
      summaries_.insert(last.extract(found));
    } else if (CLumoraStream::summarize(text, listed.summary)) {
      listed.summarized = true;
      summaries_.insert_or_assign(name, Summarized{std::move(text), listed.summary});
    } else {
      // A text that cannot be summarized is kept whole, and nameAndDescription then builds a full
      // stream from it. Nothing is remembered for it, so the next call tries again.
      listed.text = std::move(text);
    }
    out.push_back(std::move(listed));
  });
}

void CSubstreamsModel::Listed::nameAndDescription(std::string& name, std::string& description) const {
  if (summarized) {
    name = summary.name;
    description = summary.description;
    return;
  }
  CLumoraStream stream(text);
  name = stream.getName();
  description = stream.getDescription();
}

// Lists the names, fetches each stream's text and hands it to take in list order. The first
// failure, including an exception from take, is logged and ends the loop with false; what take has
// already received stays with the caller, so a false result can come with a partial list.
bool CSubstreamsModel::readSubstreams(const std::function<void(const std::string&, BSTR&&)>& take) {
  try {
    std::vector<std::string> names;
    readListing(names);
    for (const std::string& name : names) {
      BSTR xml;
      HRESULT hr = streamManager_->getStream(name, &xml);
      if (FAILED(hr)) _com_issue_error(hr);
      take(name, std::move(xml));
    }
    return true;
  } catch (const _com_error& e) {
    logComError("getSubstreams: ", e);
  } catch (...) {
    logger_.write("getSubstreams unknown exception\n");
  }
  return false;
}

// The first name of `names` equal to `name` ignoring case, read; false
// when there is none or it cannot be read.
bool CSubstreamsModel::findListed(const std::string& name, CLumoraStream& out) {
  // Only the first match is tried: if its text cannot be fetched the search ends with false and
  // does not go on to a later name. out is set only on success.
  for (const std::string& listed : listing_) {
    if (!QOR::equalsIgnoringCase(listed, name)) continue;
    BSTR xml;
    if (FAILED(streamManager_->getStream(listed, &xml))) return false;
    out.setXML(xml);
    return true;
  }
  return false;
}

bool CSubstreamsModel::findByName(const std::string& name, CLumoraStream& out) {
  try {
    if (!streamManager_) _com_issue_error(E_POINTER);
    // The remembered list answers first, which saves asking the manager for its names. A miss, or
    // a match that cannot be read, leads to a fresh listing and one more try, so a stream added by
    // another program is still found.
    if (listingKnown_ && findListed(name, out)) return true;
    std::vector<std::string> names;
    readListing(names);
    return findListed(name, out);
  } catch (const _com_error& e) {
    logComError("findByName: ", e);
  } catch (...) {
    logger_.write("findByName unknown exception\n");
  }
  return false;
}

bool CSubstreamsModel::add(const CLumoraStream& stream) {
  try {
    if (!streamManager_) _com_issue_error(E_POINTER);
    // Cleared before the call, because the stored stream may bring a new name, and after a failure
    // it is unknown what the manager holds. The next lookup reads the list again.
    listingKnown_ = false;
    HRESULT hr = streamManager_->putStream(stream.getXML());
    if (FAILED(hr)) _com_issue_error(hr);
    const std::string name = stream.getName();
    descriptionCache_[name] = stream.getDescription();
    streamAdded(name);
    return true;
  } catch (const _com_error& e) {
    logComError("add: ", e);
  } catch (...) {
    logger_.write("add unknown exception\n");
  }
  return false;
}

// Refuses a name that is already found, ignoring case, so "email" is turned down when "Email"
// exists. That is what lets createDefaultStreams run again without replacing streams already
// there.
bool CSubstreamsModel::createStream(const std::string& name, const std::string& description,
                                    const std::string& queryText,
                                    const std::vector<std::string>& catalogTypes,
                                    const std::string& sortField, const std::string& sortOrder) {
  CLumoraStream taken;
  if (findByName(name, taken)) return false;
  // Second chance for a template the constructor could not make. Here the exception is let out,
  // and createDefaultStreams turns it into false before its created flag is set.
  if (!orderTemplate_) orderTemplate_ = std::make_unique<COrderTemplate>();
  CLumoraStream stream;
  if (!orderTemplate_->applyTo(name, description, queryText, stream)) return false;
  // A non-empty list replaces the template's catalogs instead of adding to them. The old element
  // is removed first so that the order does not end up with two. For {"email"} the new element
  // holds one enabled catalog of type "email", with the name found in the system settings.
  if (!catalogTypes.empty()) {
    MSXML2::IXMLDOMDocument2Ptr document = stream.getDocument();
    const std::string path = std::string(kOrderPath) + "/catalogs";
    if (MSXML2::IXMLDOMNodePtr old = document->selectSingleNode(path))
      old->get_parentNode()->removeChild(old);
    MSXML2::IXMLDOMDocument2Ptr catalogs = newDocument();
    MSXML2::IXMLDOMElementPtr root = catalogs->createElement("catalogs");
    root->setAttribute("enable", "yes");
    catalogs->appendChild(root);
    for (const std::string& type : catalogTypes) {
      if (type.empty()) continue;
      MSXML2::IXMLDOMElementPtr catalog = catalogs->createElement("catalog");
      catalog->setAttribute("enable", "yes");
      catalog->setAttribute("type", type);
      catalog->setAttribute("name", catalogNameOf(type));
      root->appendChild(catalog);
    }
    stream.setXPath(kOrderPath, root);
  }
  if (!sortField.empty() && !sortOrder.empty()) {
    stream.setSortField(sortField);
    stream.setSortOrder(sortOrder);
  }
  add(stream);
  return true;
}

bool CSubstreamsModel::createDefaultStream(const std::string& name, const std::string& description,
                                           const std::string& queryText,
                                           const std::string& catalogType,
                                           const std::string& sortField,
                                           const std::string& sortOrder) {
  std::vector<std::string> types;
  // An empty type must become an empty list, not a list holding an empty string: the latter would
  // make createStream replace the template's catalogs with an element that has no children.
  if (!catalogType.empty()) types.push_back(catalogType);
  return createStream(name, description, queryText, types, sortField, sortOrder);
}

bool CSubstreamsModel::rename(const std::string& oldName, const std::string& newName,
                              const std::string& description, bool changeName,
                              bool changeDescription) {
  try {
    CLumoraStream stream;
    if (oldName.empty() || !findByName(oldName, stream)) return false;
    bool renamed = false, changed = false;
    // This comparison respects case, unlike the lookup, so changing "email" to "Email" counts as a
    // rename.
    if (changeName && !newName.empty() && newName != oldName) {
      // The lookup ignores case, so the caller's spelling may differ from the stored one. Both are
      // kept in order to correct the remembered list below, which spares a new listing after the
      // rename.
      const std::string listedName = stream.getName();
      HRESULT hr = streamManager_->renameStream(oldName, newName);
      if (FAILED(hr)) {
        // After a failed rename it is not known which name the manager now holds, so the list must
        // be read again.
        listingKnown_ = false;
        _com_issue_error(hr);
      }
      for (std::string& listed : listing_)
        if (listed == oldName || listed == listedName) listed = newName;
      stream.setName(newName);
      renamed = changed = true;
    }
    if (changeDescription) {
      stream.setDescription(description);
      changed = true;
    }
    // One write covers both changes. The manager renames first and the text follows, carrying the
    // new name inside it; a change of description alone needs only this write.
    if (changed) {
      HRESULT hr = streamManager_->putStream(stream.getXML());
      if (FAILED(hr)) _com_issue_error(hr);
    }
    descriptionCache_.erase(oldName);
    descriptionCache_[newName] = stream.getDescription();
    if (renamed) streamRenamed(oldName, newName);
    return true;
  } catch (...) {
    return false;
  }
}

bool CSubstreamsModel::remove(const CLumoraStream& stream) {
  try {
    const std::string name = stream.getName();
    // The toolbar and the home refer to streams by name, so both references are dropped before the
    // stream goes. Clearing the home with an empty name needs no lookup.
    removeFromToolbar(name);
    descriptionCache_.erase(name);
    if (!name.empty() && name == getHome()) setHome("");
    if (!streamManager_) _com_issue_error(E_POINTER);
    listingKnown_ = false;
    HRESULT hr = streamManager_->removeStream(name);
    if (FAILED(hr)) _com_issue_error(hr);
    streamDeleted(name);
    return true;
  } catch (const _com_error& e) {
    logComError("remove: ", e);
  } catch (...) {
    logger_.write("remove unknown exception\n");
  }
  return false;
}

std::string CSubstreamsModel::getStreamDescription(const std::string& name) {
  auto found = descriptionCache_.find(name);
  // Names that are not found are not cached, so a stream created later under this name still gets
  // its description.
  if (found != descriptionCache_.end()) return found->second;
  CLumoraStream stream;
  if (!findByName(name, stream)) return {};
  const std::string description = stream.getDescription();
  descriptionCache_[name] = description;
  return description;
}

// ---- toolbar

int CSubstreamsModel::toolbarIndexOf(const std::string& name) const {
  // Ignores case, like the stream lookup, and gives -1 when there is no match. The index is a
  // position in toolbarNames_, not among the configuration's elements.
  for (size_t i = 0; i < toolbarNames_.size(); ++i)
    if (QOR::equalsIgnoringCase(toolbarNames_[i], name)) return int(i);
  return -1;
}

// The toolbar exists twice, as elements in the configuration and as toolbarNames_. Both are
// updated before toolbarChanged, so a listener that reads the toolbar finds the new state. An
// unknown stream or one already present gives false and changes nothing.
bool CSubstreamsModel::addToToolbar(const std::string& name) {
  if (name.empty() || name == "*") return false;
  CLumoraStream stream;
  if (!findByName(name, stream) || toolbarIndexOf(name) != -1) return false;
  MSXML2::IXMLDOMElementPtr toolbar = element("//streams-config/toolbar");
  if (!toolbar) return false;
  // The saved stream's own spelling, so that the toolbar and the streams agree.
  const std::string own = stream.getName();
  MSXML2::IXMLDOMElementPtr entry = config_->createElement("stream");
  entry->setAttribute("name", own);
  toolbar->appendChild(entry);
  saveConfig();
  toolbarNames_.push_back(own);
  toolbarChanged();
  return true;
}

bool CSubstreamsModel::removeFromToolbar(const std::string& name) {
  if (name.empty() || name == "*") return false;
  const int index = toolbarIndexOf(name);
  if (index == -1) return false;
  MSXML2::IXMLDOMElementPtr toolbar = element("//streams-config/toolbar");
  if (!toolbar) return false;
  // Compared here, never through an XPath made from the name.
  MSXML2::IXMLDOMNodeListPtr entries = toolbar->selectNodes("stream");
  MSXML2::IXMLDOMNodePtr found;
  for (long i = 0; i < entries->get_length() && !found; ++i)
    if (QOR::equalsIgnoringCase(attributeOf(entries->get_item(i), "name"), name))
      found = entries->get_item(i);
  if (!found) return false;
  toolbar->removeChild(found);
  saveConfig();
  // index was taken before the element was removed and still holds, because nothing in between
  // alters toolbarNames_.
  toolbarNames_.erase(toolbarNames_.begin() + index);
  toolbarChanged();
  return true;
}

// With replace the old entries are dropped from both the elements and the list first; without it
// the new names go after the existing ones. An empty, "*" or unknown name is passed over and does
// not fail the call, and the file is saved once for the whole set.
bool CSubstreamsModel::setToolbarStreams(const std::vector<std::string>& names, bool replace) {
  MSXML2::IXMLDOMElementPtr toolbar = element("//streams-config/toolbar");
  if (!toolbar) return false;
  if (replace) {
    toolbarNames_.clear();
    MSXML2::IXMLDOMNodeListPtr entries = config_->selectNodes("//streams-config/toolbar/stream");
    for (long i = 0; i < entries->get_length(); ++i) {
      MSXML2::IXMLDOMNodePtr entry = entries->get_item(i);
      entry->get_parentNode()->removeChild(entry);
    }
  }
  for (const std::string& name : names) {
    CLumoraStream stream;
    if (name.empty() || name == "*" || !findByName(name, stream)) continue;
    MSXML2::IXMLDOMElementPtr entry = config_->createElement("stream");
    entry->setAttribute("name", name);
    toolbar->appendChild(entry);
    toolbarNames_.push_back(name);
  }
  saveConfig();
  toolbarChanged();
  return true;
}

bool CSubstreamsModel::isToolbarEnabled() const {
  return attributeOf(element("//streams-config/toolbar"), "enabled") == "true";
}

// ---- home

std::string CSubstreamsModel::getHome() const {
  return attributeOf(element("//streams-config/home"), "name");
}

void CSubstreamsModel::setHome(const std::string& name) {
  CLumoraStream stream;
  // An empty name clears the home and skips the lookup. A name that matches no stream leaves the
  // current home as it is, without a notification.
  if (!name.empty() && !findByName(name, stream)) return;
  MSXML2::IXMLDOMElementPtr home = element("//streams-config/home");
  if (!home) return;
  const std::string old = attributeOf(home, "name");
  home->setAttribute("name", name);
  saveConfig();
  homeChanged(old, name);
}

bool CSubstreamsModel::isStartWithHome() const {
  return attributeOf(element("//streams-config/home"), "startwith") == "true";
}

void CSubstreamsModel::setStartWithHome(bool flag) {
  MSXML2::IXMLDOMElementPtr home = element("//streams-config/home");
  if (!home) return;
  home->setAttribute("startwith", flag ? "true" : "false");
  saveConfig();
}

// ---- one-time work

bool CSubstreamsModel::isInitStreamsCreated() const {
  return attributeOf(element("//streams-config/init-streams"), "created") == "true";
}

void CSubstreamsModel::setInitStreamsCreated(bool flag) {
  MSXML2::IXMLDOMElementPtr init = element("//streams-config/init-streams");
  if (!init) return;
  init->setAttribute("created", flag ? "true" : "false");
  saveConfig();
}

// A configuration without this element gets one marked as not completed, which makes
// upgradeStreams run. It is added in memory only and reaches the file with the next save.
MSXML2::IXMLDOMElementPtr CSubstreamsModel::upgradeElement() {
  MSXML2::IXMLDOMElementPtr upgrade = element("//streams-config/upgrade");
  if (!upgrade && config_ && config_->get_documentElement()) {
    upgrade = config_->createElement("upgrade");
    upgrade->setAttribute("onBuild", "410");
    upgrade->setAttribute("completed", "false");
    config_->get_documentElement()->appendChild(upgrade);
  }
  return upgrade;
}

int CSubstreamsModel::getUpgradeBuild() {
  std::string build = attributeOf(upgradeElement(), "onBuild");
  if (build.empty()) build = "410";
  return std::atoi(build.c_str());
}

bool CSubstreamsModel::isUpgradeCompleted() {
  return attributeOf(upgradeElement(), "completed") == "true";
}

void CSubstreamsModel::setUpgradeCompleted(bool flag) {
  MSXML2::IXMLDOMElementPtr upgrade = element("//streams-config/upgrade");
  if (!upgrade) return;
  upgrade->setAttribute("completed", flag ? "true" : "false");
  upgrade->setAttribute("onBuild", "410");
  saveConfig();
}

void CSubstreamsModel::upgradeStreams() {
  // Both conditions are needed: a configuration marked completed at build 400 is still upgraded.
  if (isUpgradeCompleted() && getUpgradeBuild() >= 410) return;
  struct Renamed {
    const char* old;
    const char* now;
  };
  static const Renamed kRenamed[] = {
      {"Email", "Email"},         {"Webpages", "Web Pages"}, {"Recent Documents", "Recent Documents"},
      {"Today", "Today"},         {"Yesterday", "Yesterday"}, {"Week Ago", "Within Past Week"},
      {"Acrobat PDF", "PDF"},
  };
  std::vector<const char*> onToolbar;
  for (const Renamed& r : kRenamed) {
    // Must be noted before remove, which also takes the stream off the toolbar. The new name is
    // kept, so "Webpages" on the toolbar comes back as "Web Pages".
    if (toolbarIndexOf(r.old) != -1) onToolbar.push_back(r.now);
    CLumoraStream stream;
    if (findByName(r.old, stream)) remove(stream);
  }
  // Without this, createDefaultStreams would return at once on a configuration that has had its
  // defaults, and the streams just removed would not be made again.
  setInitStreamsCreated(false);
  createDefaultStreams();
  // Comes after the creation because addToToolbar accepts only streams it can find. If the toolbar
  // had become empty and was refilled with the default names, those are recognized and not added
  // twice.
  for (const char* name : onToolbar) addToToolbar(name);
  if (!hasHome()) setHome("All Documents");
  if (!isStartWithHome()) setStartWithHome(true);
  setUpgradeCompleted(true);
}

bool CSubstreamsModel::createDefaultStreams() {
  try {
    if (isInitStreamsCreated()) return false;
    std::string folder;
    // A separate try, so that an unreadable folder setting does not keep the streams from being
    // created.
    try {
      folder = userSetting(&IProperties::getUserStreamsPath);
    } catch (...) {
      folder.clear();
    }
    for (const DefaultStream& row : kDefaultStreams) {
      createDefaultStream(row.name, row.description, row.query, row.catalogType, row.sortField,
                          row.sortOrder);
      setFileTimeFromText(makePath(folder, row.name, "qzs"), "2002/11/01 12:00:00");
    }
    // Set only after the loop: an exception partway leaves the flag as it was, and a later call
    // goes through the rows again, with createStream refusing the names that already exist.
    setInitStreamsCreated(true);
    if (initDefaultToolbar()) saveConfig();
    return true;
  } catch (...) {
    return false;
  }
}

// Fills the toolbar only when it has no stream entry, so a user's own choice is left alone. It
// does not save, which both callers do, and it does not check that the streams exist, since on a
// first start they may still have to be created.
bool CSubstreamsModel::initDefaultToolbar() {
  if (!config_ || config_->selectSingleNode("//streams-config/toolbar/stream")) return false;
  MSXML2::IXMLDOMElementPtr toolbar = element("//streams-config/toolbar");
  if (toolbar) {
    static const char* const kNames[] = {"All Documents", "Email", "Music", "Pictures",
                                         "Recent Documents", "Today"};
    for (const char* name : kNames) {
      MSXML2::IXMLDOMElementPtr entry = config_->createElement("stream");
      entry->setAttribute("name", name);
      toolbar->appendChild(entry);
      toolbarNames_.push_back(name);
    }
  }
  return true;
}

// ---- the configuration file

void CSubstreamsModel::loadConfig() {
  config_ = newDocument();
  const std::string path = getConfigPath();
  struct stat st;
  bool fresh = ::stat(path.c_str(), &st) != 0;
  if (!fresh && (config_->load(_variant_t(path)) != VARIANT_TRUE ||
                 !config_->selectSingleNode("/streams-config"))) {
    // Kept for the user to look at; the viewer goes on as on a first start.
    const std::string aside = path + ".bad";
    if (std::rename(path.c_str(), aside.c_str()) == 0)
      logger_.write("loadConfig: " + path + " does not parse; moved aside as " + aside + "\n");
    else
      logger_.write("loadConfig: " + path + " does not parse and cannot be moved aside\n");
    // Starts from an empty document again so that nothing of the rejected file is carried into the
    // new configuration.
    config_ = newDocument();
    fresh = true;
  }
  if (fresh) {
    config_->loadXML(kNewConfig);
    toolbarNames_.clear();
    initDefaultToolbar();
    saveConfig();
    // Returns before the pruning below, which would otherwise remove default toolbar names whose
    // streams have not been created yet.
    return;
  }
  CLumoraStream stream;
  // The home and the toolbar are pruned only against a complete listing:
  // a broker that cannot be reached or a stream file that cannot be read
  // must not cost the user their configuration.
  const std::string home = getHome();
  if (listed_ && !home.empty() && !findByName(home, stream)) setHome("");
  toolbarNames_.clear();
  MSXML2::IXMLDOMNodeListPtr entries = config_->selectNodes("//streams-config/toolbar/stream");
  for (long i = 0; i < entries->get_length(); ++i) {
    const std::string name = attributeOf(entries->get_item(i), "name");
    if (!name.empty()) toolbarNames_.push_back(name);
  }
  if (!listed_) return;
  bool removed = false;
  // A copy is needed because removeFromToolbar erases from toolbarNames_ while this loop runs.
  const std::vector<std::string> names = toolbarNames_;
  for (const std::string& name : names) {
    bool known = false;
    // Checks against the names read by the constructor. Using findByName here would fetch a stream
    // for each hit and read the whole list again for each miss.
    for (const auto& [cached, description] : descriptionCache_)
      known = known || QOR::equalsIgnoringCase(cached, name);
    // The call stands left of the || on purpose: the other way round, the first removal would
    // short-circuit the later ones and leave their entries in place.
    if (!known) removed = removeFromToolbar(name) || removed;
  }
  if (removed) saveConfig();
}

void CSubstreamsModel::saveConfig() {
  if (config_) config_->save(_variant_t(getConfigPath()));
}
