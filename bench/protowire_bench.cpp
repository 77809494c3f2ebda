// Node message handling per block template: decoding a received template
// (validator and parser), encoding the block back, and its debug text.
#include <benchmark/benchmark.h>

#include <string>

#include "protowire/vecnod.h"

namespace {

using namespace drovik::protowire;

// A template response with `transactions` transactions of two inputs and two
// outputs each, hash texts of 64 digits.
std::string template_body(int transactions) {
  ::protowire::VecnodMessage m;
  auto* response = m.mutable_get_block_template_response();
  response->set_is_synced(true);
  auto* block = response->mutable_block();
  auto* header = block->mutable_header();
  header->set_version(1);
  header->add_parents()->add_parent_hashes(std::string(64, 'a'));
  header->set_hash_merkle_root(std::string(64, 'b'));
  header->set_bits(0x1e7fffff);
  header->set_timestamp(1700000000123);
  for (int t = 0; t < transactions; ++t) {
    auto* tx = block->add_transactions();
    tx->set_version(1);
    for (int i = 0; i < 2; ++i) {
      auto* in = tx->add_inputs();
      in->mutable_previous_outpoint()->set_transaction_id(std::string(64, 'c'));
      in->set_signature_script(std::string(130, 'd'));
      auto* out = tx->add_outputs();
      out->set_amount(1000 + static_cast<unsigned>(i));
      out->mutable_script_public_key()->set_script_public_key(std::string(68, 'e'));
    }
    tx->set_subnetwork_id(std::string(40, '0'));
  }
  std::string body;
  encode_vecnod_message(m, body);
  return body;
}

void BM_DecodeTemplate(benchmark::State& state) {
  const std::string body = template_body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto decoded =
        decode_vecnod_message({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeTemplate)->Arg(1)->Arg(100)->Arg(1000);

void BM_EncodeSubmit(benchmark::State& state) {
  const std::string body = template_body(static_cast<int>(state.range(0)));
  auto decoded =
      decode_vecnod_message({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  ::protowire::VecnodMessage submit;
  *submit.mutable_submit_block_request()->mutable_block() =
      decoded.message->get_block_template_response().block();
  std::string out;
  for (auto _ : state) {
    out.clear();
    encode_vecnod_message(submit, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeSubmit)->Arg(1)->Arg(100)->Arg(1000);

void BM_DebugTextBounded(benchmark::State& state) {
  const std::string body = template_body(1000);
  auto decoded =
      decode_vecnod_message({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  for (auto _ : state) benchmark::DoNotOptimize(format_debug_payload(*decoded.message, 4096));
}
BENCHMARK(BM_DebugTextBounded);

}  // namespace
