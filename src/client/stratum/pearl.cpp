#include "client/stratum/pearl.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "client/stratum/record_reader.h"
#include "common/text.h"

namespace drovik::stratum {
namespace {

using detail::optional_f64;
using detail::optional_u64;
using detail::record_fields;
using detail::required_text;

// None, infinite or not a number is written as null.
JsonValue float_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

// Hexadecimal digits to bytes, with the reasons a hex decoder gives.
Expected<std::vector<std::uint8_t>> decode_pearl_hex(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  const auto fault = decode_hex_into(hex, out.data());
  if (!fault) return out;
  if (fault->kind == HexFault::Kind::OddLength) return Error{"Odd number of digits"};
  const auto c = static_cast<unsigned char>(hex[fault->position]);
  if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
    return make_error("Invalid character '{}' at position {}", static_cast<char>(c),
                      fault->position);
  }
  return make_error("Invalid character '\\u{{{:x}}}' at position {}", c, fault->position);
}

}  // namespace

Expected<PearlJobFields> pearl_job_fields(const PearlNotifyParams& params) {
  PearlJobFields fields;
  auto header = decode_pearl_hex(params.header);
  if (!header) return make_error("pearl header hex: {}", header.error().message);
  if (header->size() != fields.header.size()) {
    return make_error("pearl header: expected 76 bytes, got {}", header->size());
  }
  std::copy(header->begin(), header->end(), fields.header.begin());
  auto target = decode_pearl_hex(params.target);
  if (!target) return make_error("pearl target hex: {}", target.error().message);
  if (target->size() != fields.target.size()) return Error{"pearl target: expected 32 bytes"};
  std::copy(target->begin(), target->end(), fields.target.begin());
  if (params.difficulty) {
    const double d = *params.difficulty;
    fields.difficulty = std::isnan(d) ? 1.0 : std::max(d, 1.0);
  }
  return fields;
}

PearlCompactSubmitParams pearl_compact_share(std::string job_id, std::uint64_t nonce,
                                             double hashrate) {
  return PearlCompactSubmitParams{std::move(job_id), fmt::format("{:016x}", nonce), hashrate,
                                  std::string(kPearlCompactProtocol),
                                  std::string(kPearlCompactProfile)};
}

PearlSubmitParams pearl_plain_share(std::string job_id, std::string plain_proof, double hashrate) {
  return PearlSubmitParams{std::move(job_id), std::move(plain_proof), hashrate,
                           PearlSubmitShape{256, 256, 4096, 256}};
}

std::optional<PearlNotifyParams> read_pearl_notify(const JsonNode& node) {
  static constexpr std::array<std::string_view, 5> kNames{"job_id", "header", "target", "height",
                                                          "difficulty"};
  const auto f = record_fields(node, kNames);
  if (!f) return std::nullopt;
  auto job_id = required_text((*f)[0]);
  auto header = required_text((*f)[1]);
  auto target = required_text((*f)[2]);
  auto height = optional_u64((*f)[3]);
  auto difficulty = optional_f64((*f)[4]);
  if (!job_id || !header || !target || !height || !difficulty) return std::nullopt;
  return PearlNotifyParams{std::move(*job_id), std::move(*header), std::move(*target), *height,
                           *difficulty};
}

std::optional<PearlSubmitShape> read_pearl_submit_shape(const JsonNode& node) {
  static constexpr std::array<std::string_view, 4> kNames{"rows", "cols", "k", "rank"};
  const auto f = record_fields(node, kNames);
  if (!f) return std::nullopt;
  std::array<std::uint64_t, 4> v{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto x = (*f)[i] == nullptr ? std::nullopt : (*f)[i]->as_u64();
    if (!x) return std::nullopt;
    v[i] = *x;
  }
  return PearlSubmitShape{v[0], v[1], v[2], v[3]};
}

std::optional<PearlSubmitParams> read_pearl_submit(const JsonNode& node) {
  static constexpr std::array<std::string_view, 4> kNames{"job_id", "plain_proof", "hs",
                                                          "lpm_shape"};
  const auto f = record_fields(node, kNames);
  if (!f) return std::nullopt;
  auto job_id = required_text((*f)[0]);
  auto proof = required_text((*f)[1]);
  auto hs = optional_f64((*f)[2]);
  if (!job_id || !proof || !hs) return std::nullopt;
  std::optional<PearlSubmitShape> shape;
  if (const JsonNode* s = (*f)[3]; s != nullptr && !s->is_null()) {
    shape = read_pearl_submit_shape(*s);
    if (!shape) return std::nullopt;
  }
  return PearlSubmitParams{std::move(*job_id), std::move(*proof), *hs, shape};
}

std::optional<PearlCompactSubmitParams> read_pearl_compact_submit(const JsonNode& node) {
  static constexpr std::array<std::string_view, 5> kNames{"job_id", "nonce", "hs", "pearl_protocol",
                                                          "profile"};
  const auto f = record_fields(node, kNames);
  if (!f) return std::nullopt;
  auto job_id = required_text((*f)[0]);
  auto nonce = required_text((*f)[1]);
  auto hs = optional_f64((*f)[2]);
  auto protocol = required_text((*f)[3]);
  auto profile = required_text((*f)[4]);
  if (!job_id || !nonce || !hs || !protocol || !profile) return std::nullopt;
  return PearlCompactSubmitParams{std::move(*job_id), std::move(*nonce), *hs, std::move(*protocol),
                                  std::move(*profile)};
}

JsonValue to_json(const PearlNotifyParams& p) {
  JsonValue out = JsonValue::object();
  out["job_id"] = p.job_id;
  out["header"] = p.header;
  out["target"] = p.target;
  out["height"] = p.height ? JsonValue(*p.height) : JsonValue(nullptr);
  out["difficulty"] = float_or_null(p.difficulty);
  return out;
}

JsonValue to_json(const PearlSubmitShape& s) {
  JsonValue out = JsonValue::object();
  out["rows"] = s.rows;
  out["cols"] = s.cols;
  out["k"] = s.k;
  out["rank"] = s.rank;
  return out;
}

JsonValue to_json(const PearlSubmitParams& p) {
  JsonValue out = JsonValue::object();
  out["job_id"] = p.job_id;
  out["plain_proof"] = p.plain_proof;
  out["hs"] = float_or_null(p.hs);
  if (p.lpm_shape) out["lpm_shape"] = to_json(*p.lpm_shape);
  return out;
}

JsonValue to_json(const PearlCompactSubmitParams& p) {
  JsonValue out = JsonValue::object();
  out["job_id"] = p.job_id;
  out["nonce"] = p.nonce;
  out["hs"] = float_or_null(p.hs);
  out["pearl_protocol"] = p.pearl_protocol;
  out["profile"] = p.profile;
  return out;
}

std::string debug_optional_float(const std::optional<double>& value) {
  return value ? fmt::format("Some({})", debug_float(*value)) : std::string("None");
}

std::string debug_text(const PearlNotifyParams& p) {
  return bounded_debug(fmt::format(
      "PearlNotifyParams {{ job_id: {}, header: {}, target: {}, height: {}, difficulty: {} }}",
      debug_string(p.job_id), debug_string(p.header), debug_string(p.target),
      p.height ? fmt::format("Some({})", *p.height) : std::string("None"),
      debug_optional_float(p.difficulty)));
}

std::string debug_text(const PearlSubmitShape& s) {
  return fmt::format("PearlSubmitShape {{ rows: {}, cols: {}, k: {}, rank: {} }}", s.rows, s.cols,
                     s.k, s.rank);
}

std::string debug_text(const PearlSubmitParams& p) {
  return bounded_debug(fmt::format(
      "PearlSubmitParams {{ job_id: {}, plain_proof: {}, hs: {}, lpm_shape: {} }}",
      debug_string(p.job_id), debug_string(p.plain_proof), debug_optional_float(p.hs),
      p.lpm_shape ? fmt::format("Some({})", debug_text(*p.lpm_shape)) : std::string("None")));
}

std::string debug_text(const PearlCompactSubmitParams& p) {
  return bounded_debug(fmt::format(
      "PearlCompactSubmitParams {{ job_id: {}, nonce: {}, hs: {}, pearl_protocol: {}, profile: {} "
      "}}",
      debug_string(p.job_id), debug_string(p.nonce), debug_optional_float(p.hs),
      debug_string(p.pearl_protocol), debug_string(p.profile)));
}

}  // namespace drovik::stratum
