/*
 * Translates between the `method` and `params` of a stratum line and the typed `StratumCommand`.
 * Reading starts in `read_stratum_command`, which collects the two members in whatever order they
 * come and passes them to `read_command_params`; there the method picks a reader, and the reader
 * tells the forms of the params apart by their JSON shape. Writing goes the other way through
 * `write_command`, with one visitor overload per command. `debug_text` is a separate rendering for
 * logs that hides the password. The method table ties the directions together: its order has to
 * agree with the enum and with the variant.
 */
#include "client/stratum/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/peer_text.h"
#include "common/text.h"

namespace drovik::stratum {
namespace {

// The values serve as indexes into `kMethodNames` and are made by casting a table index, so both
// lists must keep the same order. `SetExtranonceAlias` exists only because the table holds two
// spellings of that method.
enum class Method {
  SetExtranonce,
  SetExtranonceAlias,
  SetDifficulty,
  SuggestDifficulty,
  Notify,
  Subscribe,
  Attest,
  Authorize,
  Submit,
  Ping,
  Pong,
  PearlChallenge,
};

// Entry i is the wire name of the Method with value i. A new method needs its enumerator and its
// name at the same position, and the array size raised; with a name too few the array would still
// compile and end in an empty view.
constexpr std::array<std::string_view, 12> kMethodNames{
    "mining.set_extranonce", "set_extranonce",
    "mining.set_difficulty", "mining.suggest_difficulty",
    "mining.notify",         "mining.subscribe",
    "mining.attest",         "mining.authorize",
    "mining.submit",         "mining.ping",
    "mining.pong",           "pearl.challenge",
};

Error duplicate_field(std::string_view name) {
  return make_error("duplicate field `{}`", name);
}
Error missing_field(std::string_view name) {
  return make_error("missing field `{}`", name);
}
Error no_variant(std::string_view type) {
  return make_error("data did not match any variant of untagged enum {}", type);
}
Error invalid_type(const JsonNode& n, std::string_view expected) {
  return make_error("invalid type: {}, expected {}", describe_unexpected(n), expected);
}

// Names are compared exactly, case included. The error lists the whole table but cuts the pool's
// own name to 64, since that text comes from the peer.
Expected<Method> read_method(const JsonNode& n) {
  if (!n.is_string()) return invalid_type(n, "variant identifier");
  for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
    if (n.text == kMethodNames[i]) return static_cast<Method>(i);
  }
  std::string expected;
  for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
    expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", kMethodNames[i]);
  }
  return make_error("unknown variant `{}`, expected one of {}", peer_text(n.text, 64), expected);
}

// The strings of an array of exactly `count` strings (any length for npos).
std::optional<std::vector<std::string>> strings(const JsonNode& n,
                                                std::size_t count = std::string::npos) {
  if (!n.is_array()) return std::nullopt;
  // npos is the mark for "any length". An empty array then gives an empty vector, which is a
  // success and differs from nullopt.
  if (count != std::string::npos && n.children.size() != count) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(n.children.size());
  for (const auto& c : n.children) {
    // One element of another type rejects the whole array; nothing is converted or skipped.
    if (!c.is_string()) return std::nullopt;
    out.push_back(c.text);
  }
  return out;
}

// Moves the strings into an array whose length is part of the type, so the command structs cannot
// hold a wrong count. `strings` has already made sure that there are exactly N.
template <std::size_t N>
std::optional<std::array<std::string, N>> string_tuple(const JsonNode& n) {
  auto v = strings(n, N);
  if (!v) return std::nullopt;
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = std::move((*v)[i]);
  return out;
}

// The shape alone decides: ["ab",4] is the plain form with a size, ["ab"] the single form and a
// bare "ab" the PlainEth form. A two-element array whose size is not a u32 fits none of the later
// tests and ends in the error.
Expected<StratumCommand> read_set_extranonce(const JsonNode& p) {
  if (p.is_array() && p.children.size() == 2 && p.children[0].is_string()) {
    if (auto size = p.children[1].as_u32()) {
      return StratumCommand{SetExtranonce{SetExtranoncePlain{p.children[0].text, *size}}};
    }
  }
  if (p.is_array() && p.children.size() == 1 && p.children[0].is_string()) {
    return StratumCommand{SetExtranonce{SetExtranonceSingle{p.children[0].text}}};
  }
  if (p.is_string()) return StratumCommand{SetExtranonce{SetExtranoncePlainEth{p.text}}};
  return no_variant("SetExtranonce");
}

Expected<double> read_difficulty(const JsonNode& p) {
  // The value must come wrapped: [5] gives 5, while a bare 5, [] and [5,6] are errors. Each has
  // its own message: wrong type for the first, wrong length for the other two.
  if (!p.is_array()) return invalid_type(p, "a tuple of size 1");
  if (p.children.size() != 1)
    return make_error("invalid length {}, expected a tuple of size 1", p.children.size());
  const auto v = p.children[0].as_f64();
  if (!v) return invalid_type(p.children[0], "f64");
  return *v;
}

// A suggested difficulty is a 32-bit float on the wire: the value rounded to
// it, as the double that reads like its shortest decimal form, so that it is
// written and shown in that form ([0.1], not [0.10000000149011612]).
double as_f32(double value) {
  // Halfway between the largest float and the next power of two: from here
  // on the rounding gives infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  // NaN has no decimal text worth the round trip below and would pass the range test, since
  // comparisons with it are false.
  if (std::isnan(value)) return value;
  // Casting a finite double far outside the float range is undefined behaviour, so infinity is
  // made by hand with the sign kept: -1e39 gives minus infinity.
  if (std::fabs(value) >= kOverflow) return std::copysign(HUGE_VAL, value);
  // For 0.1 the float is about 0.10000000149; its shortest text is "0.1", and that reads back as
  // the double 0.1. A value that float cannot hold does change: 16777217 becomes 16777216.
  const auto f = static_cast<float>(value);
  // Ample for the shortest form of a float, which `to_chars` keeps below 20 characters. No
  // terminating zero is written, so `res.ptr` is the only mark of the end.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, f);
  double out = 0;
  std::from_chars(buf, res.ptr, out);
  return out;
}

// Tries the strictest shape first and never fails. ["j",[1,2,3,4],9] is the short form and
// ["j","ab"] the simple one; then the pearl reader gets its turn, and what is left is kept as
// generic JSON. Since the last step takes everything, a new form has to be tested before it.
Expected<StratumCommand> read_notify(const JsonNode& p) {
  if (p.is_array() && p.children.size() == 3) {
    const auto& c = p.children;
    const auto timestamp = c[2].as_u64();
    if (c[0].is_string() && c[1].is_array() && c[1].children.size() == 4 && timestamp) {
      MiningNotifyShort s{c[0].text, {}, *timestamp};
      bool ok = true;
      // Stops at the first word that is not a u64. The half-filled `s` is then discarded and the
      // params go on to the other forms.
      for (std::size_t i = 0; i < 4 && ok; ++i) {
        const auto h = c[1].children[i].as_u64();
        ok = h.has_value();
        if (ok) s.header_hash[i] = *h;
      }
      if (ok) return StratumCommand{MiningNotify{std::move(s)}};
    }
  }
  if (auto v = strings(p, 2)) {
    return StratumCommand{MiningNotify{MiningNotifySimple{std::move((*v)[0]), std::move((*v)[1])}}};
  }
  if (auto pearl = read_pearl_notify(p))
    return StratumCommand{MiningNotify{MiningNotifyPearl{std::move(*pearl)}}};
  return StratumCommand{MiningNotify{MiningNotifyGeneric{to_json_value(p)}}};
}

// ["a",["x","y"]] is the Xelis form, ["a"] the default and ["a","b"] the options form. In the last
// case `strings` refuses the bare "b", so the first test lets it pass on. ["a",[]] is a Xelis
// subscription with an empty list.
Expected<StratumCommand> read_subscribe(const JsonNode& p) {
  if (p.is_array() && p.children.size() == 2 && p.children[0].is_string()) {
    if (auto algorithms = strings(p.children[1])) {
      return StratumCommand{
          Subscribe{MiningSubscribeXelis{p.children[0].text, std::move(*algorithms)}}};
    }
  }
  if (auto v = strings(p, 1))
    return StratumCommand{Subscribe{MiningSubscribeDefault{std::move((*v)[0])}}};
  if (auto v = strings(p, 2)) {
    return StratumCommand{
        Subscribe{MiningSubscribeOptions{std::move((*v)[0]), std::move((*v)[1])}}};
  }
  return no_variant("MiningSubscribe");
}

// For an array made up of strings the count picks the form: 3 short, 4 with pow hash, 5 long. The
// pearl readers therefore never see an array of three to five strings.
Expected<StratumCommand> read_submit(const JsonNode& p) {
  if (auto v = string_tuple<3>(p))
    return StratumCommand{MiningSubmit{MiningSubmitShort{std::move(*v)}}};
  if (auto v = string_tuple<4>(p))
    return StratumCommand{MiningSubmit{MiningSubmitWithPowHash{std::move(*v)}}};
  if (auto v = string_tuple<5>(p))
    return StratumCommand{MiningSubmit{MiningSubmitLong{std::move(*v)}}};
  if (auto v = read_pearl_submit(p))
    return StratumCommand{MiningSubmit{MiningSubmitPearl{std::move(*v)}}};
  if (auto v = read_pearl_compact_submit(p)) {
    return StratumCommand{MiningSubmit{MiningSubmitPearlCompact{std::move(*v)}}};
  }
  return no_variant("MiningSubmit");
}

Expected<PearlChallengeParams> read_challenge(const JsonNode& p) {
  // Both pointers refer to nodes inside `p`. The object and the array branch only locate the two
  // values; the type checks after them are shared.
  const JsonNode* seed = nullptr;
  const JsonNode* difficulty = nullptr;
  if (p.is_object()) {
    // Keys other than these two are ignored, but a repeated one is an error and does not silently
    // override the first. When both are missing, `seed` is the one reported.
    for (const auto& m : p.children) {
      if (m.key == "seed") {
        if (seed != nullptr) return duplicate_field("seed");
        seed = &m;
      } else if (m.key == "difficulty") {
        if (difficulty != nullptr) return duplicate_field("difficulty");
        difficulty = &m;
      }
    }
    if (seed == nullptr) return missing_field("seed");
    if (difficulty == nullptr) return missing_field("difficulty");
  } else if (p.is_array()) {
    // By position, seed first. Both wrong lengths fail, with different words: ["s"] reports its
    // length of 1, three elements report trailing elements.
    if (p.children.size() != 2) {
      if (p.children.size() < 2) {
        return make_error("invalid length {}, expected struct PearlChallengeParams with 2 elements",
                          p.children.size());
      }
      return make_error("trailing elements: expected struct PearlChallengeParams with 2 elements");
    }
    seed = &p.children[0];
    difficulty = &p.children[1];
  } else {
    return invalid_type(p, "struct PearlChallengeParams");
  }
  // On every path that gets here both pointers are set.
  if (!seed->is_string()) return invalid_type(*seed, "a string");
  const auto d = difficulty->as_u32();
  if (!d) return invalid_type(*difficulty, "u32");
  return PearlChallengeParams{seed->text, *d};
}

std::optional<JsonValue> optional_value(const JsonNode& p) {
  // JSON null counts as no params. Together with the writer, which puts null for absent params, a
  // ping reads back the same after being written.
  if (p.is_null()) return std::nullopt;
  return to_json_value(p);
}

// Takes pointer and count so that it serves both vectors and fixed arrays. It stops adding once
// `debug_text_full` says the text is long enough, so a pool's huge list does not build a huge
// string.
std::string quoted_list(const std::string* values, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && !debug_text_full(out); ++i) {
    if (i != 0) out += ", ";
    out += debug_string(values[i]);
  }
  return out;
}

std::string debug_optional_value(const std::optional<JsonValue>& v) {
  return v ? fmt::format("Some({})", json_debug(*v)) : std::string("None");
}

JsonValue string_array(const std::string* values, std::size_t count) {
  // Starts as an explicit array, because a default nlohmann value is null: with no values the
  // result has to be [] and not null.
  auto out = JsonValue::array();
  for (std::size_t i = 0; i < count; ++i) out.push_back(values[i]);
  return out;
}

}  // namespace

// True for both spellings of set_extranonce, as the table holds them side by side.
bool is_method_name(std::string_view method) {
  return std::find(kMethodNames.begin(), kMethodNames.end(), method) != kMethodNames.end();
}

std::string_view method_name(const StratumCommand& command) {
  // Indexed by the variant's alternative number, so the order must follow `StratumCommand`. Index
  // 2 gives SuggestDifficulty, whose value 3 selects "mining.suggest_difficulty". There is one
  // entry fewer than names: the alias has no alternative of its own, and a line read as
  // "set_extranonce" is written as "mining.set_extranonce".
  static constexpr std::array<Method, 11> kByVariant{
      Method::SetExtranonce, Method::SetDifficulty, Method::SuggestDifficulty, Method::Notify,
      Method::Subscribe,     Method::Attest,        Method::Authorize,         Method::Submit,
      Method::Ping,          Method::Pong,          Method::PearlChallenge,
  };
  return kMethodNames[static_cast<std::size_t>(kByVariant[command.index()])];
}

Expected<StratumCommand> read_command_params(std::string_view method, const JsonNode& params) {
  Method m{};
  // A separate flag is needed because `Method{}` has the value of SetExtranonce and cannot stand
  // for "not found".
  bool known = false;
  for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
    if (kMethodNames[i] == method) {
      m = static_cast<Method>(i);
      known = true;
    }
  }
  if (!known) return make_error("unknown variant `{}`", peer_text(method, 64));
  switch (m) {
    case Method::SetExtranonce:
    case Method::SetExtranonceAlias:
      return read_set_extranonce(params);
    case Method::SetDifficulty: {
      auto d = read_difficulty(params);
      if (!d) return std::move(d).error();
      return StratumCommand{MiningSetDifficulty{*d}};
    }
    // Rounded to 32-bit precision on the way in, whereas mining.set_difficulty above keeps the
    // full double.
    case Method::SuggestDifficulty: {
      auto d = read_difficulty(params);
      if (!d) return std::move(d).error();
      return StratumCommand{MiningSuggestDifficulty{as_f32(*d)}};
    }
    case Method::Notify:
      return read_notify(params);
    case Method::Subscribe:
      return read_subscribe(params);
    // A wrong count and a non-string element give the same error, since `string_tuple` does not
    // tell which it was.
    case Method::Attest: {
      auto v = string_tuple<3>(params);
      if (!v) return invalid_type(params, "a tuple of size 3");
      return StratumCommand{Attest{std::move((*v)[0]), std::move((*v)[1]), std::move((*v)[2])}};
    }
    // Cannot fail. Any array of strings, even an empty one, is positional; everything else is kept
    // whole in the object form, so ["u",5] ends up there as well, array and all.
    case Method::Authorize: {
      if (auto v = strings(params))
        return StratumCommand{Authorize{AuthorizePositional{std::move(*v)}}};
      return StratumCommand{Authorize{AuthorizeObject{to_json_value(params)}}};
    }
    case Method::Submit:
      return read_submit(params);
    case Method::Ping:
      return StratumCommand{MiningPing{optional_value(params)}};
    case Method::Pong:
      return StratumCommand{MiningPong{optional_value(params)}};
    case Method::PearlChallenge: {
      auto c = read_challenge(params);
      if (!c) return std::move(c).error();
      return StratumCommand{PearlChallenge{std::move(*c)}};
    }
  }
  // Each enumerator returns inside the switch; this line is for values outside the enum.
  return no_variant("StratumCommand");
}

// Members arrive in line order, and JSON allows `params` before `method`. The params are read as
// soon as both are known, so an error in them is reported ahead of a duplicate that comes later in
// the line.
Expected<StratumCommand> read_stratum_command(const std::vector<const JsonNode*>& members) {
  const JsonNode* method = nullptr;
  const JsonNode* params = nullptr;
  // Empty until both members have been seen. A failed read returns at once, so a value found here
  // after the loop is a success.
  std::optional<Expected<StratumCommand>> command;
  for (const JsonNode* m : members) {
    if (m->key == "method") {
      if (method != nullptr) return duplicate_field("method");
      // Run only for its check and its error text; `read_command_params` looks the name up again
      // by itself.
      auto name = read_method(*m);
      if (!name) return std::move(name).error();
      method = m;
    } else if (m->key == "params") {
      if (params != nullptr) return duplicate_field("params");
      params = m;
    } else {
      // Members such as `id` are no error and must skip the test below, which only matters after
      // one of the two has been stored.
      continue;
    }
    // For {"params":[5],"method":"mining.set_difficulty"} the first turn only stores the params;
    // the second brings the method, and [5] is read then. `!command` keeps the read to a single
    // time.
    if (method != nullptr && params != nullptr && !command) {
      command = read_command_params(method->text, *params);
      if (!*command) return std::move(*command).error();
    }
  }
  if (method == nullptr) return missing_field("method");
  if (command) return std::move(*command);
  // Ping and pong are the only methods that may leave out `params`; for the others its absence is
  // an error.
  if (method->text == "mining.ping") return StratumCommand{MiningPing{}};
  if (method->text == "mining.pong") return StratumCommand{MiningPong{}};
  return missing_field("params");
}

JsonValue params_json(const StratumCommand& command) {
  // `std::visit` does not compile unless each alternative of the command has an overload. The
  // forms inside a command get no such help: the last one is fetched with `std::get`, which throws
  // at run time if a form was added without its own test before it.
  struct Writer {
    JsonValue operator()(const SetExtranonce& c) const {
      if (const auto* p = std::get_if<SetExtranoncePlain>(&c.params))
        return JsonValue::array({p->extranonce, p->size});
      if (const auto* p = std::get_if<SetExtranonceSingle>(&c.params))
        return JsonValue::array({p->extranonce});
      return JsonValue(std::get<SetExtranoncePlainEth>(c.params).extranonce);
    }
    // nlohmann writes a non-finite float as null.
    JsonValue operator()(const MiningSetDifficulty& c) const {
      return JsonValue::array({c.difficulty});
    }
    JsonValue operator()(const MiningSuggestDifficulty& c) const {
      // A command that was read has been rounded already, but one built in code may hold any
      // double. Rounding here gives both the same wire text.
      return JsonValue::array({as_f32(c.difficulty)});
    }
    JsonValue operator()(const MiningNotify& c) const {
      if (const auto* p = std::get_if<MiningNotifyShort>(&c.params)) {
        const auto& h = p->header_hash;
        return JsonValue::array(
            {p->job_id, JsonValue::array({h[0], h[1], h[2], h[3]}), p->timestamp});
      }
      if (const auto* p = std::get_if<MiningNotifySimple>(&c.params)) {
        return JsonValue::array({p->job_id, p->header_hash});
      }
      // The pearl form brings its own writer; the generic form below goes out as the JSON it was
      // stored as.
      if (const auto* p = std::get_if<MiningNotifyPearl>(&c.params)) return to_json(p->params);
      return std::get<MiningNotifyGeneric>(c.params).params;
    }
    JsonValue operator()(const Subscribe& c) const {
      if (const auto* p = std::get_if<MiningSubscribeXelis>(&c.params)) {
        return JsonValue::array(
            {p->agent, string_array(p->algorithms.data(), p->algorithms.size())});
      }
      if (const auto* p = std::get_if<MiningSubscribeDefault>(&c.params))
        return JsonValue::array({p->agent});
      const auto& p = std::get<MiningSubscribeOptions>(c.params);
      return JsonValue::array({p.agent, p.address_name});
    }
    JsonValue operator()(const Attest& c) const {
      return JsonValue::array({c.client_nonce, c.program, c.version});
    }
    // This is the wire form and contains the real password. Text for a log has to come from
    // `debug_text`, or from `loggable_json` in the codec.
    JsonValue operator()(const Authorize& c) const {
      if (const auto* p = std::get_if<AuthorizePositional>(&c.params)) {
        return string_array(p->values.data(), p->values.size());
      }
      return std::get<AuthorizeObject>(c.params).value;
    }
    // The counts 3, 4 and 5 are the array lengths that `read_submit` fills and have to change
    // along with them.
    JsonValue operator()(const MiningSubmit& c) const {
      if (const auto* p = std::get_if<MiningSubmitShort>(&c.params))
        return string_array(p->values.data(), 3);
      if (const auto* p = std::get_if<MiningSubmitWithPowHash>(&c.params))
        return string_array(p->values.data(), 4);
      if (const auto* p = std::get_if<MiningSubmitLong>(&c.params))
        return string_array(p->values.data(), 5);
      if (const auto* p = std::get_if<MiningSubmitPearl>(&c.params)) return to_json(p->params);
      return to_json(std::get<MiningSubmitPearlCompact>(c.params).params);
    }
    // Missing params are written as an explicit null and not left out, so `write_command` can set
    // the member for every command.
    JsonValue operator()(const MiningPing& c) const {
      return c.params ? *c.params : JsonValue(nullptr);
    }
    JsonValue operator()(const MiningPong& c) const {
      return c.params ? *c.params : JsonValue(nullptr);
    }
    JsonValue operator()(const PearlChallenge& c) const {
      JsonValue out = JsonValue::object();
      out["seed"] = c.params.seed;
      out["difficulty"] = c.params.difficulty;
      return out;
    }
  };
  return std::visit(Writer{}, command);
}

// Sets two members and leaves the others, such as an id, as they are. `line` must be an object or
// null, as nlohmann throws when another kind is indexed by a key.
void write_command(const StratumCommand& command, JsonValue& line) {
  line["method"] = std::string(method_name(command));
  line["params"] = params_json(command);
}

std::string debug_text(const StratumCommand& command) {
  // Each text nests the command, the form and its values, so a log shows which form the reader
  // chose. A tuple of one keeps a trailing comma, as in SetExtranonceSingle(("ab",)).
  struct Debug {
    std::string operator()(const SetExtranonce& c) const {
      if (const auto* p = std::get_if<SetExtranoncePlain>(&c.params)) {
        return fmt::format("SetExtranonce(SetExtranoncePlain(({}, {})))",
                           debug_string(p->extranonce), p->size);
      }
      if (const auto* p = std::get_if<SetExtranonceSingle>(&c.params)) {
        return fmt::format("SetExtranonce(SetExtranonceSingle(({},)))",
                           debug_string(p->extranonce));
      }
      return fmt::format("SetExtranonce(SetExtranoncePlainEth({}))",
                         debug_string(std::get<SetExtranoncePlainEth>(c.params).extranonce));
    }
    std::string operator()(const MiningSetDifficulty& c) const {
      return fmt::format("MiningSetDifficulty(({},))", debug_float(c.difficulty));
    }
    std::string operator()(const MiningSuggestDifficulty& c) const {
      // Shows the rounded value, so the log agrees with what `params_json` writes.
      return fmt::format("MiningSuggestDifficulty(({},))", debug_float(as_f32(c.difficulty)));
    }
    std::string operator()(const MiningNotify& c) const {
      if (const auto* p = std::get_if<MiningNotifyShort>(&c.params)) {
        const auto& h = p->header_hash;
        return fmt::format("MiningNotify(MiningNotifyShort(({}, [{}, {}, {}, {}], {})))",
                           debug_string(p->job_id), h[0], h[1], h[2], h[3], p->timestamp);
      }
      if (const auto* p = std::get_if<MiningNotifySimple>(&c.params)) {
        return fmt::format("MiningNotify(MiningNotifySimple(({}, {})))", debug_string(p->job_id),
                           debug_string(p->header_hash));
      }
      if (const auto* p = std::get_if<MiningNotifyPearl>(&c.params)) {
        return fmt::format("MiningNotify(MiningNotifyPearl({}))", debug_text(p->params));
      }
      return fmt::format("MiningNotify(MiningNotifyGeneric({}))",
                         json_debug(std::get<MiningNotifyGeneric>(c.params).params));
    }
    std::string operator()(const Subscribe& c) const {
      if (const auto* p = std::get_if<MiningSubscribeXelis>(&c.params)) {
        return fmt::format("Subscribe(MiningSubscribeXelis(({}, [{}])))", debug_string(p->agent),
                           quoted_list(p->algorithms.data(), p->algorithms.size()));
      }
      if (const auto* p = std::get_if<MiningSubscribeDefault>(&c.params)) {
        return fmt::format("Subscribe(MiningSubscribeDefault(({},)))", debug_string(p->agent));
      }
      const auto& p = std::get<MiningSubscribeOptions>(c.params);
      return fmt::format("Subscribe(MiningSubscribeOptions(({}, {})))", debug_string(p.agent),
                         debug_string(p.address_name));
    }
    std::string operator()(const Attest& c) const {
      return fmt::format("Attest(({}, {}, {}))", debug_string(c.client_nonce),
                         debug_string(c.program), debug_string(c.version));
    }
    // The password (every value after the user) never reaches a log line.
    std::string operator()(const Authorize& c) const {
      if (const auto* p = std::get_if<AuthorizePositional>(&c.params)) {
        std::string out = "Authorize(Positional([";
        // ["u","p"] is shown as ["u", <hidden>]. Index 0 is the only one whose text is used, so
        // further values stay hidden too, though their number can be seen.
        for (std::size_t i = 0; i < p->values.size() && !debug_text_full(out); ++i) {
          if (i != 0) out += ", ";
          out += i == 0 ? debug_string(p->values[0]) : std::string("<hidden>");
        }
        return out + "]))";
      }
      // Nothing of the object form is shown, because its structure was never checked and the
      // password could be in any part of it.
      return "Authorize(Object(<hidden>))";
    }
    std::string operator()(const MiningSubmit& c) const {
      if (const auto* p = std::get_if<MiningSubmitShort>(&c.params)) {
        return fmt::format("MiningSubmit(MiningSubmitShort({}))", quoted_list(p->values.data(), 3));
      }
      if (const auto* p = std::get_if<MiningSubmitWithPowHash>(&c.params)) {
        return fmt::format("MiningSubmit(MiningSubmitWithPowHash({}))",
                           quoted_list(p->values.data(), 4));
      }
      if (const auto* p = std::get_if<MiningSubmitLong>(&c.params)) {
        return fmt::format("MiningSubmit(MiningSubmitLong({}))", quoted_list(p->values.data(), 5));
      }
      if (const auto* p = std::get_if<MiningSubmitPearl>(&c.params)) {
        return fmt::format("MiningSubmit(MiningSubmitPearl({}))", debug_text(p->params));
      }
      return fmt::format("MiningSubmit(MiningSubmitPearlCompact({}))",
                         debug_text(std::get<MiningSubmitPearlCompact>(c.params).params));
    }
    std::string operator()(const MiningPing& c) const {
      return fmt::format("MiningPing({})", debug_optional_value(c.params));
    }
    std::string operator()(const MiningPong& c) const {
      return fmt::format("MiningPong({})", debug_optional_value(c.params));
    }
    std::string operator()(const PearlChallenge& c) const {
      // Doubled braces are fmt's escape for a single one.
      return fmt::format("PearlChallenge(PearlChallengeParams {{ seed: {}, difficulty: {} }})",
                         debug_string(c.params.seed), c.params.difficulty);
    }
  };
  // The loops above only stop between two elements, and the other overloads do not watch the total
  // at all, so the bound is applied once more to the finished text.
  return bounded_debug(std::visit(Debug{}, command));
}

}  // namespace drovik::stratum
