// The query bar's result document: one row of the view's query runner seen
// as a document. Properties are read from the row's columns when asked;
// the document addresses its row by number and never owns the runner,
// which must outlive it.
#pragma once

#include "query/qorquery.h"
#include "viewer/search/resultdocument.h"

class CLumoraViewDocumentADO : public CLumoraViewDocument {
 public:
  CLumoraViewDocumentADO(ILumoraQuery* query, long row);

  // The column's value, with these substitutions: "size" is the column
  // "message-size" for stored mail and otherwise the 64-bit size of the
  // file named by "url" (empty when there is no such file); a null
  // "summary" gives "url"; a null "title" gives "subject", "No Subject"
  // for an empty one and "url" for a null one. A failed read returns what
  // was read so far.
  _variant_t getProperty(const std::string& name) override;
  // The row leaves the runner's results once the file is gone.
  bool removeDeleted() override;

  long getRow() const { return row_; }
  // Re-points the document after the rows before it moved.
  void setRow(long row) { row_ = row; }

 private:
  void classifyMail(const std::string& url, const std::string& contentType);
  _variant_t column(const std::string& name);

  ILumoraQuery* query_;
  long row_;
};
