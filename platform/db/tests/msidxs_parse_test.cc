// The content index's query dialect as the system's code writes it: what
// the parser makes of it, and the statements it refuses.
#include "platform/db/ado.h"
#include "platform/db/msidxs_sql.h"

#include <gtest/gtest.h>

using namespace lumora::db::msidxs;

namespace {

// The condition tree as a compact text, for comparing shapes.
std::string shape(const Condition& c) {
  switch (c.kind) {
    // AND and OR hold a list of children, so a chain of three conditions shows as one AND with
    // three parts, not as nested pairs.
    case Condition::And:
    case Condition::Or: {
      std::string out = c.kind == Condition::And ? "AND(" : "OR(";
      for (size_t i = 0; i < c.children.size(); ++i) out += (i ? "," : "") + shape(*c.children[i]);
      return out + ")";
    }
    case Condition::Not: return "NOT(" + shape(*c.children[0]) + ")";
    case Condition::Compare:
      // Text is quoted and numbers are not, so '5' and 5 give different shapes. A number appears
      // as its literal text, so 0xFF is not turned into 255.
      return c.column + c.op + (c.value.kind == Literal::Text ? "'" + c.value.text + "'" : c.value.text);
    case Condition::IsNull: return c.column + (c.negated ? " NOTNULL" : " NULL");
    case Condition::Like: return c.column + (c.negated ? " NOTLIKE '" : " LIKE '") + c.value.text + "'";
    // An empty column stands for ALL. A match on everything shows as a lone star, and a prefix
    // search as its phrase with a star behind it.
    case Condition::Contains:
      return "C[" + (c.column.empty() ? std::string("ALL") : c.column) + ":" +
             (c.match == Condition::Everything ? std::string("*") : c.phrase + (c.prefix ? "*" : "")) + "]";
  }
  // Reached by a kind that has no case above; the mark matches none of the expected shapes, so the
  // test fails.
  return "?";
}

// Takes the list by value so that the statement can be moved out of it. The size check does not
// stop the test, but at throws on an empty list and get throws on a SET, and either ends it as
// failed.
SelectStatement onlySelect(std::vector<Statement> s) {
  EXPECT_EQ(s.size(), 1u);
  return std::move(std::get<SelectStatement>(s.at(0)));
}

TEST(MsidxsParse, TheDefaultStreamQuery) {
  const SelectStatement s = onlySelect(parse(
      "SELECT WRITE, PATH, LUMORA_CONTENT_TYPE, LUMORA_ID, LUMORA_SUBJECT, LUMORA_SUMMARY, LUMORA_TO, LUMORA_FROM, "
      "LUMORA_NUM_ATTACHMENTS, LUMORA_ATTACHMENT_INFO, LUMORA_TITLE, LUMORA_MESSAGE_SIZE, LUMORA_CATALOG_TYPE FROM "
      "(TABLE \"LumoraLocal\"..SCOPE() UNION ALL TABLE \"LumoraEmail\"..SCOPE()) WHERE (SIZE >= 0) AND "
      "((((CONTAINS( ALL, '\"tax\"' )) AND (CONTAINS( ALL, '\"report\"' ))) OR (CONTAINS( ALL, '\"invoice\"' )))) "
      "AND NOT ((LUMORA_CONTENT_TYPE IS NULL) OR (attrib >= 0x2 AND attrib <= 0x6) OR (attrib >= 0x22 AND "
      "attrib <= 0x26)) ORDER BY WRITE DESC"));
  ASSERT_EQ(s.columns.size(), 13u);
  EXPECT_EQ(s.columns.front(), "WRITE");
  EXPECT_EQ(s.columns.back(), "LUMORA_CATALOG_TYPE");
  EXPECT_EQ(s.catalogs, (std::vector<std::string>{"LumoraLocal", "LumoraEmail"}));
  // Stops here on a missing condition, because the next check dereferences it.
  ASSERT_TRUE(s.where);
  // Parentheses group but leave no node: the four around the search words vanish and leave an OR
  // of an AND and one word. The NOT covers the whole parenthesized OR, with its two attribute
  // ranges as separate ANDs.
  EXPECT_EQ(shape(*s.where),
            "AND(SIZE>=0,OR(AND(C[ALL:tax],C[ALL:report]),C[ALL:invoice]),NOT(OR(LUMORA_CONTENT_TYPE NULL,"
            "AND(attrib>=0x2,attrib<=0x6),AND(attrib>=0x22,attrib<=0x26))))");
  ASSERT_EQ(s.orderBy.size(), 1u);
  EXPECT_EQ(s.orderBy[0].column, "WRITE");
  EXPECT_TRUE(s.orderBy[0].descending);
}

TEST(MsidxsParse, TheKeyListQueryWithItsLeadingBlank) {
  const SelectStatement s = onlySelect(parse(
      "SELECT PATH FROM ( TABLE \"LumoraLocal\"..SCOPE() UNION ALL TABLE \"LumoraEmail\"..SCOPE()) WHERE "
      "(LUMORA_CONTENT_TYPE IS NOT NULL)"));
  EXPECT_EQ(s.catalogs, (std::vector<std::string>{"LumoraLocal", "LumoraEmail"}));
  // IS NOT NULL is one negated null test, not a NOT around one; shape would show the latter as
  // NOT(... NULL).
  EXPECT_EQ(shape(*s.where), "LUMORA_CONTENT_TYPE NOTNULL");
  EXPECT_TRUE(s.orderBy.empty());
  // One catalog, with and without the parentheses; a name with a doubled quote.
  EXPECT_EQ(onlySelect(parse("SELECT PATH FROM ( TABLE \"A\"..SCOPE())")).catalogs, std::vector<std::string>{"A"});
  // Inside a quoted name two double quotes stand for one, so "Say ""hi""" names the catalog Say
  // "hi". Keywords are accepted in lower case too.
  EXPECT_EQ(onlySelect(parse("select path from \"Say \"\"hi\"\"\"..scope()")).catalogs,
            std::vector<std::string>{"Say \"hi\""});
}

TEST(MsidxsParse, PropertyDeclarationsAloneOrJoined) {
  auto s = parse("SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 3 AS LUMORA_CONTENT_TYPE");
  ASSERT_EQ(s.size(), 1u);
  // Refers into s, so it must not be used after s is assigned again below.
  const auto& set = std::get<SetStatement>(s[0]);
  EXPECT_EQ(set.name, "LUMORA_CONTENT_TYPE");
  // The GUID was written without braces and is printed with them; the second declaration below has
  // braces in its source, so both spellings must parse.
  EXPECT_EQ(guidToString(set.set), "{AA69B8CB-2620-4097-81F9-1CC3D0E15C2C}");
  EXPECT_EQ(set.id, std::optional<uint32_t>(3));

  s = parse("set propertyname '{f29f85e0-4ff9-1068-ab91-08002b27b3d9}' propid 'Keywords Two' as KW2; "
            "SELECT PATH FROM \"C\"..SCOPE();");
  // The semicolon separates the two statements, and the one at the end adds no empty third.
  ASSERT_EQ(s.size(), 2u);
  const auto& named = std::get<SetStatement>(s[0]);
  // A quoted PROPID is a property name, so the number stays unset. A bare number fills id, as in
  // the first declaration.
  EXPECT_FALSE(named.id);
  EXPECT_EQ(named.propertyName, "Keywords Two");
  EXPECT_TRUE(std::holds_alternative<SelectStatement>(s[1]));
}

TEST(MsidxsParse, FullTextConditions) {
  // Two layers of quoting are undone in turn. The single quotes delimit the literal, where ''
  // means one quote; the double quotes inside delimit the phrase, where "" means one. So '"say
  // ""hi"""' first becomes "say ""hi""" and then the phrase say "hi". Blanks around the phrase or
  // a lone star do not count, an empty phrase is accepted, and words without double quotes form
  // one phrase.
  struct Case {
    const char* text;  // the quoted literal as the query holds it
    const char* shape;
  } cases[] = {
      {"'\"tax\"'", "C[ALL:tax]"},
      {"'\"annual report\"'", "C[ALL:annual report]"},
      {"'\"repo*\"'", "C[ALL:repo*]"},
      {"'\"*\"'", "C[ALL:*]"},
      {"' \" * \" '", "C[ALL:*]"},
      {"'\"don''t stop\"'", "C[ALL:don't stop]"},
      {"'\"say \"\"hi\"\"\"'", "C[ALL:say \"hi\"]"},
      {"'\"\"'", "C[ALL:]"},
      {"'bare words'", "C[ALL:bare words]"},
  };
  for (const Case& c : cases) {
    const SelectStatement s =
        onlySelect(parse(std::string("SELECT PATH FROM \"C\"..SCOPE() WHERE CONTAINS(ALL, ") + c.text + ")"));
    EXPECT_EQ(shape(*s.where), c.shape) << c.text;
  }
  // With a column in place of ALL, the search is bound to that property.
  const SelectStatement s =
      onlySelect(parse("SELECT PATH FROM \"C\"..SCOPE() WHERE CONTAINS( LUMORA_TITLE, '\"annual\"' )"));
  EXPECT_EQ(shape(*s.where), "C[LUMORA_TITLE:annual]");
}

TEST(MsidxsParse, ConditionForms) {
  // NOT binds tighter than AND, and AND tighter than OR, so the first row groups as a OR (b AND
  // NOT c). Both <> and != are stored as !=. NOT LIKE is a negated LIKE, while a leading NOT makes
  // its own node, and two in a row make two.
  struct Case {
    const char* where;
    const char* shape;
  } cases[] = {
      {"a = 'x' OR b != 'y' AND NOT c <> 'z'", "OR(a='x',AND(b!='y',NOT(c!='z')))"},
      {"(a < 1 OR b > -2.5) AND c <= 1e3 AND d >= 0xFF", "AND(OR(a<1,b>-2.5),c<=1e3,d>=0xFF)"},
      {"WRITE >= '2003/01/15 00:00:00'", "WRITE>='2003/01/15 00:00:00'"},
      {"NOT NOT a IS NULL", "NOT(NOT(a NULL))"},
      {"filename LIKE '%.txt' AND path NOT LIKE '/tmp/%'", "AND(filename LIKE '%.txt',path NOTLIKE '/tmp/%')"},
      {"((Size >= 0) AND ( NOT (CONTAINS( ALL, '\"memo\"' ))))", "AND(Size>=0,NOT(C[ALL:memo]))"},
  };
  for (const Case& c : cases) {
    const SelectStatement s = onlySelect(parse(std::string("SELECT PATH FROM \"C\"..SCOPE() WHERE ") + c.where));
    EXPECT_EQ(shape(*s.where), c.shape) << c.where;
  }
  const SelectStatement s =
      onlySelect(parse("SELECT PATH FROM \"C\"..SCOPE() ORDER BY size, WRITE desc, path ASC"));
  ASSERT_EQ(s.orderBy.size(), 3u);
  // No direction means ascending, which the explicit ASC of the third column gives as well.
  EXPECT_FALSE(s.orderBy[0].descending);
  EXPECT_TRUE(s.orderBy[1].descending);
  EXPECT_FALSE(s.orderBy[2].descending);
}

TEST(MsidxsParse, MalformedStatementsAreRefusedWithTheirReason) {
  // The two "not closed" rows differ: in one the literal ends but the phrase's double quote is
  // open, in the other the literal itself has no end. The expected text is a fragment, so the rest
  // of the message may change freely.
  struct Case {
    const char* text;
    const char* says;  // part of the description
  } cases[] = {
      {"", "empty"},
      {"DELETE FROM \"C\"..SCOPE()", "expected SET or SELECT"},
      {"SELECT PATH \"C\"..SCOPE()", "expected FROM"},
      {"SELECT * FROM \"C\"..SCOPE()", "SELECT *"},
      {"SELECT PATH FROM \"C\"..SCOPE('DEEP TRAVERSAL OF \"/x\"')", "scope other than the whole catalog"},
      {"SELECT PATH FROM (TABLE \"A\"..SCOPE() UNION TABLE \"B\"..SCOPE())", "expected ALL"},
      {"SELECT PATH FROM \"C\"..SCOPE() WHERE CONTAINS(ALL '\"x\"')", "expected ','"},
      {"SELECT PATH FROM \"C\"..SCOPE() WHERE CONTAINS(ALL, '\"x\" \"y\"')", "only one phrase"},
      {"SELECT PATH FROM \"C\"..SCOPE() WHERE CONTAINS(ALL, '\"x')", "not closed"},
      {"SELECT PATH FROM \"C\"..SCOPE() WHERE PATH = 'open", "not closed"},
      {"SELECT PATH FROM \"C\"..SCOPE() WHERE (SIZE > 0", "expected ')'"},
      {"SELECT PATH FROM \"C\"..SCOPE() WHERE SIZE 0", "comparison operator"},
      {"SELECT PATH FROM \"C\"..SCOPE() WHERE SIZE > 12ab", "malformed"},
      {"SELECT PATH FROM \"C\"..SCOPE() ORDER WRITE", "expected BY"},
      {"SELECT PATH FROM \"C\"..SCOPE() garbage", "end of the statement"},
      {"SELECT PATH FROM \"C\"..SCOPE() WHERE PATH = 'a' | 'b'", "unexpected character"},
      {"SET PROPERTYNAME 'not-a-guid' PROPID 3 AS X", "not a property set GUID"},
      {"SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 3.5 AS X", "not a property number"},
      {"SET PROPERTYNAME 'AA69B8CB-2620-4097-81F9-1CC3D0E15C2C' PROPID 3 X", "expected AS"},
  };
  for (const Case& c : cases) {
    try {
      parse(c.text);
      // Reached when parse returns instead of throwing. An exception of another type is not caught
      // here and fails the test as well.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), ADODB::DB_E_ERRORSINCOMMAND) << c.text;
      EXPECT_NE(e.description().find(c.says), std::string::npos) << c.text << " -> " << e.description();
    }
  }
}

TEST(MsidxsParse, DeepNestingIsRefusedCleanlyAndModestNestingParses) {
  // Puts n openings before the condition and n closings after it: "(" and ")" with n = 2 end in
  // ((SIZE > 0)). NOT needs no closing, so its second string is empty.
  auto nested = [](const std::string& open, const std::string& close, int n) {
    std::string text = "SELECT PATH FROM \"C\"..SCOPE() WHERE ";
    for (int i = 0; i < n; ++i) text += open;
    text += "SIZE > 0";
    for (int i = 0; i < n; ++i) text += close;
    return text;
  };
  // What a query builder nests stays well inside the bound.
  for (const auto& [open, close] : {std::pair{"(", ")"}, std::pair{"NOT ", ""}, std::pair{"NOT (", ")"}}) {
    // With "NOT (" this makes 100 NOTs and 100 parentheses, 200 levels together, so a lower bound
    // in the parser could break this case.
    const SelectStatement s = onlySelect(parse(nested(open, close, 100)));
    ASSERT_TRUE(s.where) << open;
  }
  // A crafted text once overflowed the stack; it is now a parse error.
  for (const auto& [open, close] : {std::pair{"(", ")"}, std::pair{"NOT ", ""}, std::pair{"(NOT ", ")"},
                                    std::pair{"(", ""}}) {
    try {
      // The depth has to be checked on the way in, before the recursion uses up the stack. The
      // last pair has no closing parentheses at all, so the depth must be reported before the
      // missing ')' is noticed.
      parse(nested(open, close, 100000));
      ADD_FAILURE() << "accepted " << open;
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), ADODB::DB_E_ERRORSINCOMMAND) << open;
      // The error code is the one other malformed statements give, so the message is what shows
      // that the depth limit was the reason.
      EXPECT_NE(e.description().find("nests parentheses and NOT more than"), std::string::npos)
          << open << " -> " << e.description();
    }
  }
}

}  // namespace
