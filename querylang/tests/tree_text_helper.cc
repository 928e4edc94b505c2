/*
 * Renders query trees and parse records in one shared notation, recursing through the operands, so
 * that the same expected strings serve for both.
 */
#include "tree_text.h"

namespace {

// Both tables are indexed by the operator number of a node or record, so their order must follow
// that numbering.
const char* const kBoolean[] = {"AND", "OR", "NOT"};
const char* const kComparison[] = {"=", "!=", "<", ">", "<=", ">="};

}  // namespace

std::string treeText(const CQueryNode* node) {
  if (!node) return "-";
  switch (node->getKind()) {
    case CQueryNode::kTerm: {
      auto* t = static_cast<const CTermNode*>(node);
      return t->hasField() ? "[" + t->field() + "]" + t->term() : t->term();
    }
    case CQueryNode::kComparison: {
      auto* c = static_cast<const CComparisonNode*>(node);
      return c->field() + kComparison[c->getOperator()] + c->value();
    }
    default: {
      auto* b = static_cast<const CBooleanNode*>(node);
      // The left operand is printed even when null, as "-", so a missing one shows; a null right
      // operand, as under NOT, is left out.
      std::string s = std::string(kBoolean[b->getOperator()]) + "(" + treeText(b->left());
      if (b->right()) s += "," + treeText(b->right());
      return s + ")";
    }
  }
}

std::string treeText(const ParseRecord* r) {
  if (!r) return "-";
  switch (r->kind) {
    case ParseRecord::kTerm:
      return r->field ? "[" + *r->field + "]" + r->text : r->text;
    case ParseRecord::kComparison:
      // A comparison without a field shows as "?>=100", so the gap is visible in a failed test.
      return r->field.value_or("?") + kComparison[r->op] + r->text;
    default: {
      std::string s = std::string(kBoolean[r->op]) + "(" + treeText(r->left);
      if (r->right) s += "," + treeText(r->right);
      return s + ")";
    }
  }
}

std::string parseTextForm(const std::string& text) {
  bool ok = false;
  ParseRecordPtr record = parseText(text, ok);
  return treeText(record.get()) + (ok ? "" : " !ok");
}
