// The document record: the XML that describes one document of the system,
//
//   <document><properties>
//     <property name="key" value="..."/> ...
//   </properties></document>
//
// a flat list of named text properties, each name at most once, in the order
// in which they were first set. Text loaded from elsewhere may carry other
// nodes; they are kept and ignored. Names with a fixed meaning: "key" (the
// store key), "id" (a GUID text naming the thumbnail and page files),
// "local-id" (the store's number), "catalog-type", "title", "subject".
//
// `CLumoraDocument` owns one record as a DOM document. Copies share the DOM
// (a change through one is seen by the other) and copy the title cache. The
// record takes no lock; its owner serialises changes.
//
// Property names may hold any text, quotes included: a name is always
// matched as a whole, never read as part of a path expression. A name that
// is not well-formed UTF-8 or holds a control character cannot be matched
// and is refused (the document exception, code E_INVALIDARG).
#pragma once

#include "platform/win/types.h"
#include "platform/xml/msxml.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CLumoraDocument {
 public:
  // An empty record whose "key" is `key`.
  explicit CLumoraDocument(const std::string& key);
  // The record of `key` with `properties` then set in order: the record
  // that setProperty for each would give, built with one parse.
  CLumoraDocument(const std::string& key,
                  const std::vector<std::pair<std::string, std::string>>& properties);
  // The record of `xml` (see setXML).
  explicit CLumoraDocument(const _bstr_t& xml);
  CLumoraDocument(const CLumoraDocument&) = default;
  CLumoraDocument& operator=(const CLumoraDocument&) = default;
  virtual ~CLumoraDocument() = default;

  // A new DOM holding the empty record. _com_error(E_POINTER) when no DOM
  // can be made.
  void reset();
  // Replaces the whole record. Text that does not parse leaves a DOM
  // without any root: reads then give empty texts and writes fail.
  // CLumoraDocumentException "Cannot set document XML" on a DOM failure.
  void setXML(const _bstr_t& xml);
  // CLumoraDocumentException "Cannot get document XML" on a DOM failure.
  _bstr_t getXML() const;

  // Adds `name` from each "attribute" element (children "name" and "value")
  // of an order response item, in document order; stops at the first node
  // that is not an element. CLumoraDocumentException "Cannot create
  // Document from Order XML" when an attribute lacks a child; the earlier
  // attributes stay set.
  virtual void createFromOrderXML(const _bstr_t& xml);
  // Sets the property, creating it at the end when missing.
  // CLumoraDocumentException "Cannot set document property" on failure.
  virtual void setProperty(const std::string& name, const std::string& value);
  // readPropertyValue with every failure read as an empty text.
  virtual std::string getProperty(const std::string& name) const;
  // The property's value; empty when there is no such property.
  // CLumoraDocumentException "Cannot get document property" on failure
  // (a property without a "value" attribute included).
  virtual std::string readPropertyValue(const std::string& name) const;
  // The free functions below applied to this record's "id" (and
  // "catalog-type").
  virtual std::string getThumbnailPath() const;
  virtual std::string getPagePath() const;

  std::string getKey() const { return getProperty("key"); }
  std::string getId() const { return getProperty("id"); }
  void setId(const std::string& id) { setProperty("id", id); }

  // The value remembered at the first call for the name, owned by the
  // record and never refreshed. For "title" an empty value is replaced by
  // "subject", then by "No Title". Never throws; a failed read gives what
  // was read so far.
  const char* getCachedProperty(const std::string& name);

  // Helpers over the whole record; every path is an XPath expression.
  // The first match as an element; null when none, not an element, or on
  // any error.
  MSXML2::IXMLDOMElementPtr getElement(const std::string& path) const;
  // Appends a deep copy of `element` to the first match; nothing when there
  // is none or the element is null. Errors are swallowed.
  void appendElement(const std::string& path, const MSXML2::IXMLDOMElementPtr& element);
  // Removes the first match; nothing when there is none. Errors are
  // swallowed.
  void removeElement(const std::string& path);

 private:
  MSXML2::IXMLDOMElementPtr findPropertyElement(const std::string& name) const;
  MSXML2::IXMLDOMNodePtr findProperties() const;

  MSXML2::IXMLDOMDocument2Ptr dom_;
  // std::map nodes never move, so the pointers handed out stay valid.
  std::map<std::string, std::string> cache_;
};

// The XPath 1.0 string literal of `text`: quoted with whichever quote it
// lacks, as concat() of such literals when it has both. Nothing for text
// that is not well-formed UTF-8 or that holds a character XML cannot carry.
std::optional<std::string> xpathStringLiteral(const std::string& text);

// ---- the files named after a record's id
// The installation's application-data folder. Settings plug in a resolver
// (`setApplicationDataPathResolver`); without one, or when it yields
// nothing, it is the machine's application-data folder of the product
// (created when missing). A _com_error of the resolver passes to the caller.
using ApplicationDataPathResolver = std::function<std::optional<std::string>()>;
void setApplicationDataPathResolver(ApplicationDataPathResolver resolver);
std::string getApplicationDataPath();

// <application data>/thumbnails/<catalog type>/<last 3 characters of id>/
// <id less those>.jpg
// std::out_of_range for an id of fewer than three characters;
// std::invalid_argument when the id or catalog type would name another
// folder (a "/", a NUL, or a part that is "." or "..").
std::string getThumbnailPath(const std::string& id, const std::string& catalogType);
// The saved page of a web document, where the thumbnail maker writes it:
// <application data>/favorites/<last 3 characters of id>/<id less those>.html
// Failures as getThumbnailPath.
std::string getPagePath(const std::string& id);
