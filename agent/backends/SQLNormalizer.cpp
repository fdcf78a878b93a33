#include "agent/backends/SQLNormalizer.h"

#include <algorithm>
#include <cstddef>

namespace vln {
namespace agent {
namespace {

constexpr std::string_view CONSTANT_REPLACER = "?";
constexpr std::string_view TRUE_STRING = "true";
constexpr std::string_view FALSE_STRING = "false";

constexpr std::string_view WHERE_CLAUSE = "where";
constexpr std::string_view HAVING_CLAUSE = "having";
constexpr std::string_view VALUES_CLAUSE = "values";
constexpr std::string_view SET_CLAUSE = "set";

constexpr std::string_view SQL_SELECT_STRING = "select";
constexpr std::string_view SQL_INSERT_STRING = "insert";
constexpr std::string_view SQL_UPDATE_STRING = "update";
constexpr std::string_view SQL_DELETE_STRING = "delete";
constexpr std::string_view SQL_CALL_STRING = "call";
constexpr std::string_view SQL_CREATE_STRING = "create";
constexpr std::string_view SQL_DROP_STRING = "drop";
constexpr std::string_view SQL_ALTER_STRING = "alter";
// A JDBC-style "? = call proc(...)" starts with the placeholder of the returned value.
constexpr std::string_view kSqlReturnPlaceholder = "?";

constexpr std::string_view SINGLE_QUOTE = "'";
constexpr std::string_view DOUBLE_QUOTE = "\"";
constexpr std::string_view kBackslash = "\\";

// Each of these characters is a token of its own, so that quotes, signs, operators and brackets
// never hide inside a word and the tokens in order spell the statement exactly.
constexpr char SEPARATORS[] = "\r\t\n'\"\\!=><()+-/*|{},; ";

constexpr std::string_view kInfString = "inf";
constexpr std::string_view kInfinityString = "infinity";
constexpr std::string_view kNanString = "nan";

// ASCII only: the host's C locale must not rewrite bytes of multi-byte characters.
char toLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

SQLNormalizer::SQLNormalizer(const std::string& query) : query_(query) {}

std::string SQLNormalizer::getNormalizedQuery() {
    output_.clear();
    if (query_.empty()) {
        return output_;
    }
    std::transform(query_.begin(), query_.end(), query_.begin(), toLowerAscii);

    const Tokenizer tokens(query_, boost::char_separator<char>("", SEPARATORS));
    TokenIterator it = tokens.begin();
    StatementType type = NOT_A_STATEMENT;
    while (type == NOT_A_STATEMENT && it != tokens.end()) {
        output_ += *it;
        type = getStatementType(*it);
        ++it;
    }
    if (!forwardMatchingTokenToClause(it, tokens, type)) {
        return query_;
    }
    normalize(it, tokens);
    return std::move(output_);
}

SQLNormalizer::StatementType SQLNormalizer::getStatementType(const std::string& token) const {
    if (token == SQL_SELECT_STRING) {
        return SELECT;
    }
    if (token == SQL_INSERT_STRING) {
        return INSERT;
    }
    if (token == SQL_UPDATE_STRING) {
        return UPDATE;
    }
    if (token == SQL_DELETE_STRING) {
        return DELETE;
    }
    if (token == SQL_CREATE_STRING || token == SQL_DROP_STRING || token == SQL_ALTER_STRING) {
        return SCHEMA_CHANGE;
    }
    if (token == SQL_CALL_STRING || token == kSqlReturnPlaceholder) {
        return CALL;
    }
    return NOT_A_STATEMENT;
}

// The verdict of a complete conversion to double in the C locale, decided on the spelling alone:
// a number too large for a double is still a literal to hide, and a global locale set by the
// host (another decimal point, digit grouping) must not decide what counts as a number. Tokens
// arrive lower-cased and never hold a sign, since signs are separators.
bool SQLNormalizer::isNumeric(const std::string& token) const {
    if (token == kInfString || token == kInfinityString || token == kNanString) {
        return true;
    }
    const std::size_t size = token.size();
    std::size_t i = 0;
    std::size_t mantissaDigits = 0;
    for (; i < size && isDigit(token[i]); ++i) {
        ++mantissaDigits;
    }
    if (i < size && token[i] == '.') {
        for (++i; i < size && isDigit(token[i]); ++i) {
            ++mantissaDigits;
        }
    }
    if (mantissaDigits == 0) {
        return false;
    }
    if (i < size && token[i] == 'e') {
        const std::size_t exponentStart = ++i;
        for (; i < size && isDigit(token[i]); ++i) {
        }
        if (i == exponentStart) {
            return false;
        }
    }
    return i == size;
}

bool SQLNormalizer::isBoolean(const std::string& token) const { return token == TRUE_STRING || token == FALSE_STRING; }

bool SQLNormalizer::forwardMatchingTokenToClause(TokenIterator& it, const Tokenizer& tokens, StatementType type) {
    switch (type) {
        case SELECT:
            forwardMatchingToken(it, tokens.end(), {WHERE_CLAUSE, HAVING_CLAUSE});
            return true;
        case INSERT:
            forwardMatchingToken(it, tokens.end(), {VALUES_CLAUSE, WHERE_CLAUSE});
            return true;
        case UPDATE:
            forwardMatchingToken(it, tokens.end(), {WHERE_CLAUSE, SET_CLAUSE});
            return true;
        case DELETE:
            forwardMatchingToken(it, tokens.end(), {WHERE_CLAUSE});
            return true;
        case CALL:
            return true;
        case SCHEMA_CHANGE:
        case NOT_A_STATEMENT:
            return false;
    }
    return false;
}

void SQLNormalizer::forwardMatchingToken(TokenIterator& it, const TokenIterator& end,
                                         std::initializer_list<std::string_view> clauses) {
    while (it != end) {
        output_ += *it;
        const bool isClause = std::find(clauses.begin(), clauses.end(), *it) != clauses.end();
        ++it;
        if (isClause) {
            return;
        }
    }
}

void SQLNormalizer::normalize(TokenIterator& it, const Tokenizer& tokens) {
    const TokenIterator end = tokens.end();
    // A quote right after a backslash token is escaped and copied like any other token.
    bool previousIsBackslash = false;
    while (it != end) {
        const std::string& token = *it;
        if (!previousIsBackslash && (token == SINGLE_QUOTE || token == DOUBLE_QUOTE)) {
            output_ += CONSTANT_REPLACER;
            handleQuote(it, end, token == SINGLE_QUOTE ? SINGLE_QUOTE : DOUBLE_QUOTE);
            if (it == end) {
                return;
            }
            previousIsBackslash = false;
        } else {
            if (isNumeric(token) || isBoolean(token)) {
                output_ += CONSTANT_REPLACER;
            } else {
                output_ += token;
            }
            previousIsBackslash = token == kBackslash;
        }
        ++it;
    }
}

void SQLNormalizer::handleQuote(TokenIterator& it, const TokenIterator& end, std::string_view quote) {
    ++it;
    bool previousIsBackslash = false;
    while (it != end && (*it != quote || previousIsBackslash)) {
        previousIsBackslash = *it == kBackslash;
        ++it;
    }
}

}  // namespace agent
}  // namespace vln
