#include <iterator>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/xml/markup.h"
#include "querylang/querylang.h"

namespace {

const char* const kBooleanOperators[] = {"AND", "OR", "NOT"};
const char* const kComparisonOperators[] = {"=", "!=", "<", ">", "<=", ">="};

const char* operatorText(const char* const* table, size_t size, int op) {
  return op >= 0 && size_t(op) < size ? table[op] : "";
}

// Attribute text as the XML layer writes it.
void appendEscaped(std::string& out, const std::string& text) {
  out += MSXML2::escapeXmlAttribute(text);
}

void appendAttribute(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=\"";
  appendEscaped(out, value);
  out += '"';
}

// The start of a node's `query` element with its attributes, in the tree's
// order; closed at once ("/>") unless it is a boolean.
void appendStart(std::string& out, const CQueryNode& node) {
  out += "<query";
  switch (node.getKind()) {
    case CQueryNode::kTerm: {
      const auto& term = static_cast<const CTermNode&>(node);
      appendAttribute(out, "type", "term");
      appendAttribute(out, "term", term.term());
      appendAttribute(out, "field", term.field());
      out += "/>";
      break;
    }
    case CQueryNode::kBoolean: {
      const auto& boolean = static_cast<const CBooleanNode&>(node);
      appendAttribute(out, "type", "boolean");
      appendAttribute(out, "operator",
                      operatorText(kBooleanOperators, std::size(kBooleanOperators),
                                   boolean.getOperator()));
      out += boolean.left() || boolean.right() ? ">" : "/>";
      break;
    }
    case CQueryNode::kComparison: {
      const auto& comparison = static_cast<const CComparisonNode&>(node);
      appendAttribute(out, "type", "comparison");
      appendAttribute(out, "operator",
                      operatorText(kComparisonOperators, std::size(kComparisonOperators),
                                   comparison.getOperator()));
      appendAttribute(out, "term", comparison.value());
      appendAttribute(out, "field", comparison.field());
      out += "/>";
      break;
    }
  }
}

}  // namespace

// ------------------------------------------------------------------ records
void releaseParseRecord(ParseRecord* record) {
  // Rotating each left child up turns the tree into a list through the
  // right links, which is then freed one block at a time.
  while (record) {
    if (ParseRecord* left = record->left) {
      record->left = left->right;
      left->right = record;
      record = left;
    } else {
      ParseRecord* next = record->right;
      delete record;
      record = next;
    }
  }
}

// ------------------------------------------------------------------ nodes
// Written directly rather than through a document per node: the text is
// the same, and a large tree costs linear time instead of a document and a
// reparse per level.
std::string CQueryNode::toXml() const {
  std::string out;
  // A null node stands for the end tag of the boolean before it.
  std::vector<const CQueryNode*> pending{this};
  while (!pending.empty()) {
    const CQueryNode* node = pending.back();
    pending.pop_back();
    if (!node) {
      out += "</query>";
      continue;
    }
    appendStart(out, *node);
    if (node->getKind() == kBoolean) {
      const auto* boolean = static_cast<const CBooleanNode*>(node);
      if (!boolean->left() && !boolean->right()) continue;
      pending.push_back(nullptr);
      if (boolean->right()) pending.push_back(boolean->right());
      if (boolean->left()) pending.push_back(boolean->left());
    }
  }
  return out;
}

std::vector<std::string> CQueryNode::getTerms() const {
  std::vector<std::string> terms;
  std::unordered_set<std::string_view> seen;
  std::vector<const CQueryNode*> pending{this};
  // Left before right, so each word stands where it first occurs.
  while (!pending.empty()) {
    const CQueryNode* node = pending.back();
    pending.pop_back();
    if (node->getKind() == kTerm) {
      const auto* term = static_cast<const CTermNode*>(node);
      if (!term->hasField() && seen.insert(term->term()).second) terms.push_back(term->term());
    } else if (node->getKind() == kBoolean) {
      const auto* boolean = static_cast<const CBooleanNode*>(node);
      if (boolean->getOperator() == CBooleanNode::kNot) continue;  // never search words
      if (boolean->right()) pending.push_back(boolean->right());
      if (boolean->left()) pending.push_back(boolean->left());
    }
  }
  return terms;
}

CTermNode::CTermNode(std::string term, std::optional<std::string> field)
    : term_(std::move(term)), field_(field.value_or(std::string())), hasField_(field.has_value()) {}

CBooleanNode::CBooleanNode(int op, std::unique_ptr<CQueryNode> left,
                           std::unique_ptr<CQueryNode> right)
    : op_(op), left_(std::move(left)), right_(std::move(right)) {}

CBooleanNode::~CBooleanNode() {
  // As for records: rotate boolean left children up and free along the
  // right links, so that no destructor runs inside another.
  for (std::unique_ptr<CQueryNode>* side : {&left_, &right_}) {
    std::unique_ptr<CQueryNode> current = std::move(*side);
    while (current) {
      if (current->getKind() != kBoolean) {
        current.reset();
        break;
      }
      auto* node = static_cast<CBooleanNode*>(current.get());
      if (node->left_) {
        std::unique_ptr<CQueryNode> left = std::move(node->left_);
        if (left->getKind() == kBoolean) {
          auto* leftNode = static_cast<CBooleanNode*>(left.get());
          node->left_ = std::move(leftNode->right_);
          leftNode->right_ = std::move(current);
          current = std::move(left);
        }
        // A leaf left child is freed here.
      } else {
        // No children left: freeing it runs no further destructor.
        std::unique_ptr<CQueryNode> next = std::move(node->right_);
        current = std::move(next);
      }
    }
  }
}

CComparisonNode::CComparisonNode(int op, std::string value, std::string field)
    : op_(op), value_(std::move(value)), field_(std::move(field)) {}

std::unique_ptr<CQueryNode> createParseTree(ParseRecordPtr record) {
  if (!record) return nullptr;
  // Post-order without recursion. Each record on the work list is the root
  // of a tree of its own (a boolean's children are taken off it when it is
  // expanded), so a failure midway releases exactly what is left.
  struct Step {
    ParseRecord* record;
    bool expanded;
    bool hasLeft = false;
    bool hasRight = false;
  };
  std::vector<Step> work;
  std::vector<std::unique_ptr<CQueryNode>> built;
  try {
    work.reserve(16);
    work.push_back({record.release(), false});
    while (!work.empty()) {
      Step step = work.back();
      work.pop_back();
      ParseRecordPtr r(step.record);
      if (r->kind == ParseRecord::kBoolean && !step.expanded) {
        if (work.capacity() - work.size() < 3) work.reserve(2 * work.capacity() + 3);
        ParseRecord* left = std::exchange(r->left, nullptr);
        ParseRecord* right = std::exchange(r->right, nullptr);
        work.push_back({r.release(), true, left != nullptr, right != nullptr});
        if (right) work.push_back({right, false});
        if (left) work.push_back({left, false});
        continue;
      }
      std::unique_ptr<CQueryNode> node;
      switch (r->kind) {
        case ParseRecord::kTerm:
          node = std::make_unique<CTermNode>(std::move(r->text), std::move(r->field));
          break;
        case ParseRecord::kComparison:
          node = std::make_unique<CComparisonNode>(r->op, std::move(r->text),
                                                   r->field.value_or(std::string()));
          break;
        default: {
          std::unique_ptr<CQueryNode> right, left;
          if (step.hasRight) {
            right = std::move(built.back());
            built.pop_back();
          }
          if (step.hasLeft) {
            left = std::move(built.back());
            built.pop_back();
          }
          node = std::make_unique<CBooleanNode>(r->op, std::move(left), std::move(right));
          break;
        }
      }
      built.push_back(std::move(node));
    }
  } catch (...) {
    for (const Step& step : work) releaseParseRecord(step.record);
    throw;
  }
  return std::move(built.back());
}
