/*
 * Builds one composed query from the typed text and the active filters, and keeps the catalog
 * selections that decide where it looks. doSearch, applyStream and refresh all end in runStream,
 * which writes the filters into the stream and then raises searchEvent. Four catalog documents
 * exist side by side; saved_, crmOn_ and feedsOn_, tested in that order, choose the one in force.
 * All of them are filled from catalogs_, so that list must be read before a selection is built.
 * Opening a stored stream needs loadFilters before applyStream, because runStream writes the
 * model's filters over the stream's own.
 */
#include "viewer/search/searchmodel.h"

#include "catalog/catalogaccessor.h"
#include "viewer/search/searchhistory.h"
#include "viewer/search/substreamsmodel.h"

namespace {

const char kOrderPath[] = "/*/request/command[@name='Search']/order[@version='2']";

// Gives back a document or throws, so callers need no null check. The selection language is set
// because older MSXML versions default to XSLPattern, while the paths in this class are written as
// XPath.
MSXML2::IXMLDOMDocument2Ptr documentOf(const std::string& text) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  if (!document) _com_issue_error(E_OUTOFMEMORY);
  document->setProperty("SelectionLanguage", "XPath");
  document->loadXML(text);
  return document;
}

// MSXML reports a missing attribute as a null variant, so only a BSTR counts as text. A missing
// element, a missing attribute and an empty one all come back as the empty string, and callers
// cannot tell them apart.
std::string attributeOf(const MSXML2::IXMLDOMElementPtr& element, const char* name) {
  if (!element) return {};
  _variant_t value = element->getAttribute(name);
  return value.vt == VT_BSTR ? std::string(_bstr_t(value).str()) : std::string();
}

// Null when the stream has no document or the document holds no version 2 order of a Search
// command. replaceInOrder accepts that null, and loadFilters then falls back to its defaults.
MSXML2::IXMLDOMElementPtr orderOf(CLumoraStream& stream) {
  MSXML2::IXMLDOMDocument2Ptr document = stream.getDocument();
  if (!document) return nullptr;
  return document->selectSingleNode(kOrderPath);
}

// Removes the order's `name` child and appends a copy of `element`.
void replaceInOrder(const MSXML2::IXMLDOMElementPtr& order, const char* name,
                    const MSXML2::IXMLDOMNodePtr& element) {
  if (!order) return;
  if (MSXML2::IXMLDOMNodePtr old = order->selectSingleNode(name)) order->removeChild(old);
  // A null element makes the call a plain removal; the writers use that to drop a filter the model
  // has no element for. The copy matters because appendChild moves a node out of its old parent,
  // which would empty the model's own filter document.
  if (element) order->appendChild(element->cloneNode(VARIANT_TRUE));
}

// Replaces the document's `child` below its root by a copy of `element`.
void replaceChild(const MSXML2::IXMLDOMDocument2Ptr& document, const char* child,
                  const MSXML2::IXMLDOMNodePtr& element) {
  MSXML2::IXMLDOMElementPtr root = document->get_documentElement();
  // Without a root the call does nothing and reports nothing, which is why the reset methods
  // create a missing root first.
  if (!root) return;
  MSXML2::IXMLDOMNodeListPtr old = root->selectNodes(child);
  for (long i = 0; i < old->get_length(); ++i) root->removeChild(old->get_item(i));
  // A deep copy, since loadFilters passes elements that still belong to the stream's order and
  // must stay there.
  root->appendChild(element->cloneNode(VARIANT_TRUE));
}

// "(" + q + ") and (" + filter + ")", or the filter alone for no query.
std::string narrowed(const std::string& q, const std::string& filter) {
  // With q "a" and filter "b" the result is "(a) and (b)"; the parentheses keep an "or" inside
  // either part from reaching into the other. A query of "*" or one equal to the filter adds no
  // restriction, so the filter stands alone.
  if (q.empty() || q == "*" || q == filter) return filter;
  return "(" + q + ") and (" + filter + ")";
}

}  // namespace

std::vector<CatalogInfo> readCatalogInfos(const AvailableSources& sources) {
  std::vector<CatalogInfo> out;
  CActiveCatalogEnumerator catalogs;
  // The enumerator signals its end by throwing, so the catch below is the normal way out of the
  // endless loop. Any other exception passes on to the caller and the partly filled list is lost.
  try {
    for (;;) {
      CCatalogAccessor accessor;
      catalogs.next(accessor);
      const std::string type = accessor.getCatalogType();
      // Only these three types depend on a service; a catalog of any other type is listed whatever
      // the sources say.
      if ((type == "email" && !sources.mailServiceEnabled) ||
          (type == "pim" && !sources.pimServiceEnabled) ||
          (type == "feeds" && !sources.feedsServiceEnabled))
        continue;
      out.push_back({type, accessor.getCatalogName(), accessor.getShortDescription(),
                     accessor.getLongDescription(), accessor.isDefault()});
    }
  } catch (const CCatalogEnumerator::CEOFException&) {
  }
  return out;
}

// The order of the steps matters. The resets work on documents that must exist already,
// readCatalogs filters by sources_, and the disableAllCatalogs calls copy their entries from
// catalogs_, so an earlier call would leave the selections empty. Only the user's selection starts
// with the default catalogs on.
CSearchModel::CSearchModel(CSubstreamsModel* substreams, CSearchHistory* history)
    : history_(history), substreams_(substreams) {
  orderTemplate_.applyDefault(initial_);
  current_ = initial_;
  docFilter_ = documentOf("<DocFilter></DocFilter>");
  resetDocFilter();
  dateFilter_ = documentOf("<DateFilter></DateFilter>");
  resetDateFilter();
  feedsFilter_ = documentOf("<FeedsFilter></FeedsFilter>");
  userCatalogs_ = documentOf("<CatalogFilter></CatalogFilter>");
  streamCatalogs_ = documentOf("<CatalogFilter></CatalogFilter>");
  crmCatalogs_ = documentOf("<CatalogFilter></CatalogFilter>");
  feedsCatalogs_ = documentOf("<CatalogFilter></CatalogFilter>");
  crmFilter_ = documentOf("<crm enable=\"no\"></crm>");
  crmOn_ = false;
  resetCrmFilter();
  getAvailableSources(sources_);
  readCatalogs();
  disableAllCatalogs(streamCatalogs_);
  disableAllCatalogs(crmCatalogs_);
  disableAllCatalogs(feedsCatalogs_);
  resetCatalogFilter();
}

// ---- state and filters

void CSearchModel::setMode(int mode) {
  if (mode == 0 || mode == 1) mode_ = mode;
}

// Besides marking the current stream, a value of 1 makes streamCatalogs_ the selection in force,
// ahead of the contact's, the feeds' and the user's. Values other than 0 and 1 are ignored.
void CSearchModel::setSaved(int saved) {
  if (saved == 0 || saved == 1) saved_ = saved;
}

void CSearchModel::setQuery(const std::string& query, bool notify) {
  userQuery_ = query;
  if (notify) queryChangedEvent(userQuery_);
}

// Switching off also drops the chosen contact, so switching on again starts with an empty one;
// switching on leaves the contact as it is.
void CSearchModel::setCrmEnabled(bool on) {
  crmOn_ = on;
  if (!on) resetCrmFilter();
}

// Leaves an empty contact element rather than none, so the filter keeps its shape when it is
// copied into an order.
void CSearchModel::resetCrmFilter() {
  MSXML2::IXMLDOMElementPtr root = crmFilter_->get_documentElement();
  if (!root) return;
  if (MSXML2::IXMLDOMNodePtr old = root->selectSingleNode("contact")) root->removeChild(old);
  root->appendChild(crmFilter_->createElement("contact"));
}

// The selection is rebuilt on each call, with the feeds catalog as its only enabled entry when on.
// If no feeds catalog is listed nothing is enabled, and getEffectiveCatalogFilter then falls back
// to the defaults.
void CSearchModel::setFeedsFilterEnabled(bool on) {
  feedsOn_ = on;
  disableAllCatalogs(feedsCatalogs_);
  if (on) setCatalogEnabledByType(feedsCatalogs_, "feeds", true);
}

void CSearchModel::clearChannelFilters() {
  crmOn_ = false;
  resetCrmFilter();
  setFeedsFilterEnabled(false);
}

void CSearchModel::resetDocFilter() {
  docFilterOn_ = false;
  docFilterQuery_.clear();
  // The root has to be there before replaceChild runs, which otherwise returns without storing the
  // empty filters element.
  if (!docFilter_->get_documentElement())
    docFilter_->appendChild(docFilter_->createElement("DocFilter"));
  replaceChild(docFilter_, "filters", docFilter_->createElement("filters"));
}

void CSearchModel::resetDateFilter() {
  dateFilterOn_ = false;
  dateFilterQuery_.clear();
  if (!dateFilter_->get_documentElement())
    dateFilter_->appendChild(dateFilter_->createElement("DateFilter"));
  replaceChild(dateFilter_, "date-range", dateFilter_->createElement("date-range"));
}

// ---- catalogs

void CSearchModel::readCatalogs() { catalogs_ = readCatalogInfos(sources_); }

void CSearchModel::resetCatalogsElement(const MSXML2::IXMLDOMDocument2Ptr& document) {
  if (!document->get_documentElement())
    document->appendChild(document->createElement("CatalogFilter"));
  MSXML2::IXMLDOMElementPtr catalogs = document->createElement("catalogs");
  catalogs->setAttribute("enable", "yes");
  replaceChild(document, "catalogs", catalogs);
}

// Entries are keyed by type, so a document holds one element per type and a second call for a type
// rewrites it. The missing parents are created on the way, and all attributes are refreshed from
// the entry, not just the enable flag.
void CSearchModel::setCatalog(const MSXML2::IXMLDOMDocument2Ptr& document, const CatalogInfo& entry,
                              bool on) {
  if (!document->get_documentElement())
    document->appendChild(document->createElement("CatalogFilter"));
  MSXML2::IXMLDOMElementPtr catalogs = document->selectSingleNode("//CatalogFilter/catalogs");
  if (!catalogs) {
    catalogs = document->createElement("catalogs");
    document->get_documentElement()->appendChild(catalogs);
  }
  // Types come from the catalog table, never from a document, so the
  // comparison is made here rather than through an XPath built of them.
  MSXML2::IXMLDOMElementPtr catalog;
  MSXML2::IXMLDOMNodeListPtr listed = catalogs->selectNodes("catalog");
  for (long i = 0; i < listed->get_length() && !catalog; ++i)
    if (attributeOf(listed->get_item(i), "type") == entry.type) catalog = listed->get_item(i);
  if (!catalog) {
    catalog = document->createElement("catalog");
    catalogs->appendChild(catalog);
  }
  catalog->setAttribute("enable", on ? "yes" : "no");
  catalog->setAttribute("type", entry.type);
  catalog->setAttribute("name", entry.name);
  catalog->setAttribute("display-name", entry.shortDescription);
  catalog->setAttribute("description", entry.longDescription);
  catalog->setAttribute("default", entry.isDefault ? "yes" : "no");
}

void CSearchModel::enableAllCatalogs(const MSXML2::IXMLDOMDocument2Ptr& document) {
  resetCatalogsElement(document);
  for (const CatalogInfo& entry : catalogs_) setCatalog(document, entry, true);
}

void CSearchModel::disableAllCatalogs(const MSXML2::IXMLDOMDocument2Ptr& document) {
  resetCatalogsElement(document);
  for (const CatalogInfo& entry : catalogs_) setCatalog(document, entry, false);
}

// Acts on the first listed catalog of the type. False means that the type is not configured here;
// getEffectiveCatalogFilter relies on this to notice selections that no longer name an existing
// catalog.
bool CSearchModel::setCatalogEnabledByType(const MSXML2::IXMLDOMDocument2Ptr& document,
                                           const std::string& type, bool on) {
  for (const CatalogInfo& entry : catalogs_) {
    if (entry.type != type) continue;
    setCatalog(document, entry, on);
    return true;
  }
  return false;
}

// Starts from everything off, so earlier choices in the document do not survive.
void CSearchModel::enableDefaultCatalogs(const MSXML2::IXMLDOMDocument2Ptr& document) {
  disableAllCatalogs(document);
  bool any = false;
  for (const CatalogInfo& entry : catalogs_) {
    if (!entry.isDefault) continue;
    setCatalog(document, entry, true);
    any = true;
  }
  // With no default configured, the first catalog takes that role. The mark is set in catalogs_
  // before the entry is written, so the element carries default "yes" as well and later calls find
  // a default. An empty list leaves the document with nothing enabled.
  if (!any && !catalogs_.empty()) {
    catalogs_.front().isDefault = true;
    setCatalog(document, catalogs_.front(), true);
  }
}

// The first element of the type decides; a type the document does not list counts as off.
bool CSearchModel::isCatalogTypeEnabled(const MSXML2::IXMLDOMDocument2Ptr& document,
                                        const std::string& type) const {
  MSXML2::IXMLDOMNodeListPtr listed = document->selectNodes("//CatalogFilter/catalogs/catalog");
  for (long i = 0; i < listed->get_length(); ++i)
    if (attributeOf(listed->get_item(i), "type") == type)
      return attributeOf(listed->get_item(i), "enable") == "yes";
  return false;
}

void CSearchModel::resetCatalogFilter() { enableDefaultCatalogs(userCatalogs_); }

MSXML2::IXMLDOMDocument2Ptr CSearchModel::createCatalogFilter() {
  MSXML2::IXMLDOMDocument2Ptr document = documentOf("<CatalogFilter></CatalogFilter>");
  disableAllCatalogs(document);
  return document;
}

// Changes the user's own selection only, and a text that matches no long description changes
// nothing. The selection in force may be another one while a saved stream, a contact or the feeds
// filter is active.
void CSearchModel::setCatalogEnabled(const std::string& text, bool on) {
  for (const CatalogInfo& entry : catalogs_) {
    if (entry.longDescription != text) continue;
    setCatalog(userCatalogs_, entry, on);
    return;
  }
}

bool CSearchModel::isCatalogEnabled(const std::string& text) const {
  for (const CatalogInfo& entry : catalogs_)
    if (entry.longDescription == text) return isCatalogTypeEnabled(userCatalogs_, entry.type);
  return false;
}

// Looks at the user's selection whichever one is in force. doSearch calls it before it touches any
// state, so a refused search leaves the stream, the queries and the modes as they were.
bool CSearchModel::validateCatalogs() {
  MSXML2::IXMLDOMNodePtr catalogs = userCatalogs_->selectSingleNode("//CatalogFilter/catalogs");
  if (catalogs && catalogs->selectSingleNode("catalog[@enable='yes']")) return true;
  queryEvalEvent(1, "At least one catalog must be selected!");
  return false;
}

MSXML2::IXMLDOMDocument2Ptr CSearchModel::getEffectiveCatalogFilter(
    const MSXML2::IXMLDOMDocument2Ptr& given) {
  MSXML2::IXMLDOMDocument2Ptr source = given;
  if (!source) {
    // The order sets the precedence: a saved stream's own catalogs win over the contact's, those
    // over the feeds', and the user's selection serves when none of the others applies.
    source = saved_ == 1 ? streamCatalogs_
             : crmOn_    ? crmCatalogs_
             : feedsOn_  ? feedsCatalogs_
                         : userCatalogs_;
  }
  // The result is built anew from catalogs_, and the source only says which types to switch on.
  // Types that are not configured here drop out, and names and descriptions are the present ones
  // rather than those stored in an old stream.
  MSXML2::IXMLDOMDocument2Ptr result = createCatalogFilter();
  bool forceDefaults = true;
  if (MSXML2::IXMLDOMNodePtr catalogs = source->selectSingleNode("//CatalogFilter/catalogs")) {
    MSXML2::IXMLDOMNodeListPtr enabled = catalogs->selectNodes("catalog[@enable='yes']");
    for (long i = 0; i < enabled->get_length(); ++i)
      if (setCatalogEnabledByType(result, attributeOf(enabled->get_item(i), "type"), true))
        forceDefaults = false;
  }
  // Reached with the flag set when the source enabled nothing, or only types not configured here;
  // the search then runs over the defaults instead of over no catalog.
  if (forceDefaults) enableDefaultCatalogs(result);
  MSXML2::IXMLDOMElementPtr catalogs = result->selectSingleNode("//CatalogFilter/catalogs");
  catalogs->setAttribute("force-enable-defaults", forceDefaults ? "yes" : "no");
  const long on = catalogs->selectNodes("catalog[@enable='yes']")->get_length();
  const long onDefault = catalogs->selectNodes("catalog[@enable='yes' and @default='yes']")->get_length();
  // "yes" means that each enabled catalog is a default one, not that every default is enabled.
  // With defaults local and net, enabling local alone gives 1 and 1, so "yes"; local with a
  // non-default pim gives 2 and 1, so "no".
  catalogs->setAttribute("using-defaults", on == onDefault ? "yes" : "no");
  return result;
}

// Rereads the list only when something relevant differs. Just catalogs_ is replaced; the selection
// documents keep their entries, and getEffectiveCatalogFilter matches them against the new list at
// the next search.
void CSearchModel::reloadCatalogs() {
  AvailableSources now;
  getAvailableSources(now);
  if (!(now == sources_)) {
    sources_ = now;
    readCatalogs();
    return;
  }
  const std::vector<CatalogInfo> configured = readCatalogInfos(sources_);
  bool changed = false, archiveConfigured = false, archiveListed = false;
  for (const CatalogInfo& c : configured) {
    archiveConfigured = archiveConfigured || c.type == "archive";
    for (const CatalogInfo& listed : catalogs_)
      if (listed.type == c.type && listed.isDefault != c.isDefault) changed = true;
  }
  for (const CatalogInfo& listed : catalogs_) archiveListed = archiveListed || listed.type == "archive";
  // A kind whose catalog was replaced by another one keeps the sources and
  // flags alike; searching the old name would find nothing.
  bool replaced = configured.size() != catalogs_.size();
  // Compares position by position, so a changed order counts as a replacement too. The size test
  // comes first and stops the loop from running past the shorter list.
  for (size_t i = 0; !replaced && i < configured.size(); ++i)
    replaced = configured[i].type != catalogs_[i].type || configured[i].name != catalogs_[i].name;
  if (changed || replaced || (archiveConfigured && !archiveListed)) readCatalogs();
}

// ---- filters and streams

bool CSearchModel::writeFiltersToStream(CLumoraStream& stream) {
  MSXML2::IXMLDOMElementPtr order = orderOf(stream);
  if (MSXML2::IXMLDOMElementPtr filters = docFilter_->selectSingleNode("//DocFilter/filters")) {
    filters->setAttribute("enable", docFilterOn_ ? "yes" : "no");
    filters->setAttribute("raw-query", docFilterQuery_);
    replaceInOrder(order, "filters", filters);
  } else {
    replaceInOrder(order, "filters", nullptr);
  }
  if (MSXML2::IXMLDOMElementPtr range = dateFilter_->selectSingleNode("//DateFilter/date-range")) {
    range->setAttribute("enable", dateFilterOn_ ? "yes" : "no");
    range->setAttribute("raw-query", dateFilterQuery_);
    replaceInOrder(order, "date-range", range);
  } else {
    replaceInOrder(order, "date-range", nullptr);
  }
  MSXML2::IXMLDOMNodePtr catalogs =
      getEffectiveCatalogFilter()->selectSingleNode("//CatalogFilter/catalogs");
  replaceInOrder(order, "catalogs", catalogs);
  const bool written = order && catalogs;
  MSXML2::IXMLDOMElementPtr root = feedsFilter_->get_documentElement();
  MSXML2::IXMLDOMElementPtr feed = root ? root->selectSingleNode("feed-query") : nullptr;
  // The element is created at the first write and reused afterwards. While the feeds filter is off
  // its text is blanked, so the order carries no feed query although feedQuery_ keeps it.
  if (!feed && root) {
    feed = feedsFilter_->createElement("feed-query");
    root->appendChild(feed);
  }
  if (feed) {
    feed->setAttribute("enable", feedsOn_ ? "yes" : "no");
    feed->put_text(feedsOn_ ? feedQuery_ : std::string());
  }
  replaceInOrder(order, "feed-query", feed);
  return written;
}

void CSearchModel::writeCrmToStream(CLumoraStream& stream) {
  MSXML2::IXMLDOMElementPtr order = orderOf(stream);
  MSXML2::IXMLDOMElementPtr crm = crmFilter_->get_documentElement();
  if (crm && crm->get_nodeName() == "crm") {
    crm->setAttribute("enable", crmOn_ ? "yes" : "no");
    replaceInOrder(order, "crm", crm);
  } else {
    replaceInOrder(order, "crm", nullptr);
  }
  // Fills the contact's selection with every catalog, which writeFiltersToStream then reads;
  // runStream therefore has to call this method first.
  if (crmOn_) enableAllCatalogs(crmCatalogs_);
}

void CSearchModel::writeCatalogsToStream(CLumoraStream& stream,
                                         const MSXML2::IXMLDOMDocument2Ptr& source) {
  replaceInOrder(orderOf(stream), "catalogs",
                 getEffectiveCatalogFilter(source)->selectSingleNode("//CatalogFilter/catalogs"));
}

void CSearchModel::loadFilters(CLumoraStream& stream) {
  MSXML2::IXMLDOMElementPtr order = orderOf(stream);
  // Both filters are reset before the order is read, so a stream without them, or without an
  // order, leaves none of the previous stream's filters behind.
  resetDocFilter();
  if (MSXML2::IXMLDOMElementPtr filters = order ? order->selectSingleNode("filters") : nullptr) {
    docFilterOn_ = attributeOf(filters, "enable") == "yes";
    docFilterQuery_ = attributeOf(filters, "raw-query");
    replaceChild(docFilter_, "filters", filters);
  }
  resetDateFilter();
  if (MSXML2::IXMLDOMElementPtr range = order ? order->selectSingleNode("date-range") : nullptr) {
    dateFilterOn_ = attributeOf(range, "enable") == "yes";
    dateFilterQuery_ = attributeOf(range, "raw-query");
    replaceChild(dateFilter_, "date-range", range);
  }
  if (MSXML2::IXMLDOMElementPtr catalogs = order ? order->selectSingleNode("catalogs") : nullptr) {
    // This attribute belongs to the catalogs element as a whole; the single entries keep their own
    // flags.
    if (attributeOf(catalogs, "enable") != "yes") catalogs->setAttribute("enable", "yes");
    replaceChild(streamCatalogs_, "catalogs", catalogs);
  } else {
    enableDefaultCatalogs(streamCatalogs_);
  }
  MSXML2::IXMLDOMNodePtr feed = order ? order->selectSingleNode("feed-query") : nullptr;
  // Kept apart from feedQuery_, the viewer's own feed query: runStream uses this one only for
  // saved streams.
  streamFeedQuery_ = feed ? feed->get_text() : std::string();
}

// ---- searching

void CSearchModel::doSearch(bool addToHistory) {
  if (!validateCatalogs()) return;
  CLumoraStream previous(current_);
  CLumoraStream fresh;
  std::string q;
  if (mode_ == 0) {
    // Mode 0 takes the typed query alone. A refinement joins it to the last query that ran: typed
    // "b" after base "a" gives "(b) and (a)". If one of the two is empty or "*", or both are
    // equal, a single one is used, so repeating a refinement does not nest it again.
    q = userQuery_;
  } else if (userQuery_.empty() || userQuery_ == "*") {
    q = baseQuery_;
  } else if (baseQuery_.empty() || baseQuery_ == "*" || baseQuery_ == userQuery_) {
    q = userQuery_;
  } else {
    q = "(" + userQuery_ + ") and (" + baseQuery_ + ")";
  }
  orderTemplate_.applyDefault(fresh);
  // Only the refinement of a saved stream keeps the name and the saved state; any other search
  // becomes an unnamed, unsaved stream.
  const bool keepsName = mode_ == 1 && saved_ == 1;
  fresh.setName(keepsName ? previous.getName() : std::string());
  fresh.setDescription("");
  fresh.setParameter("query", q);
  // A query that does not parse changes nothing, so the next refinement
  // still builds on the last search that ran.
  if (!orderTemplate_.composeQuery(fresh, q)) {
    queryEvalEvent(0, q);
    return;
  }
  baseQuery_ = q;
  if (!keepsName) saved_ = 0;
  // Stored before runStream adds the filters to fresh. A later refresh takes this stream and
  // writes the filters again from the model, in their state at that time.
  current_ = fresh;
  runStream(mode_, saved_, fresh, addToHistory);
}

// Writes into the stream it is given. The history receives that stream with its filters but
// without the narrowed query; only the copy passed to searchEvent carries the latter. The history
// entry is made before the query is composed, so it remains even when composing fails.
void CSearchModel::runStream(int mode, int saved, CLumoraStream& stream, bool addToHistory) {
  if (stream.getQueryParameter().empty()) stream.setParameter("query", "*");
  writeCrmToStream(stream);
  writeFiltersToStream(stream);
  hasStream_ = true;
  if (addToHistory && history_) history_->add(stream);
  std::string q = stream.getQueryText();
  if (docFilterOn_ && !docFilterQuery_.empty()) q = narrowed(q, docFilterQuery_);
  if (dateFilterOn_ && !dateFilterQuery_.empty()) q = narrowed(q, dateFilterQuery_);
  std::string feed;
  const MSXML2::IXMLDOMDocument2Ptr effective = saved_ == 1 ? streamCatalogs_
                                                : crmOn_    ? crmCatalogs_
                                                : feedsOn_  ? feedsCatalogs_
                                                            : userCatalogs_;
  // An unsaved search uses the viewer's feed query, provided that the feeds catalog is on and no
  // contact filter is active. A saved stream uses the feed query loaded with it.
  if (isCatalogTypeEnabled(effective, "feeds") && saved == 0 && !crmOn_ && !feedQuery_.empty())
    feed = feedQuery_;
  else if (saved == 1 && !streamFeedQuery_.empty())
    feed = streamFeedQuery_;
  if (!feed.empty()) {
    // Other content passes the first half untouched, so the feed query restricts feed items only.
    // With q "a" and feed "b" the result is "((a) and ((content-type != ...) or (b)))"; with q
    // empty or "*" the part stands alone.
    const std::string part =
        "(content-type != \"application/x-lumora-feed-item\") or (" + feed + ")";
    q = (q.empty() || q == "*") ? part : "((" + q + ") and (" + part + "))";
  }
  CLumoraStream copy(stream);
  if (!orderTemplate_.composeQuery(copy, q)) {
    queryEvalEvent(0, q);
    return;
  }
  searchEvent(mode, saved, docFilterOn_, crmOn_, copy);
}

// Runs the current stream again with the filters as they are now, without a history entry. It
// works on a copy because runStream writes into its argument, and it does nothing before the first
// run.
void CSearchModel::refresh() {
  if (!hasStream_) return;
  mode_ = 0;
  CLumoraStream copy(current_);
  runStream(0, saved_, copy, false);
}

// Channel filters go first, so the stream starts without a contact or feeds restriction from
// earlier searches. Document and date filters stay as the model holds them, which is why
// openStream loads them from the stream beforehand.
void CSearchModel::applyStream(CLumoraStream& given, bool addToHistory) {
  crmOn_ = false;
  resetCrmFilter();
  setFeedsFilterEnabled(false);
  saved_ = 0;
  mode_ = 0;
  CLumoraStream stream;
  CLumoraStream found;
  if (given.isFromWizard()) {
    saved_ = 1;
    stream = given;
    stream.setName("Stream Wizard");
    stream.setDescription("");
    orderTemplate_.newGuid(stream);
  } else if (substreams_ && substreams_->findByName(given.getName(), found)) {
    saved_ = 1;
    // The stored stream replaces the given one, but the sort field and order are taken from the
    // given one, so a choice made there is kept.
    stream = found;
    given.parseQuery();
    stream.setSortField(given.getSortField());
    stream.setSortOrder(given.getSortOrder());
  } else {
    stream = given;
    stream.setName("");
    stream.setDescription("");
    orderTemplate_.newGuid(stream);
  }
  const std::string query = stream.getQueryText();
  baseQuery_ = query;
  // Handlers of the query change run here: mode, saved state and base query are already the new
  // stream's, while current_ is still the earlier one.
  setQuery(query, true);
  current_ = stream;
  runStream(mode_, saved_, stream, addToHistory);
}

bool CSearchModel::openStream(CLumoraStream& stream) {
  loadFilters(stream);
  applyStream(stream, true);
  return true;
}

bool CSearchModel::openStreamByName(const std::string& name) {
  CLumoraStream stream;
  if (name.empty() || !substreams_ || !substreams_->findByName(name, stream)) return false;
  return openStream(stream);
}

// Runs no search; it only brings the saved flag and the name into line with the stored streams,
// for instance after one was saved or removed. An empty argument checks the current name, and a
// name that is not found makes the stream unsaved but leaves its name in place.
void CSearchModel::refreshSavedState(const std::string& given) {
  if (!hasStream_) return;
  const std::string name = given.empty() ? current_.getName() : given;
  CLumoraStream stream;
  if (!name.empty() && substreams_ && substreams_->findByName(name, stream)) {
    saved_ = 1;
    current_.setName(name);
  } else {
    saved_ = 0;
  }
  streamChangedEvent(mode_, saved_, current_);
}
