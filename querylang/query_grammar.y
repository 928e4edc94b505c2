/* The grammar of query text, generated into a pure (reentrant) parser:
 * all of a parse's state lives in yyparse's frame and in the ParseContext
 * it is given, so parses on several threads never meet. */
%pure-parser
%parse-param { ParseContext* ctx }
%lex-param { ParseContext* ctx }

%{
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/xml/msxml.h"
#include "querylang/query_scanner.h"
#include "querylang/querylang.h"

// A piece of the text being parsed (a semantic value, so not in the
// anonymous namespace).
namespace querylang::detail {
struct Slice {
  const char* text;
  size_t length;
};
}  // namespace querylang::detail
using querylang::detail::Slice;

namespace {

// What one parse owns: its scanner and every record made, so that whatever
// a failed parse leaves on the stack is released with it. Words on the
// stack are slices of the text; records copy them.
struct ParseContext {
  explicit ParseContext(std::string_view text) : scanner(text) {}
  ParseContext(const ParseContext&) = delete;
  ParseContext& operator=(const ParseContext&) = delete;
  ~ParseContext() {
    for (ParseRecord* r : records) delete r;
  }

  static Slice word(Slice token) {
    // A phrase loses its quotes.
    if (token.length >= 2 && token.text[0] == '"') {
      ++token.text;
      token.length -= 2;
    }
    return token;
  }

  // Null when the query would grow beyond kMaxQueryNodes.
  ParseRecord* record(int kind) {
    if (records.size() >= size_t(kMaxQueryNodes)) {
      std::fprintf(stderr, "YACC Error: %s\n", "query too long");
      return nullptr;
    }
    auto r = std::make_unique<ParseRecord>();
    records.push_back(r.get());
    r->kind = kind;
    return r.release();
  }

  ParseRecord* term(Slice text, const Slice* field) {
    ParseRecord* r = record(ParseRecord::kTerm);
    if (!r) return nullptr;
    r->text.assign(text.text, text.length);
    if (field) r->field.emplace(field->text, field->length);
    return r;
  }

  ParseRecord* comparison(int op, Slice field, Slice value) {
    ParseRecord* r = record(ParseRecord::kComparison);
    if (!r) return nullptr;
    r->op = op;
    r->text.assign(value.text, value.length);
    r->field.emplace(field.text, field.length);
    return r;
  }

  // Null when the tree would nest deeper than a document may, or grow too
  // large.
  ParseRecord* boolean(int op, ParseRecord* left, ParseRecord* right) {
    int depth = 1 + std::max(left->depth, right ? right->depth : 0);
    if (depth > MSXML2::kMaxElementDepth) {
      std::fprintf(stderr, "YACC Error: %s\n", "query nests too deeply");
      return nullptr;
    }
    ParseRecord* r = record(ParseRecord::kBoolean);
    if (!r) return nullptr;
    r->op = op;
    r->left = left;
    r->right = right;
    r->depth = depth;
    return r;
  }

  ParseRecord* mark(ParseRecord* r) {
    result = r;
    return r;
  }

  // Hands the result's tree to the caller and releases every other record.
  ParseRecordPtr takeResult(bool complete) {
    // No action drops a record, so a complete parse's tree holds them all.
    if (complete) {
      records.clear();
      return ParseRecordPtr(result);
    }
    std::unordered_set<const ParseRecord*> keep;
    std::vector<const ParseRecord*> pending;
    if (result) pending.push_back(result);
    while (!pending.empty()) {
      const ParseRecord* r = pending.back();
      pending.pop_back();
      keep.insert(r);
      if (r->left) pending.push_back(r->left);
      if (r->right) pending.push_back(r->right);
    }
    for (ParseRecord* r : records)
      if (!keep.count(r)) delete r;  // one block: deleting a record leaves its children be
    records.clear();
    return ParseRecordPtr(result);
  }

  querylang::QueryScanner scanner;
  std::vector<ParseRecord*> records;
  ParseRecord* result = nullptr;
};

}  // namespace
%}

%union {
  ParseRecord* record;
  Slice word;
}

%{
static int qlyylex(YYSTYPE* yylval, ParseContext* ctx);
static void qlyyerror(ParseContext* ctx, const char* message);
%}

%token T_AND T_OR T_NOT T_EQ T_NE T_LE T_GE T_LT T_GT T_LPAREN T_RPAREN T_CONTAINS T_IN
%token <word> T_WORD

%left T_OR
%left T_AND
%left T_NOT

%type <record> query boolean run item comparison
%type <word> word

%start query

%%

query
  : run                             { $$ = ctx->mark($1); }
  | boolean                         { $$ = ctx->mark($1); }
  | T_LPAREN query T_RPAREN         { $$ = ctx->mark($2); }
  ;

boolean
  : query T_OR query                { if (!($$ = ctx->boolean(1, $1, $3))) YYABORT; }
  | query T_AND query               { if (!($$ = ctx->boolean(0, $1, $3))) YYABORT; }
  | T_NOT query                     { if (!($$ = ctx->boolean(2, $2, nullptr))) YYABORT;
                                      ctx->mark($$); }
  ;

run
  : item                            { $$ = $1; }
  | item run                        { if (!($$ = ctx->boolean(0, $1, $2))) YYABORT; }
  ;

item
  : word                            { if (!($$ = ctx->term($1, nullptr))) YYABORT; }
  | word T_CONTAINS word            { if (!($$ = ctx->term($3, &$1))) YYABORT; }
  | word T_IN word                  { if (!($$ = ctx->term($1, &$3))) YYABORT; }
  | comparison                      { $$ = $1; }
  ;

comparison
  : word T_NE word                  { if (!($$ = ctx->comparison(1, $1, $3))) YYABORT; }
  | word T_LT word                  { if (!($$ = ctx->comparison(2, $1, $3))) YYABORT; }
  | word T_GT word                  { if (!($$ = ctx->comparison(3, $1, $3))) YYABORT; }
  | word T_LE word                  { if (!($$ = ctx->comparison(4, $1, $3))) YYABORT; }
  | word T_GE word                  { if (!($$ = ctx->comparison(5, $1, $3))) YYABORT; }
  | word T_EQ word                  { if (!($$ = ctx->comparison(0, $1, $3))) YYABORT; }
  ;

word
  : T_WORD                          { $$ = ParseContext::word($1); }
  ;

%%

static int qlyylex(YYSTYPE* yylval, ParseContext* ctx) {
  using querylang::Token;
  Token token = ctx->scanner.nextToken();
  switch (token) {
    case Token::End: return 0;
    case Token::And: return T_AND;
    case Token::Or: return T_OR;
    case Token::Not: return T_NOT;
    case Token::Eq: return T_EQ;
    case Token::Ne: return T_NE;
    case Token::Le: return T_LE;
    case Token::Ge: return T_GE;
    case Token::Lt: return T_LT;
    case Token::Gt: return T_GT;
    case Token::LParen: return T_LPAREN;
    case Token::RParen: return T_RPAREN;
    case Token::Contains: return T_CONTAINS;
    case Token::In: return T_IN;
    case Token::Word: break;
  }
  std::string_view text = ctx->scanner.matchedText();
  yylval->word.text = text.data();
  yylval->word.length = text.size();
  return T_WORD;
}

// "syntax error" and "yacc stack overflow" come from the parser itself.
static void qlyyerror(ParseContext*, const char* message) {
  std::fprintf(stderr, "YACC Error: %s\n", message);
}

ParseRecordPtr parseText(const std::string& text, bool& ok) {
  ParseContext ctx(text);
  ok = qlyyparse(&ctx) == 0;
  return ctx.takeResult(ok);
}
