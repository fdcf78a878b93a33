/*
 * Runs SQL statements through the normaliser and compares the whole resulting text, spacing
 * included. The expected texts show A to Z lower-cased and, once a clause keyword has been met in
 * a recognised statement, literals replaced by a question mark. A large table fixes the exact
 * results, and smaller tests cover a repeated call and a foreign global locale. A random test then
 * checks two properties that must hold for arbitrary input, with asciiLowerCase as its independent
 * reference.
 */
#include <iterator>
#include <locale>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "agent/backends/SQLNormalizer.h"

namespace vln {
namespace agent {
namespace {

using namespace std::string_literals;

// Each call uses a fresh normaliser, so no state passes from one statement to the next. The result
// is returned by value and outlives that temporary.
std::string normalise(const std::string& statement) { return SQLNormalizer(statement).getNormalizedQuery(); }

// The members are std::string and not char pointers, so a row written with the s suffix keeps its
// full length past an embedded zero byte.
struct NormalizerCase {
    std::string statement;
    std::string normalised;
};

// Which keyword starts the replacing depends on the statement. In "select 1, 'a' from t where c =
// 2" the literals before where stay and only the 2 is replaced; insert waits for values, and
// update starts at set. A call replaces its arguments at once. having works for select but not for
// delete, and create, drop, alter and exec statements are only lower-cased.
TEST(SQLNormalizerTest, ReplacesLiteralsAfterTheFirstClauseKeyword) {
    const NormalizerCase cases[] = {
        // Statement kinds and their clause keywords.
        {"SELECT * FROM T WHERE A = 'x' AND B = 5", "select * from t where a = ? and b = ?"},
        {"select 1, 'a' from t where c = 2", "select 1, 'a' from t where c = ?"},
        {"select 1 from dual", "select 1 from dual"},
        {"select a, count(*) from t group by a having count(*) > 10",
         "select a, count(*) from t group by a having count(*) > ?"},
        {"insert into t (a, b) values (1, 'x')", "insert into t (a, b) values (?, ?)"},
        {"insert into t select 1 from u", "insert into t select 1 from u"},
        {"insert into t select 1 from u where a = 2", "insert into t select 1 from u where a = ?"},
        {"update t set a = 1 where b = 2", "update t set a = ? where b = ?"},
        {"UPDATE T WHERE B = 2", "update t where b = ?"},
        {"delete from t", "delete from t"},
        {"delete from t where id = 7", "delete from t where id = ?"},
        {"delete from t having x = 7", "delete from t having x = 7"},
        {"{call p(1, 'x')}", "{call p(?, ?)}"},
        {"? = call p(1)", "? = call p(?)"},
        {"call", "call"},
        {"?", "?"},
        {"CREATE TABLE T (A INT DEFAULT 5)", "create table t (a int default 5)"},
        {"drop table t where a = 1", "drop table t where a = 1"},
        {"alter table t where a = 'x'", "alter table t where a = 'x'"},
        {"exec p 1", "exec p 1"},
        {"/* 1 */ select 1 from t where a = 1", "/* 1 */ select 1 from t where a = ?"},
        {"select 1 from t where a = 1; delete from u where b = 'x'",
         "select 1 from t where a = ?; delete from u where b = ?"},
        {"select * from t where a = 1 -- note 2", "select * from t where a = ? -- note ?"},
        // Keywords match whole tokens only.
        {"selected * from t where a = 1", "selected * from t where a = 1"},
        {"select * from somewhere where a = 1", "select * from somewhere where a = ?"},
        {"select * from t.where where a = 1", "select * from t.where where a = ?"},
        // Quoted literals.
        {"select * from t where a = 'it''s'", "select * from t where a = ??"},
        {R"(select * from t where a = 'it\'s')", "select * from t where a = ?"},
        {"select * from t where a = 'abc and b = 1", "select * from t where a = ?"},
        {R"(select * from t where a = \'x\')", R"(select * from t where a = \'x\')"},
        {R"(select * from t where "col" = 1)", "select * from t where ? = ?"},
        {R"(select * from t where a = "x\"y" and b = 1)", "select * from t where a = ? and b = ?"},
        {R"(select * from t where a = "it's" and b = 'say "hi"')", "select * from t where a = ? and b = ?"},
        {"select 'where' from t where a = 1", "select 'where?"},
        // Numbers, signs and exponents.
        {"select * from t where a = -5", "select * from t where a = -?"},
        {"select * from t where a = 1e-5", "select * from t where a = 1e-?"},
        {"select * from t where a = 1e5", "select * from t where a = ?"},
        {"select * from t where a = 1E5 and b = 1.e5 and c = .5e3", "select * from t where a = ? and b = ? and c = ?"},
        {"select * from t where a = 1.5 and b = .5 and c = 5. and d = 0x1f",
         "select * from t where a = ? and b = ? and c = ? and d = 0x1f"},
        {"select * from t where a = 007 and b = 1e and c = 12abc and d = 1.2.3 and e = . and f = e5",
         "select * from t where a = ? and b = 1e and c = 12abc and d = 1.2.3 and e = . and f = e5"},
        {"select * from t where inf = 1", "select * from t where ? = ?"},
        {"select * from t where a = NaN or b = Infinity or c = infinit",
         "select * from t where a = ? or b = ? or c = infinit"},
        // A number too large for a double is still a literal.
        {"select * from t where a = 1e999", "select * from t where a = ?"},
        {"select * from t where a = " + std::string(400, '9'), "select * from t where a = ?"},
        // Words and other tokens.
        {"select * from t where a = null", "select * from t where a = null"},
        {"select * from t where a = true", "select * from t where a = ?"},
        {"select * from t where a = FALSE and b = truely", "select * from t where a = ? and b = truely"},
        {"select * from t where t.c = :p and d = ? and e = @v and f = $1 and g = [h]",
         "select * from t where t.c = :p and d = ? and e = @v and f = $1 and g = [h]"},
        {"select * from t where a in (1,2,3)", "select * from t where a in (?,?,?)"},
        {"select * from t where a=1|b!=2;c<>3", "select * from t where a=?|b!=?;c<>?"},
        // Spacing is kept exactly.
        {"SELECT *\r\nFROM\tt  WHERE a=1\n", "select *\r\nfrom\tt  where a=?\n"},
        // Degenerate and hostile texts.
        {"", ""},
        {"   ", "   "},
        {"'", "'"},
        {"select", "select"},
        {"select * from t where", "select * from t where"},
        {"select * from t where '", "select * from t where ?"},
        {R"(select * from t where ")", "select * from t where ?"},
        {"select * from t where ''", "select * from t where ?"},
        {R"(select * from t where \)", R"(select * from t where \)"},
        {R"(select * from t where a = 'x\)", "select * from t where a = ?"},
        {R"(select * from t where a = 'x\')", "select * from t where a = ?"},
        {R"(select * from t where a = '\\' and b = 1)", "select * from t where a = ?"},
        {R"(select * from t where a = \\'x')", R"(select * from t where a = \\'x?)"},
        {"? = call p('", "? = call p(?"},
        // Bytes outside ASCII pass through; only A to Z are lower-cased.
        {"SELECT NAM\xC3\x89 FROM T WHERE \xC3\x89 = 'CAF\xC3\x89' AND X = 1",
         "select nam\xC3\x89 from t where \xC3\x89 = ? and x = ?"},
        {"select * from t where a = \xFF\xFE"
         "1 and b = '\x80'",
         "select * from t where a = \xFF\xFE"
         "1 and b = ?"},
        {"select * from t where a = 'x\0y' and b = 1\0"s, "select * from t where a = ? and b = 1\0"s},
    };
    for (const NormalizerCase& c : cases) {
        // A mismatch does not stop the loop, so one run reports all failing rows, each with its
        // statement.
        EXPECT_EQ(normalise(c.statement), c.normalised) << "statement: " << c.statement;
    }
}

TEST(SQLNormalizerTest, SecondCallGivesTheSameText) {
    // The object is kept instead of calling normalise, so that the second call meets whatever
    // state the first one left.
    SQLNormalizer normalizer("SELECT * FROM T WHERE A = 1");
    EXPECT_EQ(normalizer.getNormalizedQuery(), "select * from t where a = ?");
    EXPECT_EQ(normalizer.getNormalizedQuery(), "select * from t where a = ?");
}

// A host may install a global C++ locale whose decimal point is a comma; numbers in SQL are
// still written with a full stop and must still be hidden.
TEST(SQLNormalizerTest, NumbersDoNotDependOnTheGlobalLocale) {
    // The full stop becomes the thousands separator here, so a locale-aware parser would misread
    // 1.5. The grouping string holds the byte value 3, meaning groups of three digits, not the
    // character '3'.
    struct CommaDecimals : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // The new locale takes ownership of the facet, so nothing deletes it here. global returns the
    // locale it replaces, which is kept to be put back.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimals));
    const std::string normalised = normalise("select * from t where a = 1.5 and b = .5 and c = 5.");
    // The old locale is restored before the check, so that neither the failure message nor later
    // tests run with comma decimals.
    std::locale::global(previous);
    EXPECT_EQ(normalised, "select * from t where a = ? and b = ? and c = ?");
}

// The explicit range leaves bytes such as 0xC3 alone and ignores the locale, which std::tolower
// would not promise. The argument is a copy, so the caller's text stays as it was.
std::string asciiLowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Random statements built from the characters that steer the normaliser: under the sanitizers
// any read past the text shows, replacing literals never makes the text longer, and a text
// without a statement keyword comes back only lower-cased.
TEST(SQLNormalizerTest, ArbitraryTextNeverGrowsAndKeepsTextWithoutKeyword) {
    // These pieces can start a statement; "?" is among them because "? = call p(1)" begins with
    // one. The other list holds clause keywords, quotes, backslashes and number parts but nothing
    // that starts a statement, which is what the second check below depends on.
    const std::string keywords[] = {"select", "UPDATE", "insert", "delete", "call", "?"};
    const std::string others[] = {"create", "where", "having", "values", "set",      "'",    "\"", "\\",
                                  " ",      "1",     "1.5",    "1e",     "e5",       "true", "x",  "-",
                                  "(",      ")",     ",",      "\n",     "\xC3\xA9", "\xFF", "\0"s};
    // The fixed seed repeats the same engine output on each run, so a failure can be reproduced.
    // The distributions may map it differently in another standard library.
    std::mt19937 random(20261214);
    std::uniform_int_distribution<std::size_t> keywordIndex(0, std::size(keywords) - 1);
    std::uniform_int_distribution<std::size_t> otherIndex(0, std::size(others) - 1);
    // Both bounds are included, so some rounds test an empty text.
    std::uniform_int_distribution<int> length(0, 24);
    // About one piece in ten is a statement keyword. Even with 24 pieces roughly 8% of the texts
    // (0.9 to the power 24) have none, so both outcomes occur at every length.
    std::bernoulli_distribution keywordSegment(0.1);
    for (int round = 0; round < 20000; ++round) {
        std::string statement;
        std::string withoutKeyword;
        for (int n = length(random); n > 0; --n) {
            // Pieces are joined without separators, so keywords also run into their neighbours, as
            // in "selectx", and quotes open and close at arbitrary places.
            statement += keywordSegment(random) ? keywords[keywordIndex(random)] : others[otherIndex(random)];
            withoutKeyword += others[otherIndex(random)];
        }
        // A literal has at least one character and becomes exactly one, so the size is an upper
        // bound. ASSERT ends the test at the first failure instead of reporting thousands.
        ASSERT_LE(normalise(statement).size(), statement.size()) << "statement: " << statement;
        // Clause keywords alone must not start the replacing: quotes, numbers and zero bytes all
        // have to come back unchanged.
        ASSERT_EQ(normalise(withoutKeyword), asciiLowerCase(withoutKeyword)) << "statement: " << withoutKeyword;
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
