// The content-index chef: answers an order from the local content-index
// catalogs. `Cook` writes "In Progress" and hands the order to a worker
// thread ("CIWorker", kept for later orders: keptthreads.h) that turns the request into the content index's SQL
// with "CIREQUEST.XSL", runs it through ADO ("provider=msidxs"), writes the
// rows into a rows document and the chef's response with "CIRESPONSE.XSL",
// and finishes the chef: "complete", "canceled" (aborted) or "com error"
// with the HRESULT and its message. Whatever fails inside the worker ends
// in "com error", so a chef never stays "In Progress".
#pragma once

#include "broker/qorLumora/kitchen.h"
#include "platform/db/ado.h"

#include <chrono>

class CCIChef : public qorlumora::CChefBase<CCIChef> {
 public:
  BEGIN_COM_MAP(CCIChef)
  COM_INTERFACE_ENTRY(IChef)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();
  HRESULT Cook(IOrder* order, VARIANT_BOOL async) override;

 protected:
  void finishOrder(bool canceled) override;
  // Hands the cook to a worker thread; false when none can take it.
  virtual bool startWorker();

 private:
  // Runs on the worker's thread.
  void cook();
  void finishWithError(HRESULT hr, const std::string& message);

  MSXML2::IXMLDOMDocument2Ptr response_;
  // When Cook started the worker (the benchmark's stage record).
  std::chrono::steady_clock::time_point cookCalled_;
};

namespace qorlumora {
// Offers the content-index chef to the kitchens ("ci" servers).
void registerContentIndexChef();
// "2003-01-15T13:45:30.000000000" of a date (no time-zone change); empty
// when the date cannot be split.
std::string dateText(DATE date);
// The rows one content-index order holds at most, whatever "max-rows"
// asks: a row costs some 8 KB in the rows and response documents (ten
// orders of 20,000 rows took the broker to 1.6 GB), so one order stays near
// 20 MB and forty at once well under a gigabyte. Ten pages of the default
// 250.
constexpr long kMaxOrderRows = 2500;
// The row limit of an order whose settings ask for `maxRows`: that many
// when it is between 1 and kMaxOrderRows, else kMaxOrderRows (0, "all",
// too).
long orderRowLimit(long maxRows);
// The rows of `recordset` (at most `limit`, 0 = all) as "<xml><data><row
// COLUMN='value' .../></data></xml>" in `rows`.
// Adds to the response stylesheet one template per column name of its
// field map with the name's match written in: what the sheet's general
// template looks up in the map for every column, at a third of the cost.
// The first entry of a name gives the match and any marked entry of it the
// e-mail restoring, as in the general template; a name that a pattern
// cannot hold as it is stays with the general template.
void addColumnTemplates(const MSXML2::IXMLDOMDocument2Ptr& stylesheet);
// `stages`, when given, times reading the records and writing them apart.
void recordsetToXml(const ADODB::_RecordsetPtr& recordset, const MSXML2::IXMLDOMDocument2Ptr& rows,
                    long limit, CStageRecord* stages = nullptr);
}  // namespace qorlumora
