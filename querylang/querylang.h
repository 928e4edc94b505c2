// The query language: query text to query tree.
//
// A user's query text becomes a tree of `query` elements, the form in which
// the viewer and the request broker carry a query in an order request, plus
// the list of plain search words from which the viewer builds the hit list.
//
//   CParseStatus status;
//   MSXML2::IXMLDOMDocument2Ptr tree = parseQuery(status, "tax report OR invoice");
//   if (status.ok) ... tree->get_documentElement() ...
//
// Tree elements (every one is named `query`; attributes in this order):
//   type="term"        term, field ("" when none was named)
//   type="boolean"     operator "AND" | "OR" (two children, left first)
//                                | "NOT" (one child)
//   type="comparison"  operator "=" "!=" "<" ">" "<=" ">=", term (the value),
//                      field (the name)
// The root carries raw-query (the text as given) after its other attributes.
//
// Text is UTF-8. Outside double-quoted phrases, letters, digits and marks
// beyond ASCII are word characters like their ASCII cousins; other
// characters beyond ASCII (spaces, punctuation, symbols) and bytes that are
// not UTF-8 are skipped like ASCII punctuation.
//
// Limits: the parser stack holds at most 10000 entries (a run of about that
// many adjacent words overflows it), a tree holds at most kMaxQueryNodes
// nodes and nests at most MSXML2::kMaxElementDepth levels. Each stops the
// parse as a syntax error does: ok false, with the last query completed
// before it as the result. The standard error stream gets one line
// "YACC Error: <what>": "syntax error", "yacc stack overflow", "query too
// long" or "query nests too deeply".
//
// Threads: every parse keeps its state to itself, so any number of threads
// may parse at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/xml/msxml.h"

constexpr int kMaxQueryNodes = 10000;

// ------------------------------------------------------------------ status
struct CParseStatus {
  // True when the whole text parsed, or for the texts "" and "*".
  bool ok = false;
  // The plain search words, each once, in the order they first occur; words
  // under NOT, words of a named field and comparisons are left out. Absent
  // until a tree exists.
  std::optional<std::vector<std::string>> terms;
};

// ------------------------------------------------------------------ records
// What the grammar's actions build: plain records, each a block of its own
// that owns its children and texts.
struct ParseRecord {
  enum Kind { kTerm = 0, kBoolean = 1, kComparison = 2 };
  int kind = kTerm;
  // Boolean: 0 AND, 1 OR, 2 NOT. Comparison: 0 "=", 1 "!=", 2 "<", 3 ">",
  // 4 "<=", 5 ">=".
  int op = 0;
  // Term: the word or phrase. Comparison: the value.
  std::string text;
  // Term: the field named with CONTAINS or IN, absent when none.
  // Comparison: the name left of the operator.
  std::optional<std::string> field;
  // Boolean only; right is null for NOT.
  ParseRecord* left = nullptr;
  ParseRecord* right = nullptr;
  // Levels of the subtree, this record included.
  int depth = 1;
};

// Releases a record with its whole subtree (without recursion, so a deep
// tree cannot exhaust the stack).
void releaseParseRecord(ParseRecord* record);
struct ParseRecordRelease {
  void operator()(ParseRecord* record) const { releaseParseRecord(record); }
};
using ParseRecordPtr = std::unique_ptr<ParseRecord, ParseRecordRelease>;

// Scans and parses the text. Returns the query last completed (the whole
// query after a complete parse; after a failure the last query completed
// before it), or null when none was. ok is false when a syntax error, a
// parser stack overflow or too deep nesting stopped the parse.
ParseRecordPtr parseText(const std::string& text, bool& ok);

// ------------------------------------------------------------------ nodes
class CQueryNode {
 public:
  enum Kind { kTerm = 0, kBoolean = 1, kComparison = 2 };
  CQueryNode() = default;
  CQueryNode(const CQueryNode&) = delete;
  CQueryNode& operator=(const CQueryNode&) = delete;
  virtual ~CQueryNode() = default;
  virtual int getKind() const = 0;
  // The node's element with its subtree, as XML text.
  virtual std::string toXml() const;
  // The node's plain search words (see CParseStatus::terms).
  virtual std::vector<std::string> getTerms() const;
};

class CTermNode : public CQueryNode {
 public:
  CTermNode(std::string term, std::optional<std::string> field);
  int getKind() const override { return kTerm; }
  const std::string& term() const { return term_; }
  // Empty when no field was named.
  const std::string& field() const { return field_; }
  bool hasField() const { return hasField_; }

 private:
  std::string term_;
  std::string field_;
  bool hasField_;
};

class CBooleanNode : public CQueryNode {
 public:
  enum Operator { kAnd = 0, kOr = 1, kNot = 2 };
  // right is null for NOT.
  CBooleanNode(int op, std::unique_ptr<CQueryNode> left, std::unique_ptr<CQueryNode> right);
  // Tears the subtree down without recursion.
  ~CBooleanNode() override;
  int getKind() const override { return kBoolean; }
  int getOperator() const { return op_; }
  const CQueryNode* left() const { return left_.get(); }
  const CQueryNode* right() const { return right_.get(); }

 private:
  int op_;
  std::unique_ptr<CQueryNode> left_;
  std::unique_ptr<CQueryNode> right_;
};

class CComparisonNode : public CQueryNode {
 public:
  CComparisonNode(int op, std::string value, std::string field);
  int getKind() const override { return kComparison; }
  int getOperator() const { return op_; }
  const std::string& value() const { return value_; }
  const std::string& field() const { return field_; }

 private:
  int op_;
  std::string value_;
  std::string field_;
};

// Turns a record tree into nodes, releasing each record as it is
// converted. A null record gives a null node.
std::unique_ptr<CQueryNode> createParseTree(ParseRecordPtr record);

// ------------------------------------------------------------------ entry points
// A new free-threaded document holding the query tree of the text, or an
// empty document (no root element): "" gives an empty document with ok
// true; a text that yields no query an empty document with ok false. After
// a failed parse the tree of the last query completed is returned with ok
// false; callers decide by ok. status.terms is set whenever a tree is
// returned. Failures of the XML layer are thrown as _com_error.
MSXML2::IXMLDOMDocument2Ptr parseQuery(CParseStatus& status, const std::string& text);

// A new document <hit-list> with one <term> per word of status.terms, in
// order; an empty hit-list when the list is absent.
MSXML2::IXMLDOMDocument2Ptr buildHitList(const CParseStatus& status);
