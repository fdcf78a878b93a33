/*
 * Times one matcher call on a fixed URI for a prefix, a list and a regular expression. Each bench
 * passes its condition type and pattern to a shared runner, which builds everything before the
 * timed loop, and runs once with argument 0 and once with 1.
 */
#include <string>

#include <benchmark/benchmark.h>

#include "Common.pb.h"
#include "agent/core/NullLogger.h"
#include "agent/core/StringMatcher.h"

namespace {

using velanor::pb::Common::StringMatchCondition;

StringMatchCondition conditionOf(StringMatchCondition::Type type, const std::string& pattern) {
    StringMatchCondition condition;
    condition.set_type(type);
    // Comes first and does not occur in the benched URI, so a match has to come from the pattern
    // added after it.
    condition.add_matchstrings("/static/");
    condition.add_matchstrings(pattern);
    return condition;
}

// One URI against a two-pattern condition, the second pattern matching; range(0) selects
// case folding. Regular expressions are compiled on every call, so they set the ceiling.
void runMatch(benchmark::State& state, StringMatchCondition::Type type, const std::string& pattern) {
    const vln::agent::NullLogger logger;
    const vln::agent::naming::StringMatcher matcher(logger);
    const StringMatchCondition condition = conditionOf(type, pattern);
    const std::string uri = "/api/v2/customers/12345/orders/67890";
    const bool foldCase = state.range(0) != 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(matcher.matches(uri, condition, foldCase));
    }
}

void BM_MatchStartsWith(benchmark::State& state) { runMatch(state, StringMatchCondition::STARTS_WITH, "/api/"); }
BENCHMARK(BM_MatchStartsWith)->Arg(0)->Arg(1);

void BM_MatchInList(benchmark::State& state) {
    // The entry equal to the whole URI stands last, behind two that differ.
    runMatch(state, StringMatchCondition::IS_IN_LIST, "/login,/logout,/api/v2/customers/12345/orders/67890");
}
BENCHMARK(BM_MatchInList)->Arg(0)->Arg(1);

void BM_MatchRegex(benchmark::State& state) {
    // Has no end anchor: it covers "/api/v2/customers/12345/orders" and leaves "/67890" over.
    runMatch(state, StringMatchCondition::MATCHES_REGEX, "^/api/v\\d+/customers/\\d+/orders");
}
BENCHMARK(BM_MatchRegex)->Arg(0)->Arg(1);

}  // namespace
