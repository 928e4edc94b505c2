// The broker's server roster, loaded once while the view runs: the view
// sizes its search status bar by the number of servers a search can reach.
// Created, used and released on the view thread.
#pragma once

#include "platform/xml/msxml.h"

class CRosterDocument {
 public:
  // The instance, created and loaded on the first call.
  static CRosterDocument* get();
  // Deletes the instance; a later `get` loads the roster anew.
  static void release();

  // The "server" elements at any depth below the root; 0 without a roster.
  int countServers() const;

 private:
  CRosterDocument();
  ~CRosterDocument() = default;

  MSXML2::IXMLDOMDocument2Ptr document_;
};
