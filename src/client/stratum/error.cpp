#include "client/stratum/error.h"

#include <fmt/format.h>

#include "common/peer_text.h"
#include "common/text.h"

namespace drovik::stratum {
namespace {

constexpr std::size_t kMaxLoggedMessage = 512;

StratumErrorCode code_from(const JsonNode* node) {
  if (node == nullptr) return StratumErrorCode::Unknown;
  const auto v = node->as_u64();
  if (!v || node->kind == JsonKind::Integer) return StratumErrorCode::Unknown;
  if (*v >= 21 && *v <= 25) return static_cast<StratumErrorCode>(*v);
  return StratumErrorCode::Unknown;
}

}  // namespace

std::string_view wire_name(StratumErrorCode code) {
  switch (code) {
    case StratumErrorCode::JobNotFound:
      return "job-not-found";
    case StratumErrorCode::DuplicateShare:
      return "duplicate-share";
    case StratumErrorCode::LowDifficultyShare:
      return "low-difficulty-share";
    case StratumErrorCode::Unauthorized:
      return "unauthorized";
    case StratumErrorCode::NotSubscribed:
      return "not-subscribed";
    case StratumErrorCode::Unknown:
      break;
  }
  return "unknown";
}

std::string_view debug_text(StratumErrorCode code) {
  switch (code) {
    case StratumErrorCode::JobNotFound:
      return "JobNotFound";
    case StratumErrorCode::DuplicateShare:
      return "DuplicateShare";
    case StratumErrorCode::LowDifficultyShare:
      return "LowDifficultyShare";
    case StratumErrorCode::Unauthorized:
      return "Unauthorized";
    case StratumErrorCode::NotSubscribed:
      return "NotSubscribed";
    case StratumErrorCode::Unknown:
      break;
  }
  return "Unknown";
}

std::optional<StratumError> read_stratum_error(const JsonNode& node) {
  switch (node.kind) {
    case JsonKind::Null:
      return std::nullopt;
    case JsonKind::Bool:
    case JsonKind::Integer:
    case JsonKind::Unsigned:
    case JsonKind::Float:
      return StratumError{StratumErrorCode::Unknown, sorted_compact_json(node), std::nullopt};
    case JsonKind::String:
      return StratumError{StratumErrorCode::Unknown, node.text, std::nullopt};
    case JsonKind::Array: {
      if (node.children.size() < 2) return std::nullopt;
      StratumError e;
      e.code = code_from(&node.children[0]);
      const JsonNode& msg = node.children[1];
      e.message = msg.is_string() ? msg.text : sorted_compact_json(msg);
      if (node.children.size() >= 3) e.data = to_json_value(node.children[2]);
      return e;
    }
    case JsonKind::Object: {
      // Repeated names: the last one counts, as for any held JSON object.
      const JsonNode* code = nullptr;
      const JsonNode* message = nullptr;
      const JsonNode* msg = nullptr;
      const JsonNode* data = nullptr;
      for (const auto& m : node.children) {
        if (m.key == "code")
          code = &m;
        else if (m.key == "message")
          message = &m;
        else if (m.key == "msg")
          msg = &m;
        else if (m.key == "data")
          data = &m;
      }
      StratumError e;
      e.code = code_from(code);
      const JsonNode* text = message != nullptr ? message : msg;
      e.message = (text != nullptr && text->is_string()) ? text->text : sorted_compact_json(node);
      if (data != nullptr) e.data = to_json_value(*data);
      return e;
    }
  }
  return std::nullopt;
}

JsonValue to_json(const StratumError& error) {
  auto out = JsonValue::array();
  out.push_back(std::string(wire_name(error.code)));
  out.push_back(error.message);
  out.push_back(error.data ? *error.data : JsonValue(nullptr));
  return out;
}

std::string debug_text(const StratumError& error) {
  return bounded_debug(fmt::format(
      "StratumError({}, {}, {})", debug_text(error.code), debug_string(error.message),
      error.data ? fmt::format("Some({})", json_debug(*error.data)) : std::string("None")));
}

std::string loggable_message(const StratumError& error) {
  return peer_text(error.message, kMaxLoggedMessage);
}

}  // namespace drovik::stratum
