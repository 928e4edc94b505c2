// The order template: the stylesheet that, over the broker's roster, makes a
// complete stream document (default parameters, an order of version 2 and
// the servers to ask), and the composition of a query tree into a stream.
//
// The object takes no locks; an owner that shares it between threads
// serialises the calls itself.
#pragma once

#include "broker/qorlumora.h"
#include "platform/xml/msxml.h"
#include "viewer/search/lumorastream.h"

#include <string>

// The module whose resources hold the viewer's stylesheets and pages.
inline constexpr const char kViewerModule[] = "qorView";

// Every "{" and "}" doubled: a text written into a stylesheet's literal
// element is read as an attribute value template, where a brace would
// start an expression ("{//password}").
std::string escapeBraces(const std::string& text);

class COrderTemplate {
 public:
  // Loads the stylesheet and captures its order over the current roster;
  // COM errors reach the creator.
  COrderTemplate();
  virtual ~COrderTemplate() = default;

  // A new document holding a copy of the stylesheet, free to edit.
  MSXML2::IXMLDOMDocument2Ptr getStylesheet() const;
  // Replaces the stream's document by the stylesheet's output over the
  // roster of now and gives it a new identity; false on any failure (the
  // stream may hold the new document by then).
  bool stampStream(const MSXML2::IXMLDOMDocument2Ptr& stylesheet, CLumoraStream& stream);
  // Writes the tree and hit list of `queryText` ("*" is no query) into the
  // stream's order, adding the default order when it has none. False, with
  // the stream untouched, when the text does not parse.
  bool composeQuery(CLumoraStream& stream, const std::string& queryText);
  bool applyTo(const std::string& name, const std::string& description,
               const std::string& queryText, CLumoraStream& stream);
  bool applyDefault(CLumoraStream& stream);
  void newGuid(CLumoraStream& stream);
  void newManualStreamId(CLumoraStream& stream);

 private:
  MSXML2::IXMLDOMDocument2Ptr stylesheet_;
  MSXML2::IXMLDOMDocument2Ptr defaultOrder_;
  // The broker's roster, kept between stamps (each new one cost two more
  // calls on the bus per search).
  IRosterPtr roster_;
  // The roster's text at the last stamp with the template's own stylesheet
  // and that stamp's output: most searches find the servers unchanged.
  std::string stampedRoster_, stamped_;
  bool stampDefault(CLumoraStream& stream);
};

// The roster's XML text of now, through `roster` (created when null or when
// the one held no longer answers); COM errors reach the caller.
std::string readRoster(IRosterPtr& roster);

// The stylesheet's output over the roster's XML text of now, through
// `roster` (created when null or when the one held no longer answers).
MSXML2::IXMLDOMDocument2Ptr transformRoster(const MSXML2::IXMLDOMDocument2Ptr& stylesheet,
                                            IRosterPtr& roster);
