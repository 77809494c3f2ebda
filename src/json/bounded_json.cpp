/*
 * Turns JSON text into an nlohmann document while holding it to limits on depth, values, items and
 * string length. sax_parse_json drives BudgetedBuilder through its event handlers, which return
 * false to stop the parse once a limit is passed. The builder keeps a stack of open containers,
 * and place puts a value in the root, the array on top or the member named last. Builder and
 * parser share read_to, from which error positions are computed.
 */
#include "json/bounded_json.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "common/peer_text.h"
#include "json/sax_parse.h"

namespace drovik::json {
namespace {

using Document = nlohmann::json;

// Builds the document as the library's own builder does, refusing the first
// value past the budget; the text read so far names the place.
class BudgetedBuilder final : public nlohmann::json_sax<Document> {
 public:
  BudgetedBuilder(const JsonBudget& budget, std::string_view text, const char* const* read_to)
      : budget_(budget), text_(text), read_to_(read_to) {}

  bool null() override { return place(Document(nullptr)) != nullptr; }
  bool boolean(bool v) override { return place(Document(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return place(Document(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return place(Document(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override {
    return place(Document(v)) != nullptr;
  }
  bool string(string_t& v) override { return fits(v) && place(Document(std::move(v))) != nullptr; }
  bool binary(binary_t&) override { return refuse("a binary value"); }
  bool start_object(std::size_t) override { return open(Document::object()); }
  bool key(string_t& name) override {
    if (!fits(name)) return false;
    Document& object = *stack_.back();
    // Only a new name can pass the item limit. With max_items at 2, a member c after a and b is
    // refused, but a second a is let through and overwrites the first.
    if (object.size() >= budget_.max_items && !object.contains(name)) return too_many_items();
    // Holds the slot until place fills it. A nested object may reuse member_, since its own slot
    // was filled when it was opened.
    member_ = &object[std::move(name)];
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Document::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = peer_text(ex.what());
    return false;
  }

  const std::string& error() const { return error_; }
  Document take_root() { return std::move(root_); }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(*read_to_ - text_.data()); }

  bool refuse(std::string_view what) {
    // The first message is kept; the false result ends the parse.
    if (error_.empty()) error_ = with_position(what, text_, offset());
    return false;
  }
  bool too_many_items() {
    return refuse(fmt::format("more than {} items in one array or object", budget_.max_items));
  }
  bool fits(const string_t& text) {
    if (text.size() <= budget_.max_string_bytes) return true;
    return refuse(fmt::format("a string of more than {} bytes", budget_.max_string_bytes));
  }

  // Where the value goes: the root, the next item of an array or the
  // member whose name was read last. Null once past the budget.
  Document* place(Document&& value) {
    if (values_ >= budget_.max_values) {
      refuse(fmt::format("more than {} values", budget_.max_values));
      return nullptr;
    }
    ++values_;
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Document& parent = *stack_.back();
    // The item limit is checked here for arrays only; for an object, key did it before making the
    // slot.
    if (parent.is_array()) {
      if (parent.size() >= budget_.max_items) {
        too_many_items();
        return nullptr;
      }
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool open(Document&& empty) {
    // Tested before the push: with max_depth at 64 the stack already holds 64 entries at the 65th
    // opening bracket, which is refused.
    if (stack_.size() >= budget_.max_depth)
      return refuse(fmt::format("more than {} levels of nesting", budget_.max_depth));
    Document* placed = place(std::move(empty));
    if (placed == nullptr) return false;
    // The pointer stays valid because the parent gains no further items until this container is
    // popped; a push to a parent array could move its elements.
    stack_.push_back(placed);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // The budget and the text belong to the caller and must outlive the builder.
  const JsonBudget& budget_;
  std::string_view text_;
  const char* const* read_to_;
  Document root_;
  std::vector<Document*> stack_;
  Document* member_ = nullptr;
  std::size_t values_ = 0;
  std::string error_;
};

}  // namespace

Expected<Document> parse_bounded_json(std::string_view text, const JsonBudget& budget,
                                      InvalidUtf8 invalid) {
  const char* read_to = text.data();
  BudgetedBuilder builder(budget, text, &read_to);
  const bool ok = sax_parse_json(text, builder, &read_to, invalid);
  // The builder's own message takes precedence; the plain one below covers a parse that failed
  // without leaving a reason.
  if (!builder.error().empty()) return Error{builder.error()};
  if (!ok)
    return Error{
        with_position("invalid JSON", text, static_cast<std::size_t>(read_to - text.data()))};
  return builder.take_root();
}

}  // namespace drovik::json
