// The strict validator: walks a body by the wire rules without building a
// message, so that every fault is named with its path.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/check.h"

#include "common/text.h"
#include "protowire/codec.h"

namespace drovik::protowire {
namespace {

namespace pb = google::protobuf;

// The low three bits of a key. `key` refuses 6 and 7, and `wire_type_name` uses these values as
// indexes, so the two must change together.
enum WireType : int {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// The context starts empty; each `message_body` the fault passes through on its way out adds its
// own type and field.
MessageDecodeError fault(std::string description) {
  return MessageDecodeError{std::move(description), {}};
}

// The repeated fields of block records with a budget of their own; every
// other one has only the budget of all elements.
struct FieldBudget {
  std::string_view field;
  std::size_t limit;
};
// Counting is per field over the whole body, not per parent record: the inputs of all transactions
// in one block draw on a single `kMaxTransactionInputs`. Names must match the schema's full names
// exactly, or the field falls back to the general budget.
constexpr FieldBudget kFieldBudgets[] = {
    {"protowire.RpcBlock.transactions", kMaxTransactions},
    {"protowire.BlockMessage.transactions", kMaxTransactions},
    {"protowire.RpcTransaction.inputs", kMaxTransactionInputs},
    {"protowire.TransactionMessage.inputs", kMaxTransactionInputs},
    {"protowire.RpcTransaction.outputs", kMaxTransactionOutputs},
    {"protowire.TransactionMessage.outputs", kMaxTransactionOutputs},
    {"protowire.RpcBlockHeader.parents", kMaxParentLevels},
    {"protowire.BlockHeader.parents", kMaxParentLevels},
    {"protowire.RpcBlockLevelParents.parent_hashes", kMaxParentHashes},
    {"protowire.BlockLevelParents.parent_hashes", kMaxParentHashes},
};

std::optional<std::size_t> field_budget(const pb::FieldDescriptor& field) {
  for (const auto& budget : kFieldBudgets) {
    if (field.full_name() == budget.field) return budget.limit;
  }
  return std::nullopt;
}

// Decided by the field's type alone. Bools, enums and the integer types that are not fixed-size
// all reach the default, varint.
int expected_wire_type(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return kSixtyFourBit;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return kThirtyTwoBit;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case pb::FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// Reads over the whole body: a nested message's limit only ends its loop, so
// a record running past it is seen as "delimited length exceeded" afterwards.
//
// With an output set, it also writes the records it reads with every varint
// in its shortest form (only ever run on a body it has accepted before).
class Walker {
 public:
  // Only pointers into the caller's bytes are kept, so the bytes and `out` must outlive the
  // walker. One walker serves one walk, because its position and counters are not reset.
  explicit Walker(std::span<const std::uint8_t> bytes, std::string* out = nullptr)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()), out_(out) {}

  // Whether a varint longer than its shortest form was read.
  bool saw_overlong() const { return overlong_; }

  // Reads key and value in turn until `p_` reaches `limit`. It may stop past `limit`: if a nested
  // record of 3 bytes holds a string claiming 5, and the body has them, the string is read whole
  // and `known_field` then sees that `p_` is not at the limit.
  DecodeFault message_body(const pb::Descriptor& type, const std::uint8_t* limit, int budget) {
    while (p_ < limit) {
      std::uint32_t number = 0;
      int wire_type = 0;
      if (auto f = key(number, wire_type)) return f;
      put_key(number, wire_type);
      const pb::FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(number));
      if (field == nullptr) {
        // Unknown records are counted and copied to the output, not dropped. Their faults return
        // without a pair for this level, as there is no field to name.
        if (auto f = count_unknown()) return f;
        if (auto f = skip(wire_type, number, budget)) return f;
        continue;
      }
      // The element is counted before its value is read, so the one over the budget is refused
      // without walking its contents.
      DecodeFault f = field->is_repeated() ? count_element(*field) : std::nullopt;
      if (!f) f = known_field(*field, wire_type, budget);
      if (f) {
        // A oneof member is named by its oneof, as the record's type sees it.
        const pb::OneofDescriptor* oneof = field->real_containing_oneof();
        // The deepest level returns first and so adds its pair first; the outermost message's pair
        // ends up last.
        f->context.emplace_back(type.name(), oneof != nullptr ? oneof->name() : field->name());
        return f;
      }
    }
    return std::nullopt;
  }

 private:
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

  struct FieldCount {
    const pb::FieldDescriptor* field;
    std::optional<std::size_t> limit;
    std::size_t count;
  };

  // The budget shared by repeated elements and unknown fields at every depth. Exactly
  // `kMaxElements` pass; the next one is refused.
  DecodeFault count_any() {
    if (++elements_ > kMaxElements)
      return fault(fmt::format("more than {} elements in one message", kMaxElements));
    return std::nullopt;
  }

  // An unknown field draws on two budgets, its own and the general one. Records inside an unknown
  // group count here as well.
  DecodeFault count_unknown() {
    if (++unknown_ > kMaxUnknownFields)
      return fault(fmt::format("more than {} unknown fields", kMaxUnknownFields));
    return count_any();
  }

  // One more element of a repeated field.
  DecodeFault count_element(const pb::FieldDescriptor& field) {
    // Compares descriptor addresses, which is enough since every walk takes them from the same
    // descriptor tree.
    auto it = std::find_if(counts_.begin(), counts_.end(),
                           [&](const FieldCount& c) { return c.field == &field; });
    if (it == counts_.end()) {
      counts_.push_back({&field, field_budget(field), 0});
      it = counts_.end() - 1;
    }
    // `count` rises only for a field with a limit of its own, because the test before && stops the
    // others.
    if (it->limit && ++it->count > *it->limit)
      return fault(fmt::format("more than {} elements", *it->limit));
    return count_any();
  }

  // Lowest seven bits first, with the high bit set on all bytes but the last: 300 becomes 0xAC
  // 0x02. Does nothing on a walk that only checks.
  void put_varint(std::uint64_t v) {
    if (out_ == nullptr) return;
    while (v > 0x7F) {
      out_->push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_->push_back(static_cast<char>(v));
  }
  // Field 5 with wire type 2 gives 5 * 8 + 2 = 42, one byte.
  void put_key(std::uint32_t number, int wire_type) {
    put_varint(static_cast<std::uint64_t>(number) << 3 | static_cast<unsigned>(wire_type));
  }
  void put_raw(const std::uint8_t* from, std::size_t n) {
    if (out_ != nullptr) out_->append(reinterpret_cast<const char*>(from), n);
  }

  // Length of the shortest form: 127 takes 1 byte, 128 takes 2, the largest 64-bit value 10.
  static int varint_size(std::uint64_t v) {
    int n = 1;
    while (v > 0x7F) {
      v >>= 7;
      ++n;
    }
    return n;
  }

  // Accepts padded forms and only notes them: 0x81 0x00 reads as 1 in two bytes where one would
  // do, which sets `overlong_`. The end tested is that of the whole body, not of the enclosing
  // record.
  DecodeFault varint(std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return fault("invalid varint");
      const std::uint8_t b = *p_++;
      // Nine bytes carry 63 bits, so the tenth has room for one. A larger byte would overflow 64
      // bits or ask for an eleventh.
      if (i == 9 && b > 1) return fault("invalid varint");
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        if (i + 1 > varint_size(value)) overlong_ = true;
        return std::nullopt;
      }
    }
    return fault("invalid varint");  // unreachable: the tenth byte is at most 1
  }

  DecodeFault key(std::uint32_t& number, int& wire_type) {
    std::uint64_t k = 0;
    if (auto f = varint(k)) return f;
    // With the key held to 32 bits the field number is at most 2^29 - 1, so the cast to int in
    // `message_body` cannot turn negative.
    if (k > 0xFFFFFFFFu) return fault(fmt::format("invalid key value: {}", k));
    wire_type = static_cast<int>(k & 7);
    if (wire_type > kThirtyTwoBit)
      return fault(fmt::format("invalid wire type value: {}", wire_type));
    number = static_cast<std::uint32_t>(k >> 3);
    if (number == 0) return fault("invalid tag value: 0");
    return std::nullopt;
  }

  // One varint, fixed-size or length-delimited value; `raw` receives the
  // bytes of a length-delimited one.
  DecodeFault copy_value(int wire_type, std::string_view* raw = nullptr) {
    switch (wire_type) {
      case kVarint:
        return copy_varint();
      case kSixtyFourBit:
        return copy_fixed(8);
      case kThirtyTwoBit:
        return copy_fixed(4);
      // Only length-delimited values get here: `skip` handles both group types itself, and
      // `known_field` returns before this call when a group is expected.
      default: {
        std::uint64_t len = 0;
        if (auto f = length(len)) return f;
        // Taken before `copy_fixed` moves `p_`. The view points into the body, and `length` has
        // already checked that `len` bytes are there.
        if (raw != nullptr) *raw = std::string_view(reinterpret_cast<const char*>(p_), len);
        put_varint(len);
        return copy_fixed(len);
      }
    }
  }

  // Writing the decoded value, not the bytes read, is what removes the padding.
  DecodeFault copy_varint() {
    std::uint64_t value = 0;
    if (auto f = varint(value)) return f;
    put_varint(value);
    return std::nullopt;
  }

  DecodeFault copy_fixed(std::uint64_t n) {
    // Compares sizes instead of forming `p_ + n` first, which for a huge `n` would be a pointer
    // outside the buffer.
    if (n > left()) return fault("buffer underflow");
    put_raw(p_, n);
    p_ += n;
    return std::nullopt;
  }

  // Checks against the bytes left in the whole body; overrunning the enclosing record is found
  // later, in `known_field`.
  DecodeFault length(std::uint64_t& len) {
    if (auto f = varint(len)) return f;
    if (len > left()) return fault("buffer underflow");
    return std::nullopt;
  }

  // Expects `p_` just after the key. The wire type is settled before any byte of the value is
  // read, so a mismatch is reported ahead of faults inside the value.
  DecodeFault known_field(const pb::FieldDescriptor& field, int wire_type, int budget) {
    const int expected = expected_wire_type(field);
    if (wire_type != expected) {
      return fault(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire_type),
                               wire_type_name(expected)));
    }
    if (expected == kStartGroup) {  // the schema declares no groups
      return skip(wire_type, static_cast<std::uint32_t>(field.number()), budget);
    }
    if (field.type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      // Each nested message takes one from the budget: a field met with budget 1 is still entered,
      // but a message inside it meets 0 and is refused.
      if (budget == 0) return fault("recursion limit reached");
      std::uint64_t value = 0;
      if (auto f = length(value)) return f;
      const std::uint8_t* limit = p_ + value;
      std::string body;
      // The length prefix comes before the content, yet its new value is known only once the
      // content is rewritten. The nested records therefore go to `body` first: content 08 81 00
      // shrinks to 08 01 and the prefix changes from 3 to 2. On a checking walk `out_` stays null.
      std::string* outer = std::exchange(out_, out_ != nullptr ? &body : nullptr);
      auto f = message_body(*field.message_type(), limit, budget - 1);
      // Must come before the fault is returned, since `out_` would otherwise keep pointing at the
      // local `body`.
      out_ = outer;
      if (f) return f;
      if (p_ != limit) return fault("delimited length exceeded");
      put_varint(body.size());
      put_raw(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
      return std::nullopt;
    }
    std::string_view text;
    if (auto f = copy_value(expected, &text)) return f;
    // Bytes fields share the wire type but may hold anything; only string fields must be UTF-8.
    if (field.type() == pb::FieldDescriptor::TYPE_STRING && !valid_utf8(text)) {
      return fault("invalid string value: data is not UTF-8 encoded");
    }
    return std::nullopt;
  }

  // Steps over the value of an unknown field, with `p_` just after its key. A group has no length,
  // so its records are read one by one until the end key with the same number; groups inside it
  // recurse with one less budget.
  DecodeFault skip(int wire_type, std::uint32_t number, int budget) {
    // Tested for every wire type, so at budget 0 even an unknown varint is refused.
    if (budget == 0) return fault("recursion limit reached");
    switch (wire_type) {
      case kStartGroup:
        for (;;) {
          std::uint32_t inner = 0;
          int inner_type = 0;
          if (auto f = key(inner, inner_type)) return f;
          // Written before the end test, so that the closing key of a group is copied too.
          put_key(inner, inner_type);
          if (inner_type == kEndGroup) {
            if (inner != number) return fault("unexpected end group tag");
            return std::nullopt;
          }
          if (auto f = count_unknown()) return f;
          if (auto f = skip(inner_type, inner, budget - 1)) return f;
        }
      case kEndGroup:
        // The loop above consumes the end key of each open group, so one arriving here has no
        // group to close.
        return fault("unexpected end group tag");
      default:
        return copy_value(wire_type);
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::string* out_;
  bool overlong_ = false;
  // These counters cover the whole body at all depths; nested `message_body` calls share them.
  std::size_t elements_ = 0;
  std::size_t unknown_ = 0;
  std::vector<FieldCount> counts_;  // the repeated fields seen, a few
};

}  // namespace

const char* wire_type_name(int wire_type) {
  static constexpr const char* kNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                           "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  return wire_type >= 0 && wire_type < 6 ? kNames[wire_type] : "Unknown";
}

// Pairs are printed innermost first: a fault in field `b` of message `B`, held by field `a` of
// `A`, reads "failed to decode Protobuf message: B.b: A.a: " and then the description.
std::string MessageDecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [type, field] : context) out += fmt::format("{}.{}: ", type, field);
  out += description;
  return out;
}

// The limit equals the end of the bytes, which no read passes, so the outermost level needs no
// check for overrunning it. Padded varints are accepted here.
DecodeFault validate_message(const pb::Descriptor& type, std::span<const std::uint8_t> bytes,
                             int budget) {
  Walker walker(bytes);
  return walker.message_body(type, bytes.data() + bytes.size(), budget);
}

// On success an empty `canonical` means the bytes already have every varint in its shortest form
// and can be used as they are. It is filled only when a padded one was seen, and stays empty on a
// fault.
DecodeFault validate_message(const pb::Descriptor& type, std::span<const std::uint8_t> bytes,
                             std::string& canonical) {
  canonical.clear();
  Walker walker(bytes);
  if (auto f = walker.message_body(type, bytes.data() + bytes.size(), kNestingBudget)) return f;
  if (!walker.saw_overlong()) return std::nullopt;
  // A fresh walker is needed: the first stands at the end of the bytes and has spent part of its
  // budgets.
  Walker writer(bytes, &canonical);
  auto again = writer.message_body(type, bytes.data() + bytes.size(), kNestingBudget);
  DROVIK_CHECK(!again);  // the same walk over the same bytes
  return std::nullopt;
}

}  // namespace drovik::protowire
