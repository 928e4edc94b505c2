// A stream: the system's unit of a search that can be run, remembered and
// saved. One XML document holds the stream's identity (attributes of
// "/*/id": guid, name, description, manual-stream, manual-stream-id) and
// the order request of a "Search" command ("/*/request"); a saved stream
// (".qzs") is that document's text. CLumoraStream wraps one document and
// gives typed access to it.
//
// Errors: DOM errors reach the caller as _com_error, except where a
// CLumoraStreamException is named below. Reading or writing an identity
// attribute or a parameter whose element is missing throws
// _com_error(E_POINTER); reading an attribute that the element lacks throws
// the type-mismatch error of the text conversion. CLumoraStreamException
// is the run time's (runtime/exceptions.h).
#pragma once

#include "platform/xml/msxml.h"
#include "runtime/exceptions.h"

#include <string>
#include <string_view>


class CLumoraStream {
 public:
  // A new stream from the empty template with a new identifier.
  CLumoraStream();
  // A stream over the given text (its identifier included).
  explicit CLumoraStream(const std::string& xml);
  // A stream over a copy of other's text; the documents are independent.
  CLumoraStream(const CLumoraStream& other);
  // Shares other's document (a change through either is seen by both).
  CLumoraStream& operator=(const CLumoraStream& other);
  virtual ~CLumoraStream();

  // A fresh document holding the empty template; the parse results and
  // fromWizard cleared.
  void reset();
  // A new identifier in "/*/id/@guid".
  void renewGuid();

  // The document (null when it could not be made).
  MSXML2::IXMLDOMDocument2Ptr getDocument() const { return m_document; }

  // CLumoraStreamException "Cannot get stream XML" / "Cannot set stream XML"
  // with the DOM's HRESULT. setXML does not check that the text parsed.
  std::string getXML() const;
  void setXML(const std::string& xml);
  MSXML2::IXMLDOMNodePtr getRequest() const;
  // The text of a new document whose root is a copy of "/*/request".
  std::string getRequestXML() const;
  // The first element the XPath selects, or null; CLumoraStreamException
  // on failure (E_POINTER without a document).
  MSXML2::IXMLDOMNodePtr getXPath(const std::string& xpath) const;
  // Appends a copy of `node` to the first element the XPath selects;
  // nothing when it selects nothing.
  void setXPath(const std::string& xpath, const MSXML2::IXMLDOMNodePtr& node);

  std::string getIdAttribute(const std::string& name) const;
  void setIdAttribute(const std::string& name, const std::string& value);
  std::string getGuid() const { return getIdAttribute("guid"); }
  void setGuid(const std::string& value) { setIdAttribute("guid", value); }
  std::string getName() const { return getIdAttribute("name"); }
  void setName(const std::string& value) { setIdAttribute("name", value); }
  std::string getDescription() const { return getIdAttribute("description"); }
  void setDescription(const std::string& value) { setIdAttribute("description", value); }
  void setManualStream(bool flag) { setIdAttribute("manual-stream", flag ? "true" : "false"); }
  std::string getManualStreamId() const { return getIdAttribute("manual-stream-id"); }
  void setManualStreamId(const std::string& value) { setIdAttribute("manual-stream-id", value); }
  // manual-stream-id not empty and manual-stream exactly "true".
  bool isManualStream() const;

  // The value of a parameter of the "Search" command; setParameter changes
  // an existing parameter only.
  std::string getParameter(const std::string& name) const;
  void setParameter(const std::string& name, const std::string& value);
  std::string getQueryParameter() const { return getParameter("query"); }

  // What the stream lists show of a stream.
  struct Summary {
    std::string name, description, queryText;
  };
  // The name, description and query text that getName, getDescription and
  // getQueryText of a stream over `xml` would give, read without making its
  // document. False where only the document can tell: a text that does not
  // load as it stands, or one on which a getter would throw; the caller then
  // makes the stream.
  static bool summarize(std::string_view xml, Summary& out);

  void parseQuery();
  bool hasOriginQuery();
  std::string getUserQuery();
  std::string getWizardQuery();
  std::string getQueryText();
  const std::string& getSortField() const { return m_sortField; }
  const std::string& getSortOrder() const { return m_sortOrder; }
  // Empty text: nothing changes.
  void setSortField(const std::string& field);
  void setSortOrder(const std::string& order);
  void setFromWizard(bool flag) { m_fromWizard = flag; }
  bool isFromWizard() const { return m_fromWizard; }

 private:
  MSXML2::IXMLDOMElementPtr element(const std::string& xpath) const;
  std::string attribute(const std::string& xpath, const std::string& name) const;

  MSXML2::IXMLDOMDocument2Ptr m_document;
  bool m_hasOriginQuery = false;
  std::string m_userQuery, m_wizardQuery, m_queryText;
  std::string m_sortOrder, m_sortField;
  bool m_fromWizard = false;
};
