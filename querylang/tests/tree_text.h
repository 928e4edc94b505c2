// Compact text forms of query trees for tables of test cases:
//   term            report          fielded term   [title]annual report
//   comparison      size>=100       boolean        AND(a,b)  OR(a,b)  NOT(a)
#pragma once

#include <string>

#include "querylang/querylang.h"

std::string treeText(const CQueryNode* node);
std::string treeText(const ParseRecord* record);
// The tree of parseText with its ok flag, as "<tree>" or "<tree> !ok";
// "-" stands for no tree.
std::string parseTextForm(const std::string& text);
