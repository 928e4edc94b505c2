/*
 * Turns the text of a query into statement trees in two passes, without checking that the catalogs
 * or columns it names exist or that values fit them. The scanner first cuts the whole text into
 * tokens; the parser then walks them with one forward cursor and builds structs that own their
 * strings. Conditions are read by methods that call each other from the weakest operator down to a
 * single test, and start again from the top inside a parenthesis. The first error throws, so a
 * caller gets the statements of the whole text or none.
 */
#include "platform/db/msidxs_sql.h"

#include "platform/db/ado.h"
#include "platform/db/jet_sql.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace lumora::db::msidxs {

namespace {

// Each "(" and NOT nests one level of the parser, and later of the
// compiler's walks over the tree: a bound keeps a crafted text from
// exhausting the stack.
constexpr int kMaxNesting = 256;

[[noreturn]] void fail(const std::string& message) {
  throw _com_error(ADODB::DB_E_ERRORSINCOMMAND, message, kSource);
}

// Single quotes give Text, a value, and double quotes give Quoted, a name. The offset counts
// characters from 0; messages add 1 to it.
struct Token {
  enum Kind { End, Word, Text, Quoted, Number, Punct };
  Kind kind = End;
  std::string text;  // Text and Quoted: the value without quotes
  size_t offset = 0;
};

// The cast matters: the ctype functions are undefined for a negative char, which a byte above 127
// can be.
bool isWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '#';
}

// The result ends with one End token, even for an empty text; Parser::peek relies on it.
std::vector<Token> scan(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  // Reads as NUL past the end, so the look-ahead of one or two characters below needs no bounds
  // checks of its own.
  auto at = [&](size_t k) { return k < s.size() ? s[k] : '\0'; };
  while (true) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    Token t;
    t.offset = i;
    if (i >= s.size()) {
      out.push_back(t);
      return out;
    }
    const char c = s[i];
    if (c == '\'' || c == '"') {
      t.kind = c == '\'' ? Token::Text : Token::Quoted;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == c) {
          // A doubled quote stands for one and does not close the token: 'it''s' gives the value
          // it's.
          if (at(i + 1) == c) {
            t.text += c;
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        t.text += s[i++];
      }
      if (!closed)
        fail("The query has a " + std::string(c == '\'' ? "quoted text" : "quoted name") +
             " that is not closed (it starts at character " + std::to_string(t.offset + 1) + ").");
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && std::isdigit(static_cast<unsigned char>(at(i + 1))))) {
      t.kind = Token::Number;
      if (c == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X')) {
        i += 2;
        while (std::isxdigit(static_cast<unsigned char>(at(i)))) ++i;
      } else {
        while (std::isdigit(static_cast<unsigned char>(at(i)))) ++i;
        // A point followed by another point is left alone, so that 5..SCOPE scans as 5, then "..",
        // then SCOPE.
        if (at(i) == '.' && at(i + 1) != '.') {
          ++i;
          while (std::isdigit(static_cast<unsigned char>(at(i)))) ++i;
        }
        // The e is taken only when a digit, or a sign and a digit, follows. In "1e+5" the step of
        // 2 skips "e+"; in "1e" the e stays behind and the check below refuses the number.
        if ((at(i) == 'e' || at(i) == 'E') &&
            (std::isdigit(static_cast<unsigned char>(at(i + 1))) ||
             ((at(i + 1) == '+' || at(i + 1) == '-') && std::isdigit(static_cast<unsigned char>(at(i + 2)))))) {
          i += 2;
          while (std::isdigit(static_cast<unsigned char>(at(i)))) ++i;
        }
      }
      t.text = std::string(s.substr(t.offset, i - t.offset));
      // Without this check "12abc" would silently become the number 12 and the word abc.
      if (isWordChar(at(i))) fail("The number at character " + std::to_string(t.offset + 1) + " is malformed.");
    } else if (isWordStart(c)) {
      t.kind = Token::Word;
      while (i < s.size() && isWordChar(s[i])) ++i;
      t.text = std::string(s.substr(t.offset, i - t.offset));
    } else {
      t.kind = Token::Punct;
      // Tried before the single characters, otherwise "<=" would come out as "<" and "=" and no
      // comparison could match it.
      static constexpr std::string_view kTwo[] = {"..", "!=", "<>", "<=", ">="};
      bool two = false;
      for (std::string_view p : kTwo)
        if (s.substr(i, 2) == p) {
          t.text = std::string(p);
          i += 2;
          two = true;
          break;
        }
      if (!two) {
        // "!" is not in this list, so it is accepted only as part of "!=".
        if (std::string_view("(),;=<>*-.").find(c) == std::string_view::npos)
          fail("The query has an unexpected character '" + std::string(1, c) + "' at character " +
               std::to_string(i + 1) + ".");
        t.text = std::string(1, c);
        ++i;
      }
    }
    out.push_back(std::move(t));
  }
}

// A full-text condition: one phrase, quoted or bare, maybe with a prefix star.
void parsePhrase(const std::string& text, Condition& c) {
  // The scanner has already removed the single quotes. For example, "annual report*" in double
  // quotes gives the phrase annual report with prefix set.
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  skipBlanks();
  std::string phrase;
  if (i < text.size() && text[i] == '"') {
    ++i;
    bool closed = false;
    while (i < text.size()) {
      if (text[i] == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          phrase += '"';
          i += 2;
          continue;
        }
        ++i;
        closed = true;
        break;
      }
      phrase += text[i++];
    }
    if (!closed) fail("The full-text condition '" + text + "' has a phrase that is not closed.");
    skipBlanks();
    if (i < text.size())
      fail("The full-text condition '" + text + "' is not understood: only one phrase is allowed.");
  } else {
    phrase = text.substr(i);
    if (phrase.find('"') != std::string::npos)
      fail("The full-text condition '" + text + "' is not understood: a double quote stands outside a phrase.");
  }
  // Trim, then the prefix star(s).
  size_t b = 0, e = phrase.size();
  while (b < e && std::isspace(static_cast<unsigned char>(phrase[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(phrase[e - 1]))) --e;
  phrase = phrase.substr(b, e - b);
  // An empty text starts as false and so becomes an empty Phrase, not Everything; "* *" does count
  // as Everything.
  bool allStars = !phrase.empty();
  for (char ch : phrase) allStars = allStars && (ch == '*' || std::isspace(static_cast<unsigned char>(ch)));
  if (allStars) {
    c.match = Condition::Everything;
    return;
  }
  // Several stars count as one: rep** gives rep. A text of stars alone has returned above, so
  // something is left of the phrase here.
  while (!phrase.empty() && phrase.back() == '*') {
    c.prefix = true;
    phrase.pop_back();
  }
  c.match = Condition::Phrase;
  c.phrase = std::move(phrase);
}

// A recursive descent parser for one text. Its methods look at the token at pos_ and step past it
// only once it is known to fit, so an error names the token that did not.
class Parser {
 public:
  // The whole text is scanned here, so an unclosed quote near the end is reported before a grammar
  // error near the start.
  explicit Parser(std::string_view text) : tokens_(scan(text)) {}

  std::vector<Statement> statements() {
    std::vector<Statement> out;
    while (true) {
      while (isPunct(";")) ++pos_;
      if (peek().kind == Token::End) break;
      if (isWord("SET")) {
        out.emplace_back(set());
      } else if (isWord("SELECT")) {
        out.emplace_back(select());
      } else {
        expected("SET or SELECT");
      }
      // Demands a separator between statements, while repeated, leading and trailing semicolons
      // are skipped. A text of semicolons alone counts as empty.
      if (!isPunct(";") && peek().kind != Token::End) expected("the end of the statement or ';'");
    }
    if (out.empty()) fail("The query text is empty.");
    return out;
  }

 private:
  // Looking past the end gives the End token again. No method steps over End, so pos_ itself stays
  // a valid index.
  const Token& peek(size_t ahead = 0) const {
    const size_t k = std::min(pos_ + ahead, tokens_.size() - 1);
    return tokens_[k];
  }
  // Only bare words can be keywords; a name in double quotes is a Quoted token and does not match.
  bool isWord(std::string_view w, size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Token::Word && jet::sameName(t.text, w);
  }
  bool isPunct(std::string_view p, size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Token::Punct && t.text == p;
  }
  [[noreturn]] void expected(const std::string& what) const {
    const Token& t = peek();
    std::string near;
    switch (t.kind) {
      case Token::End: near = "the end of the text"; break;
      case Token::Text: near = "'" + t.text + "'"; break;
      case Token::Quoted: near = "\"" + t.text + "\""; break;
      default: near = "'" + t.text + "'"; break;
    }
    fail("Syntax error in the query at character " + std::to_string(t.offset + 1) + ", near " + near +
         ": expected " + what + ".");
  }
  void word(std::string_view w) {
    if (!isWord(w)) expected(std::string(w));
    ++pos_;
  }
  void punct(std::string_view p) {
    if (!isPunct(p)) expected("'" + std::string(p) + "'");
    ++pos_;
  }
  // Keywords are not reserved here: in "SELECT a, FROM x" the word FROM is taken as a second
  // column, and the error comes at x, where FROM is then expected.
  std::string name(const char* what) {
    if (peek().kind != Token::Word) expected(what);
    return tokens_[pos_++].text;
  }
  std::string text(const char* what) {
    if (peek().kind != Token::Text) expected(what);
    return tokens_[pos_++].text;
  }

  SetStatement set() {
    word("SET");
    word("PROPERTYNAME");
    SetStatement s;
    // Copied before text() moves on, so that the message below can still give the position of the
    // GUID.
    const Token guidToken = peek();
    const std::string guid = text("a property set GUID in quotes");
    auto g = guidFromString(guid);
    if (!g) fail("'" + guid + "' (character " + std::to_string(guidToken.offset + 1) + ") is not a property set GUID.");
    s.set = *g;
    word("PROPID");
    if (peek().kind == Token::Number) {
      const Token& t = tokens_[pos_++];
      char* end = nullptr;
      // strtoull sets errno on overflow but does not clear it, so an old value would refuse a good
      // number.
      errno = 0;
      // Base 0 reads 0x as hexadecimal and a leading 0 as octal: 010 is 8, and 09 is refused
      // because reading stops at the 9.
      const unsigned long long n = std::strtoull(t.text.c_str(), &end, 0);
      if (!end || *end || errno || n > 0xFFFFFFFFull || t.text.find_first_of(".eE") != std::string::npos)
        fail("'" + t.text + "' is not a property number.");
      s.id = uint32_t(n);
    } else if (peek().kind == Token::Text) {
      s.propertyName = tokens_[pos_++].text;
      if (s.propertyName.empty()) fail("A property name in quotes must not be empty.");
    } else {
      expected("a property number or a property name in quotes");
    }
    word("AS");
    s.name = name("a column name");
    return s;
  }

  std::string catalog() {
    std::string name;
    if (peek().kind == Token::Quoted || peek().kind == Token::Word) {
      name = tokens_[pos_++].text;
    } else {
      expected("a catalog name");
    }
    punct("..");
    word("SCOPE");
    punct("(");
    // Refusing a narrower scope keeps a query from quietly searching more than it asked for.
    if (!isPunct(")")) expected("')' (a scope other than the whole catalog is not supported)");
    ++pos_;
    if (name.empty()) fail("A catalog name must not be empty.");
    return name;
  }

  SelectStatement select() {
    word("SELECT");
    SelectStatement s;
    while (true) {
      if (isPunct("*")) fail("SELECT * is not supported: name the columns.");
      s.columns.push_back(name("a column name"));
      if (!isPunct(",")) break;
      ++pos_;
    }
    word("FROM");
    if (isPunct("(")) {
      ++pos_;
      if (isWord("TABLE")) ++pos_;
      s.catalogs.push_back(catalog());
      while (isWord("UNION")) {
        ++pos_;
        word("ALL");
        if (isWord("TABLE")) ++pos_;
        s.catalogs.push_back(catalog());
      }
      punct(")");
    } else {
      if (isWord("TABLE")) ++pos_;
      s.catalogs.push_back(catalog());
    }
    if (isWord("WHERE")) {
      ++pos_;
      s.where = disjunction();
    }
    if (isWord("ORDER")) {
      ++pos_;
      word("BY");
      while (true) {
        SortKey k;
        k.column = name("a column name");
        if (isWord("DESC")) {
          k.descending = true;
          ++pos_;
        } else if (isWord("ASC")) {
          ++pos_;
        }
        s.orderBy.push_back(std::move(k));
        if (!isPunct(",")) break;
        ++pos_;
      }
    }
    return s;
  }

  // Appends to the left node when it has the same kind: a AND b AND c becomes one And with three
  // children. Long chains thus add no depth, which matters because kMaxNesting counts only
  // parentheses and NOT. A group on the right stays a node of its own.
  static std::unique_ptr<Condition> join(Condition::Kind kind, std::unique_ptr<Condition> left,
                                         std::unique_ptr<Condition> right) {
    if (left->kind == kind) {
      left->children.push_back(std::move(right));
      return left;
    }
    auto c = std::make_unique<Condition>();
    c->kind = kind;
    c->children.push_back(std::move(left));
    c->children.push_back(std::move(right));
    return c;
  }

  // OR binds weakest: a OR b AND c gives Or(a, And(b, c)), because each side is read as a whole
  // conjunction.
  std::unique_ptr<Condition> disjunction() {
    auto c = conjunction();
    while (isWord("OR")) {
      ++pos_;
      c = join(Condition::Or, std::move(c), conjunction());
    }
    return c;
  }

  std::unique_ptr<Condition> conjunction() {
    auto c = negation();
    while (isWord("AND")) {
      ++pos_;
      c = join(Condition::And, std::move(c), negation());
    }
    return c;
  }

  // One more level of "(" or NOT, refused past the bound.
  class Nested {
   public:
    // Level 256 passes and level 257 throws. It is made before the cursor moves, so the message
    // points at the "(" or NOT that went too deep. The destructor does not run after that throw;
    // the count stays raised, but the parser is discarded with the exception.
    explicit Nested(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxNesting)
        fail("The condition nests parentheses and NOT more than " + std::to_string(kMaxNesting) +
                " deep (at character " + std::to_string(p_.peek().offset + 1) + ").");
    }
    ~Nested() { --p_.depth_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

   private:
    Parser& p_;
  };

  // NOT takes only the next test or group: NOT a = 1 AND b = 2 gives And(Not(a = 1), b = 2).
  std::unique_ptr<Condition> negation() {
    if (isWord("NOT")) {
      Nested level(*this);
      ++pos_;
      auto c = std::make_unique<Condition>();
      c->kind = Condition::Not;
      c->children.push_back(negation());
      return c;
    }
    return primary();
  }

  std::unique_ptr<Condition> primary() {
    if (isPunct("(")) {
      Nested level(*this);
      ++pos_;
      auto c = disjunction();
      punct(")");
      return c;
    }
    auto c = std::make_unique<Condition>();
    // The parenthesis must follow, so a column named CONTAINS can still be compared, as in
    // CONTAINS = 1.
    if (isWord("CONTAINS") && isPunct("(", 1)) {
      pos_ += 2;
      c->kind = Condition::Contains;
      if (isWord("ALL")) ++pos_;
      else c->column = name("ALL or a column name");
      punct(",");
      parsePhrase(text("a full-text condition in quotes"), *c);
      punct(")");
      return c;
    }
    c->column = name("a condition");
    if (isWord("IS")) {
      ++pos_;
      c->kind = Condition::IsNull;
      if (isWord("NOT")) {
        c->negated = true;
        ++pos_;
      }
      word("NULL");
      return c;
    }
    // Looks at both words before stepping, so in "a NOT = 1" the error is reported at NOT.
    if (isWord("NOT") && isWord("LIKE", 1)) {
      c->negated = true;
      ++pos_;
    }
    if (isWord("LIKE")) {
      ++pos_;
      c->kind = Condition::Like;
      c->value.text = text("a pattern in quotes");
      return c;
    }
    static constexpr std::string_view kOps[] = {"=", "!=", "<>", "<", ">", "<=", ">="};
    for (std::string_view op : kOps)
      if (isPunct(op)) {
        ++pos_;
        c->kind = Condition::Compare;
        // Both spellings of "not equal" become "!=", which leaves six operators for users of the
        // tree.
        c->op = op == "<>" ? "!=" : std::string(op);
        c->value = literal();
        return c;
      }
    expected("IS, LIKE or a comparison operator after " + c->column);
  }

  // Keeps a number as text, since the column's type is not known here. The sign is a token of its
  // own and is joined on again, so "- 4.5" gives "-4.5"; a sign before a quoted text is an error.
  Literal literal() {
    Literal l;
    if (peek().kind == Token::Text) {
      l.text = tokens_[pos_++].text;
      return l;
    }
    std::string sign;
    if (isPunct("-")) {
      sign = "-";
      ++pos_;
    }
    if (peek().kind != Token::Number) expected("a value (a text in quotes or a number)");
    l.kind = Literal::Number;
    l.text = sign + tokens_[pos_++].text;
    return l;
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  // The "(" and NOT levels open at the moment, kept by Nested.
  int depth_ = 0;
};

}  // namespace

std::vector<Statement> parse(std::string_view text) { return Parser(text).statements(); }

}  // namespace lumora::db::msidxs
