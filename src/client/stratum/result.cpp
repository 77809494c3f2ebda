#include "client/stratum/result.h"

#include <fmt/format.h>

namespace drovik::stratum {
namespace {

std::optional<EthResult> read_eth(const JsonNode& n) {
  if (!n.is_array() || n.children.size() != 2) return std::nullopt;
  const auto& flag = n.children[0];
  const auto& text = n.children[1];
  if (flag.kind != JsonKind::Bool || !text.is_string()) return std::nullopt;
  return EthResult{flag.boolean, text.text};
}

std::optional<SubscribeXelisResult> read_subscribe_xelis(const JsonNode& n) {
  if (!n.is_array() || n.children.size() != 4) return std::nullopt;
  const auto& c = n.children;
  const auto size = c[2].as_u32();
  if (!c[0].is_string() || !c[1].is_string() || !size || !c[3].is_string()) return std::nullopt;
  return SubscribeXelisResult{c[0].text, c[1].text, *size, c[3].text};
}

std::optional<SubscribeResult> read_subscribe_result(const JsonNode& n) {
  if (!n.is_array() || n.children.size() != 3) return std::nullopt;
  const auto& c = n.children;
  const auto size = c[2].as_u32();
  if (!c[0].is_array() || !c[1].is_string() || !size) return std::nullopt;
  SubscribeResult out;
  for (const auto& pair : c[0].children) {
    if (!pair.is_array() || pair.children.size() != 2 || !pair.children[0].is_string() ||
        !pair.children[1].is_string()) {
      return std::nullopt;
    }
    out.subscriptions.emplace_back(pair.children[0].text, pair.children[1].text);
  }
  out.extranonce = c[1].text;
  out.extranonce_size = *size;
  return out;
}

std::optional<ShareResult> read_share(const JsonNode& n) {
  if (!n.is_object()) return std::nullopt;
  const JsonNode* accepted = nullptr;
  const JsonNode* block_hash = nullptr;
  for (const auto& m : n.children) {
    if (m.key == "accepted") {
      if (accepted != nullptr) return std::nullopt;
      accepted = &m;
    } else if (m.key == "block_hash") {
      if (block_hash != nullptr) return std::nullopt;
      block_hash = &m;
    }
  }
  if (accepted == nullptr || accepted->kind != JsonKind::Bool) return std::nullopt;
  ShareResult out{accepted->boolean, std::nullopt};
  if (block_hash != nullptr && !block_hash->is_null()) {
    if (!block_hash->is_string()) return std::nullopt;
    out.block_hash = block_hash->text;
  }
  return out;
}

}  // namespace

std::string debug_quoted_list(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (debug_text_full(out)) return bounded_debug(std::move(out));
    if (i != 0) out += ", ";
    out += fmt::format("({}, {})", debug_string(pairs[i].first), debug_string(pairs[i].second));
  }
  return bounded_debug(out + "]");
}

Expected<StratumResult> read_stratum_result(const JsonNode& n) {
  if (n.kind == JsonKind::Bool) return StratumResult{PlainResult{n.boolean}};
  if (n.is_null()) return StratumResult{PlainResult{std::nullopt}};
  if (auto r = read_eth(n)) return StratumResult{std::move(*r)};
  if (auto r = read_subscribe_xelis(n)) return StratumResult{std::move(*r)};
  if (auto r = read_subscribe_result(n)) return StratumResult{std::move(*r)};
  if (auto r = read_veska_attestation(n)) return StratumResult{std::move(*r)};
  if (auto r = read_share(n)) return StratumResult{std::move(*r)};
  return Error{"data did not match any variant of untagged enum StratumResult"};
}

JsonValue to_json(const StratumResult& result) {
  struct Writer {
    JsonValue operator()(const PlainResult& r) const {
      return r.accepted ? JsonValue(*r.accepted) : JsonValue(nullptr);
    }
    JsonValue operator()(const EthResult& r) const {
      return JsonValue::array({r.accepted, r.text});
    }
    JsonValue operator()(const SubscribeXelisResult& r) const {
      return JsonValue::array({r.session, r.extranonce, r.extranonce_size, r.public_key});
    }
    JsonValue operator()(const SubscribeResult& r) const {
      auto list = JsonValue::array();
      for (const auto& [method, id] : r.subscriptions)
        list.push_back(JsonValue::array({method, id}));
      return JsonValue::array({std::move(list), r.extranonce, r.extranonce_size});
    }
    JsonValue operator()(const VeskaAttestation& r) const { return to_json(r); }
    JsonValue operator()(const ShareResult& r) const {
      JsonValue out = JsonValue::object();
      out["accepted"] = r.accepted;
      out["block_hash"] = r.block_hash ? JsonValue(*r.block_hash) : JsonValue(nullptr);
      return out;
    }
  };
  return std::visit(Writer{}, result);
}

std::string debug_text(const StratumResult& result) {
  struct Debug {
    std::string operator()(const PlainResult& r) const {
      if (!r.accepted) return "Plain(None)";
      return *r.accepted ? "Plain(Some(true))" : "Plain(Some(false))";
    }
    std::string operator()(const EthResult& r) const {
      return fmt::format("Eth(({}, {}))", r.accepted, debug_string(r.text));
    }
    std::string operator()(const SubscribeXelisResult& r) const {
      return fmt::format("SubscribeXelis(({}, {}, {}, {}))", debug_string(r.session),
                         debug_string(r.extranonce), r.extranonce_size, debug_string(r.public_key));
    }
    std::string operator()(const SubscribeResult& r) const {
      return fmt::format("Subscribe(({}, {}, {}))", debug_quoted_list(r.subscriptions),
                         debug_string(r.extranonce), r.extranonce_size);
    }
    std::string operator()(const VeskaAttestation& r) const {
      return fmt::format("VeskaAttestation({})", debug_text(r));
    }
    std::string operator()(const ShareResult& r) const {
      return fmt::format("ShareResult {{ accepted: {}, block_hash: {} }}", r.accepted,
                         r.block_hash ? fmt::format("Some({})", debug_string(*r.block_hash))
                                      : std::string("None"));
    }
  };
  return bounded_debug(std::visit(Debug{}, result));
}

}  // namespace drovik::stratum
