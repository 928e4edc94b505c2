// The viewer's search state and the place where a search starts: the
// current stream, the query the user typed, new search or refinement, and
// the filters that narrow every search (document types, dates, catalogs,
// one contact, feeds), each a small XML document that the panes edit. A
// search writes the filters into the stream's order, records the stream in
// the history, composes the final query from the typed query and the
// filters and raises searchEvent with a copy of the stream that carries
// it.
//
// Used on the viewer's user-interface thread only; handlers run inside the
// raising operation.
#pragma once

#include "platform/xml/msxml.h"
#include "viewer/panes/availablesources.h"
#include "viewer/search/events.h"
#include "viewer/search/lumorastream.h"
#include "viewer/search/ordertemplate.h"

#include <string>
#include <vector>

class CSearchHistory;
class CSubstreamsModel;

// One configured catalog the viewer offers.
struct CatalogInfo {
  std::string type;  // "local", "net", "email", "pim", "feeds", "archive"
  std::string name;
  std::string shortDescription;
  std::string longDescription;
  bool isDefault = false;
};

class CSearchModel : public CSearchEventSource {
 public:
  // COM errors of the order template and the settings reach the creator.
  CSearchModel(CSubstreamsModel* substreams, CSearchHistory* history);
  virtual ~CSearchModel() = default;
  CSearchModel(const CSearchModel&) = delete;
  CSearchModel& operator=(const CSearchModel&) = delete;

  // ---- state and filters
  void setMode(int mode);
  void setSaved(int saved);
  int getMode() const { return mode_; }
  bool isSaved() const { return saved_ == 1; }
  bool hasStream() const { return hasStream_; }
  CLumoraStream getStream() const { return CLumoraStream(current_); }
  CSearchHistory* getHistory() const { return history_; }
  CSubstreamsModel* getSubstreams() const { return substreams_; }
  const std::vector<CatalogInfo>& getCatalogs() const { return catalogs_; }
  const std::string& getQuery() const { return userQuery_; }
  const std::string& getBaseQuery() const { return baseQuery_; }

  void setQuery(const std::string& query, bool notify);
  void setQueryQuietly(const std::string& query) { setQuery(query, false); }
  void setDocFilterEnabled(bool on) { docFilterOn_ = on; }
  bool isDocFilterEnabled() const { return docFilterOn_; }
  void setDateFilterEnabled(bool on) { dateFilterOn_ = on; }
  bool isDateFilterEnabled() const { return dateFilterOn_; }
  void setDocFilterQuery(const std::string& q) { docFilterQuery_ = q; }
  const std::string& getDocFilterQuery() const { return docFilterQuery_; }
  void setDateFilterQuery(const std::string& q) { dateFilterQuery_ = q; }
  const std::string& getDateFilterQuery() const { return dateFilterQuery_; }
  void setFeedQuery(const std::string& q) { feedQuery_ = q; }
  const std::string& getFeedQuery() const { return feedQuery_; }
  MSXML2::IXMLDOMDocument2Ptr getDocFilter() const { return docFilter_; }
  MSXML2::IXMLDOMDocument2Ptr getDateFilter() const { return dateFilter_; }
  MSXML2::IXMLDOMDocument2Ptr getCrmFilter() const { return crmFilter_; }
  MSXML2::IXMLDOMDocument2Ptr getUserCatalogs() const { return userCatalogs_; }
  void setCrmEnabled(bool on);
  bool isCrmEnabled() const { return crmOn_; }
  void resetCrmFilter();
  void setFeedsFilterEnabled(bool on);
  bool isFeedsFilterEnabled() const { return feedsOn_; }
  void clearChannelFilters();

  // By the catalog's long description, compared exactly.
  void setCatalogEnabled(const std::string& text, bool on);
  bool isCatalogEnabled(const std::string& text) const;
  void enableAllCatalogs(const MSXML2::IXMLDOMDocument2Ptr& document);
  void resetCatalogFilter();
  MSXML2::IXMLDOMDocument2Ptr createCatalogFilter();
  bool validateCatalogs();
  void reloadCatalogs();
  // The selection a run writes into its stream; `source` null: the one in
  // force (the stream's, the contact's, the feeds' or the user's).
  MSXML2::IXMLDOMDocument2Ptr getEffectiveCatalogFilter(
      const MSXML2::IXMLDOMDocument2Ptr& source = nullptr);
  bool isCatalogTypeEnabled(const MSXML2::IXMLDOMDocument2Ptr& document,
                            const std::string& type) const;

  // ---- searching
  void search() { doSearch(true); }
  void searchWith(bool addToHistory) { doSearch(addToHistory); }
  void refresh();
  void applyStream(CLumoraStream& stream, bool addToHistory = true);
  bool openStream(CLumoraStream& stream);
  bool openStreamByName(const std::string& name);
  void refreshSavedState(const std::string& name);
  void loadFilters(CLumoraStream& stream);
  bool writeFiltersToStream(CLumoraStream& stream);
  void writeCatalogsToStream(CLumoraStream& stream, const MSXML2::IXMLDOMDocument2Ptr& source);

 private:
  void doSearch(bool addToHistory);
  void runStream(int mode, int saved, CLumoraStream& stream, bool addToHistory);
  void writeCrmToStream(CLumoraStream& stream);
  void resetDocFilter();
  void resetDateFilter();
  void readCatalogs();
  void resetCatalogsElement(const MSXML2::IXMLDOMDocument2Ptr& document);
  void setCatalog(const MSXML2::IXMLDOMDocument2Ptr& document, const CatalogInfo& entry, bool on);
  void disableAllCatalogs(const MSXML2::IXMLDOMDocument2Ptr& document);
  bool setCatalogEnabledByType(const MSXML2::IXMLDOMDocument2Ptr& document,
                               const std::string& type, bool on);
  void enableDefaultCatalogs(const MSXML2::IXMLDOMDocument2Ptr& document);

  CSearchHistory* history_;
  COrderTemplate orderTemplate_;
  CSubstreamsModel* substreams_;
  CLumoraStream current_;
  CLumoraStream initial_;
  std::string userQuery_, docFilterQuery_, dateFilterQuery_, feedQuery_, streamFeedQuery_,
      baseQuery_;
  int mode_ = 0;
  int saved_ = 0;
  bool hasStream_ = false;
  bool docFilterOn_ = false, dateFilterOn_ = false, feedsOn_ = false, crmOn_ = false;
  MSXML2::IXMLDOMDocument2Ptr docFilter_, dateFilter_, userCatalogs_, streamCatalogs_,
      crmCatalogs_, feedsCatalogs_, crmFilter_, feedsFilter_;
  AvailableSources sources_;
  std::vector<CatalogInfo> catalogs_;
};

// The configured catalogs that exist in the content index, in the catalog
// type table's order, without the mail, PIM and feeds catalogs whose
// monitor service is switched off.
std::vector<CatalogInfo> readCatalogInfos(const AvailableSources& sources);
