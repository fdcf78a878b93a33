#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "agent/backends/SQLNormalizer.h"

namespace {

// The typical details text of a database exit call: one object per statement, as the exit call
// uses it.
void BM_NormaliseTypicalSelect(benchmark::State& state) {
    const std::string statement =
        "SELECT o.id, o.total FROM orders o WHERE o.customer_id = 12345 AND o.status = 'SHIPPED' "
        "AND o.total > 99.95 ORDER BY o.created DESC";
    for (auto _ : state) {
        benchmark::DoNotOptimize(vln::agent::SQLNormalizer(statement).getNormalizedQuery());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(statement.size()));
}
BENCHMARK(BM_NormaliseTypicalSelect);

// A multi-row insert of range(0) bytes: every token after "values" is examined.
void BM_NormaliseLongInsert(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0));
    std::string statement = "INSERT INTO events (id, name, weight, flag) VALUES ";
    for (int row = 0; statement.size() < bytes; ++row) {
        statement += "(" + std::to_string(row) + ", 'event \\'" + std::to_string(row) + "\\'', 1.5e3, TRUE),";
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(vln::agent::SQLNormalizer(statement).getNormalizedQuery());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(statement.size()));
}
BENCHMARK(BM_NormaliseLongInsert)->Arg(1024)->Arg(64 * 1024);

// Schema changes are only lower-cased: the cost of reading the statement keyword.
void BM_NormaliseSchemaChange(benchmark::State& state) {
    const std::string statement = "CREATE TABLE orders (id BIGINT PRIMARY KEY, total DECIMAL(10, 2) DEFAULT 0)";
    for (auto _ : state) {
        benchmark::DoNotOptimize(vln::agent::SQLNormalizer(statement).getNormalizedQuery());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(statement.size()));
}
BENCHMARK(BM_NormaliseSchemaChange);

}  // namespace
