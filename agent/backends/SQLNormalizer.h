#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/tokenizer.hpp>

namespace vln {
namespace agent {

// Brings the SQL text of a database exit call into the form that is stored: lower-cased, and
// with every literal value after the statement's first filtering clause replaced by "?", so that
// no values leave the process and statements that differ only in their values read the same.
// It works on tokens, not on an SQL grammar. Any text is accepted: unterminated quotes, stray
// backslashes and bytes outside ASCII end the work early or pass through, never fail.
// One object per statement; getNormalizedQuery is meant to be called once.
class SQLNormalizer {
public:
    explicit SQLNormalizer(const std::string& query);

    std::string getNormalizedQuery();

private:
    using Tokenizer = boost::tokenizer<boost::char_separator<char>>;
    using TokenIterator = Tokenizer::iterator;

    enum StatementType {
        SELECT = 0,
        INSERT = 1,
        UPDATE = 2,
        DELETE = 3,
        SCHEMA_CHANGE = 4,
        CALL = 5,
        NOT_A_STATEMENT = 6,
    };

    StatementType getStatementType(const std::string& token) const;
    bool isNumeric(const std::string& token) const;
    bool isBoolean(const std::string& token) const;

    // These walk the tokens from `it` and move it on past what they consumed, appending to the
    // output as they go; handleQuote appends nothing and leaves `it` on the literal's closing
    // quote, or at the end when the literal never closes.
    bool forwardMatchingTokenToClause(TokenIterator& it, const Tokenizer& tokens, StatementType type);
    void forwardMatchingToken(TokenIterator& it, const TokenIterator& end,
                              std::initializer_list<std::string_view> clauses);
    void normalize(TokenIterator& it, const Tokenizer& tokens);
    void handleQuote(TokenIterator& it, const TokenIterator& end, std::string_view quote);

    std::string query_;
    std::string output_;
};

}  // namespace agent
}  // namespace vln
