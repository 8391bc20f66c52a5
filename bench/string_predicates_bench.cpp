// string_predicates_bench.cpp: the string predicates over patterns that a
// backtracking matcher takes exponential time for ("%a%a...%ab" against a
// long run of "a"), beside plain ones, in the narrow (C.ASCII) and
// multibyte (C.UNICODE_FSS) forms; CONTAINING over a long text; SLEUTH with
// many repetitions.  Prints figures only: time per match and characters of
// text per second.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/data/intl/builtin_collations.h"
#include "engine/data/values/data_types.h"

using namespace Kolvane;

namespace {

// Builds a text type on first use and keeps it for the rest of the run, so creating it costs a
// benchmark at most one slow setup. The id is also the index into made, so it must be below 4.
const CollationObject& text_type(uint16_t id) {
    static CollationObject* made[4] = {};
    if (!made[id])
        made[id] = INTL_builtin_texttype_maker(id)(MEM_default_pool(), id);
    return *made[id];
}

// Gives the characters without copying them. Callers pass the length separately, and the string
// must outlive the pointer.
const uint8_t* bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// A count of zero or less gives an empty string.
std::string repeated(const std::string& piece, int64_t count) {
    std::string out;
    for (int64_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Arguments: text type, run wildcards in the pattern, text length.
void BM_LikePathological(benchmark::State& state) {
    // The ranges follow the order of ArgNames below: 0 is the type, 1 the runs, 2 the text length.
    const CollationObject& type = text_type(static_cast<uint16_t>(state.range(0)));
    // With 10 runs this is ten times "%a" and then "b", 21 characters. The text holds no "b", so
    // the match must fail, and a backtracking matcher would try every split first.
    const std::string pattern = repeated("%a", state.range(1)) + "b";
    const std::string text(static_cast<size_t>(state.range(2)), 'a');
    // Text and pattern are built before the loop and so are not timed. DoNotOptimize keeps the
    // compiler from dropping a call whose answer nobody reads.
    for (auto _ : state)
        benchmark::DoNotOptimize(type.like(bytes(text), text.size(), bytes(pattern), pattern.size(), 0));
    // Counts characters of text rather than calls, so the rates of runs with different text
    // lengths can be compared.
    state.SetItemsProcessed(state.iterations() * state.range(2));
}
BENCHMARK(BM_LikePathological)
    ->ArgNames({"type", "runs", "text"})
    ->Args({CS_ASCII, 10, 1000})
    ->Args({CS_ASCII, 40, 20000})
    ->Args({CS_UNICODE_FSS, 40, 20000})
    ->Unit(benchmark::kMicrosecond);

void BM_LikePlain(benchmark::State& state) {
    const CollationObject& type = text_type(static_cast<uint16_t>(state.range(0)));
    // 100 pieces of 12 characters and the final 5 make 1205. The text starts with "lorem" and ends
    // with "dolor", so this pattern matches.
    const std::string text = repeated("lorem ipsum ", 100) + "dolor";
    const std::string pattern = "lorem%dolor";
    for (auto _ : state)
        benchmark::DoNotOptimize(type.like(bytes(text), text.size(), bytes(pattern), pattern.size(), 0));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LikePlain)->ArgNames({"type"})->Arg(CS_ASCII)->Arg(CS_UNICODE_FSS)->Unit(benchmark::kMicrosecond);

void BM_MatchesPathological(benchmark::State& state) {
    const CollationObject& type = text_type(CS_ASCII);
    // The same shape as the LIKE case with "*" as the wildcard: 40 runs give 81 characters, ending
    // in a "b" that the text lacks.
    const std::string pattern = repeated("*a", state.range(0)) + "b";
    const std::string text(static_cast<size_t>(state.range(1)), 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(type.matches(bytes(text), text.size(), bytes(pattern), pattern.size()));
    state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_MatchesPathological)->ArgNames({"runs", "text"})->Args({40, 20000})->Unit(benchmark::kMicrosecond);

void BM_ContainingWorstCase(benchmark::State& state) {
    const CollationObject& type = text_type(CS_ASCII);
    const std::string text(static_cast<size_t>(state.range(0)), 'a');
    // The mismatch comes at the last character of the pattern. With 20000 and 5000, a plain search
    // would compare 5001 characters at each of 15000 starting places, about 75 million
    // comparisons.
    const std::string pattern = std::string(static_cast<size_t>(state.range(1)), 'a') + "b";
    for (auto _ : state)
        benchmark::DoNotOptimize(type.contains(bytes(text), text.size(), bytes(pattern), pattern.size()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ContainingWorstCase)->ArgNames({"text", "pattern"})->Args({20000, 5000})->Unit(benchmark::kMicrosecond);

void BM_SleuthRepetitions(benchmark::State& state) {
    const CollationObject& type = text_type(CS_NONE);
    // Each group is 10 characters, so 60 groups and the "b" make 601.
    const std::string merged = repeated("a*?*[a-z]*", state.range(0)) + "b";
    const std::string text(static_cast<size_t>(state.range(1)), 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(type.matching2_check(0, bytes(text), text.size(), bytes(merged), merged.size()));
    state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_SleuthRepetitions)->ArgNames({"groups", "text"})->Args({60, 5000})->Unit(benchmark::kMicrosecond);

}  // namespace
