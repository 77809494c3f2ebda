// What reading JSON costs where the program reads it:
// - a stratum mining.notify line (parse_json, the tree the codec reads);
// - a CapStash block template of 2,000 transactions, 4.3 MB (parse_bounded_json
//   within the node reply budget, invalid UTF-8 replaced);
// - the syntax check every reader runs first, alone, on each of those;
// - a node answer of "[", 16,777,000 line feeds and "x": its error.
// Each reports bytes per second.
//   build/bench/json_bench
#include <benchmark/benchmark.h>

#include <string>

#include "json/bounded_json.h"
#include "json/json.h"
#include "json/syntax.h"

namespace {

using namespace drovik;

const std::string& notify_line() {
  static const std::string line =
      R"({"id":null,"method":"mining.notify","params":["6f1a2b",)"
      R"("00000020e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
      R"("01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff20",)"
      R"("0affffffff0100f2052a01000000434104678afdb0fe5548271967f1a67130b7105cd6a828e03909a6",)"
      R"(["9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
      R"("60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752"],)"
      R"("20000000","1d00ffff","5f5e1000",true,1.5]})";
  return line;
}

const std::string& block_template() {
  static const std::string text = [] {
    std::string out = R"({"result":{"version":536870912,"previousblockhash":")" +
                      std::string(64, 'a') + R"(","transactions":[)";
    for (int i = 0; i < 2'000; ++i) {
      if (i > 0) out += ',';
      out += R"({"data":")" + std::string(2'000, '0' + i % 10) + R"(","txid":")" +
             std::string(64, 'b') + R"(","fee":)" + std::to_string(i * 7) + "}";
    }
    out += R"(],"coinbasevalue":5000000000,"bits":"1d00ffff","height":7,"curtime":1700000000},)"
           R"("error":null,"id":"1"})";
    return out;
  }();
  return text;
}

constexpr json::JsonBudget kNodeBudget{.max_depth = json::kMaxJsonDepth,
                                       .max_values = 1'000'000,
                                       .max_items = 50'000,
                                       .max_string_bytes = 16 << 20};

void BM_StratumLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse_json(notify_line()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * notify_line().size()));
}
BENCHMARK(BM_StratumLine);

void BM_BlockTemplate(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        json::parse_bounded_json(block_template(), kNodeBudget, json::InvalidUtf8::Replace));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_template().size()));
}
BENCHMARK(BM_BlockTemplate)->Unit(benchmark::kMillisecond);

void BM_CheckStratumLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::check_json_syntax(notify_line()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * notify_line().size()));
}
BENCHMARK(BM_CheckStratumLine);

void BM_CheckBlockTemplate(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::check_json_syntax(block_template(), json::InvalidUtf8::Replace));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_template().size()));
}
BENCHMARK(BM_CheckBlockTemplate)->Unit(benchmark::kMillisecond);

void BM_WrongByteAfterALongRun(benchmark::State& state) {
  const std::string text = "[" + std::string(16'777'000, '\n') + "x";
  for (auto _ : state) benchmark::DoNotOptimize(json::parse_bounded_json(text, kNodeBudget));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WrongByteAfterALongRun)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
