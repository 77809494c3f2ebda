// One stratum message: a JSON object on one line with an optional request id,
// a payload (command, error or result) whose members stand in the same object,
// and an optional "jsonrpc" text.
#pragma once

#include <cstddef>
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

// A request (an id that is not null) with a method this client does not
// know, such as client.get_version: the session answers it with
// `MethodNotFound`. The id is echoed, so only an integer or a text of at most
// `kMaxEchoedIdBytes` makes one; a request with any other id is taken as an
// `UnknownNotification`. Only the line codec makes one.
struct UnknownRequest {
  std::string method;
  JsonValue id;
  friend bool operator==(const UnknownRequest&, const UnknownRequest&) = default;
};

inline constexpr std::size_t kMaxEchoedIdBytes = 64;

// The answer to an `UnknownRequest`, with its id: the JSON-RPC error -32601
// "Method not found". Written {"id":..,"error":{"code":-32601,"message":..}}
// when the line's jsonrpc is "2.0", else in plain stratum's form
// {"id":..,"result":null,"error":[-32601,"Method not found",null]}.
struct MethodNotFound {
  JsonValue id;
  friend bool operator==(const MethodNotFound&, const MethodNotFound&) = default;
};

// The first three are tried in this order when a line is read.
using StratumLinePayload = std::variant<StratumCommand, ErrorPayload, ResultPayload,
                                        UnknownNotification, UnknownRequest, MethodNotFound>;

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
  const UnknownRequest* unknown_request() const { return std::get_if<UnknownRequest>(&payload); }

  friend bool operator==(const StratumLine&, const StratumLine&) = default;
};

// How a line's "id" reads when it is a string or a number but no u32.
enum class ForeignIds {
  Fail,  // the line fails, as an invalid type or value
  NoId,  // the line has no id: a pool's request of a known method is handled
         // as a notification, and an answer can match no request sent
};

// Reads one line's text. Errors carry " at line L column C".
Expected<StratumLine> read_stratum_line(std::string_view text,
                                        ForeignIds foreign_ids = ForeignIds::Fail);

// The same read on text already parsed into `root`; `text` gives positions.
Expected<StratumLine> read_stratum_line(const JsonNode& root, std::string_view text,
                                        ForeignIds foreign_ids = ForeignIds::Fail);

// `root` as a line of a method no dialect knows: an object with one "method"
// member, a string naming no accepted method, a "jsonrpc" that is a string or
// null when present, and neither "result" nor "error". No "id", a null one or
// one that cannot be echoed gives an `UnknownNotification`, an integer or a
// short text an `UnknownRequest`. Anything else gives nothing.
std::optional<StratumLinePayload> unknown_method_payload(const JsonNode& root);

// The answer to a request of a method this client does not know.
StratumLine method_not_found(const UnknownRequest& request,
                             const std::optional<std::string>& request_jsonrpc);

// The line as a JSON object: "id" (null when none) first, then the payload's
// members, then "jsonrpc" when present.
JsonValue to_json(const StratumLine& line);

// StratumLine { id: Some(12), payload: StratumCommand(MiningPong(None)), jsonrpc: Some("2.0") }
std::string debug_text(const StratumLinePayload& payload);
std::string debug_text(const StratumLine& line);

}  // namespace drovik::stratum
