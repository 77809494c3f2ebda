/*
 * Reads the built-in fee settings, a JSON map from algorithm name to settings, and turns one
 * algorithm's entry into a plan. open_devfee_table decrypts the text and passes it to
 * build_devfee_table, which checks the encoding, parses it through SettingsReader and wipes the
 * plaintext. devfee_plan_from then looks up an algorithm in the finished table, trims the texts
 * and checks the percentages. A failure travels as error text inside the Expected, so a table that
 * could not be read yields its error on each lookup.
 */
#include "client/devfee.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "json/sax_parse.h"

namespace drovik::client {
namespace {

using nlohmann::json;

// Bounds the nesting inside an unknown member, whose content is otherwise passed over unread. The
// member's own container counts as level 1, so level 64 passes and level 65 fails.
constexpr std::size_t kMaxSkipDepth = 64;

// The order matters: a settings entry may also be written as an array, and a value's position
// there is its field number. The numbers index `seen_` as well.
enum Field { kPercent, kSoloPercent, kAddress, kWorker, kExemptDomains, kPools, kFieldCount };
constexpr std::string_view field_name(int field) {
  switch (field) {
    case kPercent:
      return "devfee_percent";
    case kSoloPercent:
      return "devfee_solo_percent";
    case kAddress:
      return "devfee_address";
    case kWorker:
      return "devfee_worker";
    case kExemptDomains:
      return "fee_exempt_domains";
    default:
      return "devfee_pools";
  }
}

int field_of(std::string_view name) {
  for (int f = 0; f < kFieldCount; ++f) {
    if (field_name(f) == name) return f;
  }
  return -1;
}

// Event handler that fills the table while the parser runs. `frames_` holds the open containers:
// the outer map, one algorithm's settings as object or array, and a list within them. `key` leaves
// the field number in `pending_field_` and the value event that follows takes it through
// next_field. Returning false stops the parse, with the reason in `error_`.
class SettingsReader : public nlohmann::json_sax<json> {
 public:
  explicit SettingsReader(std::string_view document)
      : begin_(document.data()), read_(document.data()) {}

  bool null() override { return scalar("null"); }
  bool boolean(bool v) override { return scalar(fmt::format("boolean `{}`", v)); }
  bool number_integer(number_integer_t v) override {
    return number(static_cast<double>(v), fmt::format("integer `{}`", v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return number(static_cast<double>(v), fmt::format("integer `{}`", v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    return number(v, fmt::format("floating point `{}`", v));
  }
  bool binary(binary_t&) override { return scalar("bytes"); }

  bool string(string_t& v) override {
    if (skipping()) return true;
    if (frames_.empty()) return fail_type(quoted(v), "a map");
    Frame& top = frames_.back();
    switch (top.kind) {
      case Kind::kTop:
        return fail_type(quoted(v), "struct DevfeeSettings");
      case Kind::kList:
        // Serves all three list fields; the frame remembers which one it fills.
        list_of(top).push_back(v);
        return true;
      default:
        break;
    }
    int field = next_field();
    if (field == kIgnore) return true;
    if (field < 0) return false;
    if (field == kAddress) {
      // A single address becomes a list of one, so later code sees the same shape for both
      // spellings.
      settings().devfee_address = {v};
      return true;
    }
    if (field == kWorker) {
      settings().devfee_worker = v;
      return true;
    }
    if (field == kPercent || field == kSoloPercent) return fail_type(quoted(v), "f32");
    return fail_type(quoted(v), "a sequence");
  }

  bool start_object(std::size_t) override {
    // Only the document's outermost object arrives with no frame open. Later objects are either
    // one algorithm's settings, which `enter` opens, or a value in a place where no known field
    // takes a map.
    if (!skipping() && frames_.empty()) {
      frames_.push_back({Kind::kTop});
      return true;
    }
    int field = -1;
    if (auto answer = enter(Kind::kObject, "map", field)) return *answer;
    return field_type(field, "map");
  }

  bool key(string_t& k) override {
    if (skipping()) return true;
    Frame& top = frames_.back();
    if (top.kind == Kind::kTop) {
      // At the outer level a key is an algorithm name, kept until its settings close and are
      // stored under it.
      algorithm_ = k;
      return true;
    }
    // An unknown name gives -1, which next_field turns into kIgnore. Since `seen_` covers known
    // fields only, an unknown name may repeat while a known one may not.
    pending_field_ = field_of(k);
    if (pending_field_ >= 0 && seen_[pending_field_]) {
      return fail(fmt::format("duplicate field `{}`", field_name(pending_field_)));
    }
    return true;
  }

  bool end_object() override {
    if (skipping()) {
      --skip_depth_;
      return true;
    }
    Kind kind = frames_.back().kind;
    frames_.pop_back();
    if (kind == Kind::kTop) return true;
    // The fields not listed here may be absent from an object and then keep the value of a fresh
    // DevfeeSettings.
    for (int f : {kPercent, kAddress, kWorker}) {
      if (!seen_[f]) return fail(fmt::format("missing field `{}`", field_name(f)));
    }
    // When an algorithm stands in the document twice, the later entry replaces the earlier one.
    table_.insert_or_assign(algorithm_, std::move(current_));
    return true;
  }

  bool start_array(std::size_t) override {
    if (!skipping() && frames_.empty()) return fail_type("sequence", "a map");
    int field = -1;
    if (auto answer = enter(Kind::kArray, "sequence", field)) return *answer;
    // The list starts empty, whatever a fresh DevfeeSettings holds, so that only addresses from
    // the document end up in it.
    if (field == kAddress) settings().devfee_address.clear();
    if (field == kAddress || field == kExemptDomains || field == kPools) {
      frames_.push_back({Kind::kList, field});
      return true;
    }
    return field_type(field, "sequence");
  }

  bool end_array() override {
    if (skipping()) {
      --skip_depth_;
      return true;
    }
    // Copied rather than referenced, because pop_back destroys the element and its kind and index
    // are read afterwards.
    Frame top = frames_.back();
    frames_.pop_back();
    if (top.kind == Kind::kList) return true;
    // A settings array: the last two values may be left off.
    if (top.index < kWorker + 1) {
      return fail(fmt::format("invalid length {}, expected struct DevfeeSettings with 6 elements",
                              top.index));
    }
    table_.insert_or_assign(algorithm_, std::move(current_));
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // An error set by the handler's own checks came first and is kept. For the library's message
    // the "[json.exception...] " tag in front is cut off.
    if (error_.empty()) {
      std::string_view what = ex.what();
      if (auto close = what.find("] ");
          what.starts_with("[json.") && close != std::string_view::npos) {
        what.remove_prefix(close + 2);
      }
      error_ = std::string(what);
    }
    return false;
  }

  // Hands the parser the address of `read_` so that it can record how far it has read. `fail`
  // derives line and column from that position.
  const char** read_mark() { return &read_; }
  DevfeeTable take_table() { return std::move(table_); }
  const std::string& error() const { return error_; }

 private:
  enum class Kind { kTop, kObject, kArray, kList };
  // Must differ from kFailed: an ignored value lets the parse go on, a failed one ends it.
  static constexpr int kIgnore = -2;
  static constexpr int kFailed = -1;

  struct Frame {
    Kind kind;
    int field = -1;         // kList: the field it fills
    std::size_t index = 0;  // kArray: values read so far
  };

  bool skipping() const { return skip_depth_ > 0; }
  DevfeeSettings& settings() { return current_; }

  std::vector<std::string>& list_of(const Frame& frame) {
    if (frame.field == kExemptDomains) return current_.fee_exempt_domains;
    if (frame.field == kPools) return current_.devfee_pools;
    return current_.devfee_address;
  }

  // The field the next value fills: a field number, kIgnore for an unknown
  // member, kFailed (error set) for a value the settings cannot take.
  int next_field() {
    Frame& top = frames_.back();
    int field;
    if (top.kind == Kind::kArray) {
      // The position is checked before it is used as a field number: a seventh value has index 6
      // and is reported as length 7.
      if (top.index >= kFieldCount) {
        fail(fmt::format("invalid length {}, expected struct DevfeeSettings with 6 elements",
                         top.index + 1));
        return kFailed;
      }
      field = static_cast<int>(top.index++);
    } else {
      field = pending_field_;
      // Cleared once taken, so that one key serves one value.
      pending_field_ = -1;
      if (field < 0) return kIgnore;
    }
    seen_[field] = true;
    return field;
  }

  // The shared start of a map or a sequence: an answer for the event, or
  // none with `field` set to the settings field the container fills.
  std::optional<bool> enter(Kind settings_kind, std::string_view what, int& field) {
    // Each container opened inside an ignored one raises the depth and its end event lowers it
    // again; at 0 normal reading resumes.
    if (skipping()) return ++skip_depth_ <= kMaxSkipDepth || fail("recursion limit exceeded");
    Frame& top = frames_.back();
    if (top.kind == Kind::kTop) {
      // Fields and marks are reset for each algorithm, so nothing carries over from the entry
      // before.
      current_ = DevfeeSettings{};
      seen_ = {};
      frames_.push_back({settings_kind});
      return true;
    }
    // The lists hold plain strings, so a container inside one is an error.
    if (top.kind == Kind::kList) return list_item_type(what);
    field = next_field();
    if (field == kIgnore) {
      // The ignored container itself is level 1, matched by its own end event.
      skip_depth_ = 1;
      return true;
    }
    if (field < 0) return false;
    return std::nullopt;
  }

  // Takes the values no field accepts. Under an unknown member they are passed over; under a known
  // one they are errors, so null does not count as leaving a field out.
  bool scalar(std::string_view what) {
    if (skipping()) return true;
    if (frames_.empty()) return fail_type(what, "a map");
    Frame& top = frames_.back();
    if (top.kind == Kind::kTop) return fail_type(what, "struct DevfeeSettings");
    if (top.kind == Kind::kList) return list_item_type(what);
    int field = next_field();
    if (field == kIgnore) return true;
    if (field < 0) return false;
    return field_type(field, what);
  }

  bool number(double value, std::string_view what) {
    if (skipping()) return true;
    // These places take no number. They go to `scalar` for the error before next_field is called,
    // since that call uses up the pending field.
    if (frames_.empty() || frames_.back().kind == Kind::kTop ||
        frames_.back().kind == Kind::kList) {
      return scalar(what);
    }
    int field = next_field();
    if (field == kIgnore) return true;
    if (field < 0) return false;
    if (field == kPercent) {
      // Narrowed to float here; the range is checked later, on the narrowed value, in
      // devfee_plan_from.
      current_.devfee_percent = static_cast<float>(value);
      return true;
    }
    if (field == kSoloPercent) {
      current_.devfee_solo_percent = static_cast<float>(value);
      return true;
    }
    return field_type(field, what);
  }

  bool field_type(int field, std::string_view what) {
    switch (field) {
      case kPercent:
      case kSoloPercent:
        return fail_type(what, "f32");
      case kAddress:
        return fail("data did not match any variant of untagged enum DevfeeAddressConfig");
      case kWorker:
        return fail_type(what, "a string");
      default:
        return fail_type(what, "a sequence");
    }
  }

  bool list_item_type(std::string_view what) {
    if (frames_.back().field == kAddress) {
      return fail("data did not match any variant of untagged enum DevfeeAddressConfig");
    }
    return fail_type(what, "a string");
  }

  static std::string quoted(std::string_view v) { return fmt::format("string \"{}\"", v); }

  bool fail_type(std::string_view what, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", what, expected));
  }

  bool fail(std::string message) {
    // The first error wins. The result is false in either case, so callers can return this call
    // directly.
    if (!error_.empty()) return false;
    std::size_t line = 1, column = 0;
    for (const char* p = begin_; p < read_; ++p) {
      if (*p == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    error_ = fmt::format("{} at line {} column {}", message, line, column);
    return false;
  }

  const char* begin_;
  const char* read_;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;
  std::string algorithm_;
  int pending_field_ = -1;
  std::array<bool, kFieldCount> seen_{};
  DevfeeSettings current_;
  DevfeeTable table_;
  std::string error_;
};

std::string utf8_error(std::string_view text) {
  std::size_t at = 0;
  // Steps over whole characters until one does not decode; its first byte is the index reported.
  // "ab" followed by the byte 0xFF gives index 2.
  while (at < text.size()) {
    auto c = decode_utf8(text.substr(at));
    if (!c) break;
    at += c->size;
  }
  return fmt::format("invalid utf-8 sequence from index {}", at);
}

std::vector<std::string> trimmed_entries(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    auto t = trim(entry);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Zero is allowed and 100 is not. A text such as 99.99999999 rounds to 100 as a float and is
// refused.
bool percent_in_range(float percent) {
  return percent >= 0.0f && percent < 100.0f;
}

}  // namespace

Expected<DevfeeTable> read_devfee_settings(std::string_view document) {
  SettingsReader reader(document);
  // The document must outlive the reader, which keeps pointers into it to work out error
  // positions.
  const bool ok = drovik::json::sax_parse_json(document, reader, reader.read_mark());
  if (!ok || !reader.error().empty()) return Error{reader.error()};
  return reader.take_table();
}

Expected<DevfeeTable> build_devfee_table(std::string& plaintext) {
  // A placeholder only; each branch below replaces it.
  Expected<DevfeeTable> table = Error{};
  if (!valid_utf8(plaintext)) {
    table = make_error("built-in devfee settings are not valid UTF-8: {}", utf8_error(plaintext));
  } else if (auto read = read_devfee_settings(plaintext); !read) {
    table = make_error("Invalid built-in devfee settings JSON: {}", read.error().message);
  } else {
    table = std::move(read);
  }
  // Runs after success and failure alike, and must come last because the parser and utf8_error
  // read the text. The table holds its own copies of the strings. Callers get the buffer back
  // zeroed, its length unchanged.
  sodium_memzero(plaintext.data(), plaintext.size());
  return table;
}

Expected<DevfeeTable> open_devfee_table(const SealedDevfeeSettings& sealed) {
  auto plaintext = open_devfee_settings(sealed);
  if (!plaintext) {
    return make_error("failed to decrypt built-in devfee settings: {}", plaintext.error().message);
  }
  return build_devfee_table(*plaintext);
}

// Each call moves the cursor past the entries it skips and the one it returns, so repeated calls
// walk the list once, in order. The length is taken after trimming: "a:bc" has 4 characters and is
// skipped, "a:bcd" has 5 and is returned.
std::optional<std::string> next_prefixed_address(std::span<const std::string>& cursor) {
  while (!cursor.empty()) {
    auto address = trim(cursor.front());
    cursor = cursor.subspan(1);
    if (address.size() > 4 && address.find(':') != std::string_view::npos) {
      return std::string(address);
    }
  }
  return std::nullopt;
}

// Has three outcomes: an error, an empty optional when the table has no entry for the algorithm,
// or a plan. Because percentages are checked per lookup, a value out of range in one entry leaves
// the other algorithms usable.
Expected<std::optional<DevfeePlan>> devfee_plan_from(const Expected<DevfeeTable>& table,
                                                     std::string_view algorithm) {
  if (!table) return table.error();
  auto entry = table->find(algorithm);
  if (entry == table->end()) return std::optional<DevfeePlan>{};
  const DevfeeSettings& s = entry->second;
  DevfeePlan plan;
  plan.devfee_percent = s.devfee_percent;
  plan.devfee_solo_percent = s.devfee_solo_percent;
  std::span<const std::string> cursor(s.devfee_address);
  while (auto address = next_prefixed_address(cursor)) plan.devfee_addresses.push_back(*address);
  plan.devfee_worker = std::string(trim(s.devfee_worker));
  plan.fee_exempt_domains = trimmed_entries(s.fee_exempt_domains);
  plan.devfee_pools = trimmed_entries(s.devfee_pools);
  if (!percent_in_range(plan.devfee_percent)) {
    return make_error("Built-in devfee_percent for '{}' must be in range [0, 100)", algorithm);
  }
  if (!percent_in_range(plan.devfee_solo_percent)) {
    return make_error("Built-in devfee_solo_percent for '{}' must be in range [0, 100)", algorithm);
  }
  return std::optional<DevfeePlan>{std::move(plan)};
}

// Needs a percentage above zero, a worker name and at least one address that meets the rule of
// next_prefixed_address. The solo percentage plays no part, so a plan with only that one set
// counts as inactive.
bool is_devfee_active(const DevfeePlan& plan) {
  bool address = std::any_of(
      plan.devfee_addresses.begin(), plan.devfee_addresses.end(),
      [](const std::string& a) { return a.size() >= 5 && a.find(':') != std::string::npos; });
  return plan.devfee_percent > 0.0f && address && !plan.devfee_worker.empty();
}

}  // namespace drovik::client
