#include "client/stratum/line.h"

#include <fmt/format.h>

#include <vector>

namespace drovik::stratum {
namespace {

// Reads "error" or "result" from the kept members: present exactly once.
template <typename Read>
auto read_single(const std::vector<const JsonNode*>& members, std::string_view name, Read read)
    -> decltype(read(*members.front())) {
  const JsonNode* found = nullptr;
  for (const JsonNode* m : members) {
    if (m->key != name) continue;
    if (found != nullptr) return make_error("duplicate field `{}`", name);
    found = m;
  }
  if (found == nullptr) return make_error("missing field `{}`", name);
  return read(*found);
}

Expected<StratumLinePayload> read_payload(const std::vector<const JsonNode*>& members) {
  if (auto command = read_stratum_command(members)) return StratumLinePayload{std::move(*command)};
  auto error = read_single(members, "error", [](const JsonNode& n) -> Expected<StratumError> {
    auto e = read_stratum_error(n);
    if (!e) return Error{"invalid stratum error"};
    return std::move(*e);
  });
  if (error) return StratumLinePayload{ErrorPayload{std::move(*error)}};
  auto result =
      read_single(members, "result", [](const JsonNode& n) { return read_stratum_result(n); });
  if (result) return StratumLinePayload{ResultPayload{std::move(*result)}};
  return Error{"data did not match any variant of untagged enum StratumLinePayload"};
}

}  // namespace

Expected<StratumLine> read_stratum_line(std::string_view text, ForeignIds foreign_ids) {
  auto root = parse_json(text);
  if (!root) return std::move(root).error();
  return read_stratum_line(*root, text, foreign_ids);
}

Expected<StratumLine> read_stratum_line(const JsonNode& root, std::string_view text,
                                        ForeignIds foreign_ids) {
  if (!root.is_object()) {
    return Error{with_position(
        fmt::format("invalid type: {}, expected struct StratumLine", describe_unexpected(root)),
        text, root.end)};
  }
  StratumLine line;
  bool seen_id = false;
  bool seen_jsonrpc = false;
  std::vector<const JsonNode*> kept;
  for (const auto& m : root.children) {
    if (m.key == "id") {
      if (seen_id) return Error{with_position("duplicate field `id`", text, m.key_end)};
      seen_id = true;
      if (m.is_null()) continue;
      const auto id = m.as_u32();
      // Never a request this client sent: those ids are all u32. Cut to one,
      // such an id would charge an answer to another request.
      if (!id && foreign_ids == ForeignIds::NoId && (m.is_string() || m.is_number())) continue;
      if (m.kind == JsonKind::Unsigned || m.kind == JsonKind::Integer) {
        if (!id) {
          return Error{with_position(
              fmt::format("invalid value: {}, expected u32", describe_unexpected(m)), text, m.end)};
        }
        line.id = *id;
        continue;
      }
      return Error{with_position(
          fmt::format("invalid type: {}, expected u32", describe_unexpected(m)), text, m.end)};
    }
    if (m.key == "jsonrpc") {
      if (seen_jsonrpc) return Error{with_position("duplicate field `jsonrpc`", text, m.key_end)};
      seen_jsonrpc = true;
      if (m.is_null()) continue;
      if (!m.is_string()) {
        return Error{with_position(
            fmt::format("invalid type: {}, expected a string", describe_unexpected(m)), text,
            m.end)};
      }
      line.jsonrpc = m.text;
      continue;
    }
    kept.push_back(&m);
  }
  auto payload = read_payload(kept);
  if (!payload) return Error{with_position(payload.error().message, text, root.end)};
  line.payload = std::move(*payload);
  return line;
}

std::optional<StratumLinePayload> unknown_method_payload(const JsonNode& root) {
  if (!root.is_object()) return std::nullopt;
  const JsonNode* method = nullptr;
  const JsonNode* id = nullptr;
  for (const auto& m : root.children) {
    if (m.key == "method") {
      if (method != nullptr) return std::nullopt;
      method = &m;
    } else if (m.key == "id") {
      id = &m;
    } else if (m.key == "jsonrpc") {
      if (!m.is_null() && !m.is_string()) return std::nullopt;
    } else if (m.key == "result" || m.key == "error") {
      return std::nullopt;
    }
  }
  if (method == nullptr || !method->is_string() || is_method_name(method->text)) {
    return std::nullopt;
  }
  // An id is echoed in the answer: only a number or a short text is worth
  // one; any other is answered by nothing, as a notification.
  const bool echoable =
      id != nullptr && (id->kind == JsonKind::Integer || id->kind == JsonKind::Unsigned ||
                        (id->is_string() && id->text.size() <= kMaxEchoedIdBytes));
  if (!echoable) return StratumLinePayload{UnknownNotification{method->text}};
  return StratumLinePayload{UnknownRequest{method->text, to_json_value(*id)}};
}

StratumLine method_not_found(const UnknownRequest& request,
                             const std::optional<std::string>& request_jsonrpc) {
  std::optional<std::string> jsonrpc;
  if (request_jsonrpc == "2.0") jsonrpc = "2.0";
  return StratumLine{std::nullopt, MethodNotFound{request.id}, std::move(jsonrpc)};
}

JsonValue to_json(const StratumLine& line) {
  JsonValue out = JsonValue::object();
  out["id"] = line.id ? JsonValue(*line.id) : JsonValue(nullptr);
  if (const auto* command = line.command()) {
    write_command(*command, out);
  } else if (const auto* error = line.error()) {
    out["error"] = to_json(*error);
  } else if (const auto* result = line.result()) {
    out["result"] = to_json(*result);
  } else if (const auto* unknown = line.unknown_notification()) {
    out["method"] = unknown->method;
    out["params"] = nullptr;
  } else if (const auto* request = line.unknown_request()) {
    out["id"] = request->id;
    out["method"] = request->method;
    out["params"] = nullptr;
  } else {
    constexpr int kMethodNotFound = -32601;
    constexpr const char* kMessage = "Method not found";
    out["id"] = std::get<MethodNotFound>(line.payload).id;
    if (line.jsonrpc == "2.0") {
      JsonValue error = JsonValue::object();
      error["code"] = kMethodNotFound;
      error["message"] = kMessage;
      out["error"] = std::move(error);
    } else {
      out["result"] = nullptr;
      out["error"] = JsonValue::array({kMethodNotFound, kMessage, nullptr});
    }
  }
  if (line.jsonrpc) out["jsonrpc"] = *line.jsonrpc;
  return out;
}

namespace {

std::string unbounded_debug_text(const StratumLinePayload& payload) {
  if (const auto* c = std::get_if<StratumCommand>(&payload))
    return fmt::format("StratumCommand({})", debug_text(*c));
  if (const auto* e = std::get_if<ErrorPayload>(&payload)) {
    return fmt::format("StratumError {{ error: {} }}", debug_text(e->error));
  }
  if (const auto* u = std::get_if<UnknownNotification>(&payload)) {
    return fmt::format("UnknownNotification {{ method: {} }}", debug_string(u->method));
  }
  if (const auto* r = std::get_if<UnknownRequest>(&payload)) {
    return fmt::format("UnknownRequest {{ method: {}, id: {} }}", debug_string(r->method),
                       json_debug(r->id));
  }
  if (const auto* m = std::get_if<MethodNotFound>(&payload)) {
    return fmt::format("MethodNotFound {{ id: {} }}", json_debug(m->id));
  }
  return fmt::format("StratumResult {{ result: {} }}",
                     debug_text(std::get<ResultPayload>(payload).result));
}

}  // namespace

std::string debug_text(const StratumLinePayload& payload) {
  return bounded_debug(unbounded_debug_text(payload));
}

std::string debug_text(const StratumLine& line) {
  return bounded_debug(fmt::format(
      "StratumLine {{ id: {}, payload: {}, jsonrpc: {} }}",
      line.id ? fmt::format("Some({})", *line.id) : std::string("None"), debug_text(line.payload),
      line.jsonrpc ? fmt::format("Some({})", debug_string(*line.jsonrpc)) : std::string("None")));
}

}  // namespace drovik::stratum
