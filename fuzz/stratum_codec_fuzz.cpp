// Feeds arbitrary bytes to the stratum line codec and envelope reader.
//
// Input: the first byte picks how many bytes each simulated socket read
// brings; the rest is the stream. Besides "no crash", every decoded line must
// encode, decode again, and settle on a fixed wire text after one more round
// (the first round may rename an error code or drop a repeated member).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/stratum/codec.h"

namespace {

using namespace drovik::stratum;

void require(bool condition) {
  if (!condition) std::abort();
}

std::string encode(const StratumLine& line) {
  auto text = encode_line_text(line);
  require(text.has_value());  // decoded text is valid UTF-8, so writing cannot fail
  return *text;
}

StratumLine decode(const std::string& text) {
  auto parsed = parse_stratum_line(text, false);
  require(std::holds_alternative<StratumLine>(parsed));
  return std::get<StratumLine>(std::move(parsed));
}

void check_round_trip(const StratumLine& line) {
  const std::string first = encode(line);
  const std::string second = encode(decode(first));
  const std::string third = encode(decode(second));
  require(second == third);
  (void)debug_text(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 64 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)read_stratum_line(stream);

  StratumCodec codec;
  ReadBuffer buffer(16);
  std::size_t fed = 0;
  bool ended = false;
  while (!ended) {
    const bool eof = fed == stream.size();
    if (!eof) {
      const std::size_t n = std::min(step, stream.size() - fed);
      buffer.append(stream.substr(fed, n));
      fed += n;
    }
    for (;;) {
      DecodeResult r = eof ? codec.decode_eof(buffer) : codec.decode(buffer);
      if (std::holds_alternative<std::monostate>(r)) {
        ended = eof;
        break;
      }
      if (const auto* line = std::get_if<StratumLine>(&r)) {
        check_round_trip(*line);
        // The answer to a pool's request reads back as an error answer.
        if (const auto* request = line->unknown_request()) {
          const auto answer = method_not_found(*request, line->jsonrpc);
          require(decode(encode(answer)).error() != nullptr);
          check_round_trip(answer);
        }
        continue;
      }
      (void)std::get<StratumCodecError>(r).display();
      ended = true;  // an error ends the connection
      break;
    }
  }
  return 0;
}
