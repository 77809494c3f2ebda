#include "client/stratum/attestation.h"

#include <fmt/format.h>

#include "client/stratum/record_reader.h"

namespace drovik::stratum {

std::optional<VeskaAttestation> read_veska_attestation(const JsonNode& node) {
  static constexpr std::array<std::string_view, 6> kNames{"pool",         "host",       "issued_at",
                                                          "client_nonce", "session_id", "sig"};
  const auto f = detail::record_fields(node, kNames);
  if (!f) return std::nullopt;
  auto pool = detail::required_text((*f)[0]);
  auto host = detail::required_text((*f)[1]);
  const auto issued_at = (*f)[2] == nullptr ? std::nullopt : (*f)[2]->as_u64();
  auto nonce = detail::required_text((*f)[3]);
  auto session = detail::required_text((*f)[4]);
  auto sig = detail::required_text((*f)[5]);
  if (!pool || !host || !issued_at || !nonce || !session || !sig) return std::nullopt;
  return VeskaAttestation{std::move(*pool),  std::move(*host),    *issued_at,
                          std::move(*nonce), std::move(*session), std::move(*sig)};
}

JsonValue to_json(const VeskaAttestation& r) {
  JsonValue out = JsonValue::object();
  out["pool"] = r.pool;
  out["host"] = r.host;
  out["issued_at"] = r.issued_at;
  out["client_nonce"] = r.client_nonce;
  out["session_id"] = r.session_id;
  out["sig"] = r.sig;
  return out;
}

std::string debug_text(const VeskaAttestation& r) {
  return bounded_debug(fmt::format(
      "VeskaAttestation {{ pool: {}, host: {}, issued_at: {}, client_nonce: {}, session_id: {}, "
      "sig: {} }}",
      debug_string(r.pool), debug_string(r.host), r.issued_at, debug_string(r.client_nonce),
      debug_string(r.session_id), debug_string(r.sig)));
}

}  // namespace drovik::stratum
