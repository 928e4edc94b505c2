// The stream wizard's answer made into a stream, and two small helpers of
// the viewer's query side: the query text that finds a contact's documents,
// and a colour blend for the channel panes.
#pragma once

#include "viewer/search/ordertemplate.h"

#include <cstdint>
#include <string>

// Serves one wizard run: `buildStream` moves the wizard's tree into the
// private stylesheet copy, so a second build would append a second tree.
class CQueryBuilder {
 public:
  // COM errors (the order template's, the document's) reach the creator.
  CQueryBuilder();
  virtual ~CQueryBuilder() = default;

  // The wizard result ("query-builder"), handed to the wizard page.
  MSXML2::IXMLDOMDocument2Ptr getDocument() const { return document_; }
  // The value of the stylesheet's literal "Search" parameter `name`;
  // nothing when it has none.
  void setStylesheetParameter(const std::string& name, const std::string& value);
  // Writes the wizard result into the stylesheet copy and stamps the
  // stream; false when the stamp failed (the wizard command then opens
  // nothing). Errors of the reads and writes reach the caller.
  bool buildStream(CLumoraStream& stream);

 private:
  COrderTemplate orderTemplate_;
  MSXML2::IXMLDOMDocument2Ptr stylesheet_;
  MSXML2::IXMLDOMDocument2Ptr document_;
};

// A value as one quoted phrase of the query language, which has no escape:
// a double quotation mark inside it would end the phrase early, so it is
// read as a blank.
std::string queryPhrase(std::string value);

// Finds documents naming the contact: the user part of the address, the
// first and last name together, the company, or the contact's own card by
// its file-as title. A double quotation mark inside a value would end its
// phrase early, so it is read as a blank.
std::string buildContactQuery(const std::string& fileAs, const std::string& firstName,
                              const std::string& lastName, const std::string& fullName,
                              const std::string& email, const std::string& companyName,
                              bool emailOnly);

// Colours are 0x00BBGGRR. The colour at fraction t from `from` to `to`; each
// channel truncated toward zero; `to` itself from t = 1 on.
uint32_t blendColor(uint32_t from, uint32_t to, double t);
