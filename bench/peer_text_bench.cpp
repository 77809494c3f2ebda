// What one peer text costs on its way to a line, with a password, a user
// name and their credential among the process's secrets:
// - `peer_text` (512 bytes shown) and `debug_string` (4,096 bytes shown, as
//   the stratum codec quotes a line it cannot read) of 6 KiB texts: plain
//   words, percent escapes nested 16 levels deep, and the first seven
//   characters of the password over and over.
// - `blank_written_secrets`, the look every written line gets: an ordinary
//   share line, and a line quoting each of the texts above, with and
//   without secrets in the process.
//   build/bench/peer_text_bench
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/peer_text.h"
#include "json/json.h"

namespace {

using namespace drovik;

constexpr std::size_t kTextBytes = 6 * 1024;

std::string repeated(std::string_view piece) {
  std::string out;
  while (out.size() + piece.size() <= kTextBytes) out += piece;
  return out;
}

// "A" percent-encoded 16 times over: "%" then "25" fifteen times, then "41".
std::string nested_percent() {
  std::string piece = "%";
  for (int i = 0; i < 15; ++i) piece += "25";
  return repeated(piece + "41");
}

enum TextKind { kPlain, kNest, kSecretPrefix };

std::string text_of(int kind) {
  switch (kind) {
    case kPlain:
      return repeated("share rejected: low difficulty share of job 6f1a ");
    case kNest:
      return nested_percent();
    default:
      return repeated("hunter2 ");
  }
}

struct Secrets {
  Secrets() {
    forget_process_secrets();
    add_process_secrets(basic_login_secrets("someone", "hunter2Secret9"));
  }
  ~Secrets() { forget_process_secrets(); }
};

void BM_PeerText(benchmark::State& state) {
  const Secrets secrets;
  const std::string text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(peer_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PeerText)
    ->ArgName("plain0_nest1_prefix2")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);

void BM_DebugString(benchmark::State& state) {
  const Secrets secrets;
  const std::string text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::debug_string(text, 4096));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DebugString)
    ->ArgName("plain0_nest1_prefix2")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond);

// Arg 0-2: a line quoting the texts above (4 KiB of them); 3: a share line.
std::string line_of(int kind) {
  if (kind == 3) {
    return "[12:00:00] [INFO] GPU #0: Share accepted (Job id: 6f1a2b) diff 1.25 K in 38 ms "
           "by rig1";
  }
  return "Client closed with error: " + json::debug_string(text_of(kind), 4096);
}

void BM_WrittenLine(benchmark::State& state) {
  std::optional<Secrets> secrets;
  if (state.range(1) != 0) secrets.emplace();
  const std::string line = line_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string written = line;
    blank_written_secrets(written);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_WrittenLine)
    ->ArgNames({"plain0_nest1_prefix2_share3", "secrets"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
