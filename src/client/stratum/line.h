// One stratum message: a JSON object on one line with an optional request id,
// a payload (command, error or result) whose members stand in the same object,
// and an optional "jsonrpc" text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/stratum/command.h"
#include "client/stratum/error.h"
#include "client/stratum/json.h"
#include "client/stratum/result.h"
#include "common/status.h"

namespace drovik::stratum {

struct ErrorPayload {
  StratumError error;
  friend bool operator==(const ErrorPayload&, const ErrorPayload&) = default;
};

struct ResultPayload {
  StratumResult result;
  friend bool operator==(const ResultPayload&, const ResultPayload&) = default;
};

// A notification (no id) with a method this client does not know, such as
// client.show_message: the session skips it. Only the line codec makes one
// (`unknown_notification_method`); the full read of a line never does.
struct UnknownNotification {
  std::string method;
  friend bool operator==(const UnknownNotification&, const UnknownNotification&) = default;
};

// The first three are tried in this order when a line is read.
using StratumLinePayload =
    std::variant<StratumCommand, ErrorPayload, ResultPayload, UnknownNotification>;

struct StratumLine {
  std::optional<std::uint32_t> id;
  StratumLinePayload payload;
  std::optional<std::string> jsonrpc;

  const StratumCommand* command() const { return std::get_if<StratumCommand>(&payload); }
  const StratumError* error() const {
    const auto* p = std::get_if<ErrorPayload>(&payload);
    return p != nullptr ? &p->error : nullptr;
  }
  const StratumResult* result() const {
    const auto* p = std::get_if<ResultPayload>(&payload);
    return p != nullptr ? &p->result : nullptr;
  }
  const UnknownNotification* unknown_notification() const {
    return std::get_if<UnknownNotification>(&payload);
  }

  friend bool operator==(const StratumLine&, const StratumLine&) = default;
};

// Reads one line's text. Errors carry " at line L column C".
Expected<StratumLine> read_stratum_line(std::string_view text);

// The same read on text already parsed into `root`; `text` gives positions.
Expected<StratumLine> read_stratum_line(const JsonNode& root, std::string_view text);

// The method of `root` when it is a notification whose method is no known
// one: an object with one "method" member, a string naming no accepted
// method, no "id" or a null one, a "jsonrpc" that is a string or null when
// present, and neither "result" nor "error". Anything else gives nothing.
std::optional<std::string> unknown_notification_method(const JsonNode& root);

// The line as a JSON object: "id" (null when none) first, then the payload's
// members, then "jsonrpc" when present.
JsonValue to_json(const StratumLine& line);

// StratumLine { id: Some(12), payload: StratumCommand(MiningPong(None)), jsonrpc: Some("2.0") }
std::string debug_text(const StratumLinePayload& payload);
std::string debug_text(const StratumLine& line);

}  // namespace drovik::stratum
