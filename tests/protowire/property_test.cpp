// Seeded values of all 150 message types, filled through reflection: each is
// accepted by the validator, decodes to an equal value, and its size is the
// length of its encoding.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "protowire/debug_text.h"
#include "protowire/vecnod.h"
#include "support.h"

namespace drovik::protowire::test {
namespace {

// Fills messages with seeded values and sends them through size, encode and decode. Filler walks a
// message's descriptor and sets its fields through reflection: fill hands single fields to set and
// repeated ones to add, and both call fill again for child messages, with depth to stop the
// recursion. All values come from one generator, so the seed and the order of the draws decide the
// message. The tests encode the value, decode the bytes and encode the result again, and the two
// encodings must match byte for byte.
class Filler {
 public:
  explicit Filler(std::uint32_t seed) : rng_(seed) {}

  // Depth starts at 0 and grows by one per child message. It gets no further than 4, where
  // repeated fields receive no elements and child messages stay empty, so even a type that
  // contained itself would come to an end.
  void fill(pb::Message& m, int depth) {
    const pb::Descriptor& type = *m.GetDescriptor();
    const pb::Reflection& r = *m.GetReflection();
    for (int i = 0; i < type.field_count(); ++i) {
      const pb::FieldDescriptor& field = *type.field(i);
      // Members of a real oneof wait for the loop below; set here, each would clear the one before
      // it.
      if (field.real_containing_oneof() != nullptr) continue;
      if (field.is_repeated()) {
        const int n = depth > 3 ? 0 : pick(0, 3);
        for (int k = 0; k < n; ++k) add(m, r, field, depth);
      } else if (chance(2)) {
        set(m, r, field, depth);
      }
    }
    for (int i = 0; i < type.oneof_decl_count(); ++i) {
      const pb::OneofDescriptor& oneof = *type.oneof_decl(i);
      set(m, r, *oneof.field(pick(0, oneof.field_count() - 1)), depth);
    }
  }

 private:
  // Both ends are included, so an index into a table needs its size minus one as hi.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int one_in) { return pick(1, one_in) == 1; }
  std::uint64_t u64() {
    // The small values sit where a varint grows: 127 takes one byte and 128 two, 16383 two and
    // 16384 three. The last two take ten. The draw below names the last index, 8, and must follow
    // the size of this table.
    static constexpr std::uint64_t kEdges[] = {
        0,           1,          127,
        128,         16383,      16384,
        0xFFFFFFFFu, 1ull << 63, std::numeric_limits<std::uint64_t>::max()};
    // The product wraps modulo 2^64, and the order in which the two draws are made does not change
    // it.
    return chance(2) ? kEdges[pick(0, 8)] : rng_() * rng_();
  }
  double real() {
    // NaN and the infinities must survive the trip too. -0.0 is the one entry whose value does not
    // come back, which the round trip test allows for.
    static constexpr double kEdges[] = {0.0,
                                        -0.0,
                                        1.0,
                                        -2.5,
                                        1e16,
                                        2.5e-5,
                                        5e-324,
                                        std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity()};
    return chance(2) ? kEdges[pick(0, 9)]
                     : std::uniform_real_distribution<double>(-1e20, 1e20)(rng_);
  }
  std::string text() {
    // Each piece is complete UTF-8, from one to four bytes long, so any joining of them stays
    // valid; a split sequence would be refused by the validator. The NUL is built by count because
    // a "\0" literal would give an empty string.
    static const std::string kPieces[] = {"a",
                                          "Z",
                                          "\"",
                                          "\\",
                                          "\n",
                                          std::string(1, '\0'),
                                          "\xc3\xa9",
                                          "\xe2\x82\xac",
                                          "\xf0\x9f\x98\x80",
                                          "\xe2\x80\xae",
                                          "\x7f",
                                          "0f"};
    std::string s;
    const int n = pick(0, 6);
    for (int i = 0; i < n; ++i) s += kPieces[pick(0, 11)];
    return s;
  }
  std::string bytes() {
    std::string s(static_cast<std::size_t>(pick(0, 40)), '\0');
    // Bytes fields carry no UTF-8 rule, so all 256 values may appear.
    for (char& c : s) c = static_cast<char>(pick(0, 255));
    return s;
  }

  void set(pb::Message& m, const pb::Reflection& r, const pb::FieldDescriptor& f, int depth) {
    switch (f.cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        // The cast keeps the low 32 bits, so the edge 0xFFFFFFFF becomes -1 and negative numbers
        // are covered.
        r.SetInt32(&m, &f, static_cast<std::int32_t>(u64()));
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        r.SetInt64(&m, &f, static_cast<std::int64_t>(u64()));
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        r.SetUInt32(&m, &f, static_cast<std::uint32_t>(u64()));
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        r.SetUInt64(&m, &f, u64());
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        r.SetDouble(&m, &f, real());
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        r.SetFloat(&m, &f, static_cast<float>(real()));
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        r.SetBool(&m, &f, chance(2));
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        // Half the draws are arbitrary ints, which may lie outside the values the enum declares.
        r.SetEnumValue(&m, &f, chance(2) ? pick(0, 2) : static_cast<int>(u64()));
        break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        r.SetString(&m, &f, f.type() == pb::FieldDescriptor::TYPE_BYTES ? bytes() : text());
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
        pb::Message* child = r.MutableMessage(&m, &f);  // present, maybe empty
        if (depth < 4 && chance(2)) fill(*child, depth + 1);
        break;
      }
    }
  }

  void add(pb::Message& m, const pb::Reflection& r, const pb::FieldDescriptor& f, int depth) {
    if (f.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      pb::Message* child = r.AddMessage(&m, &f);
      if (chance(2)) fill(*child, depth + 1);
    } else {
      // A fatal failure returns from add alone; the caller goes on filling, with the test already
      // marked as failed.
      ASSERT_EQ(pb::FieldDescriptor::CPPTYPE_STRING,
                f.cpp_type());  // the schema repeats nothing else
      r.AddString(&m, &f, f.type() == pb::FieldDescriptor::TYPE_BYTES ? bytes() : text());
    }
  }

  // The engine's sequence is fixed by the standard but the distributions' results are not, so a
  // seed may give another message under another standard library.
  std::mt19937_64 rng_;
};

TEST(Property, EveryTypeRoundTrips) {
  const pb::FileDescriptor& file = schema();
  ASSERT_EQ(150, file.message_type_count());
  for (int t = 0; t < file.message_type_count(); ++t) {
    const pb::Descriptor& type = *file.message_type(t);
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(type.name() + " seed " + std::to_string(seed));
      // The type index stays below 7919, so no two pairs of type and seed share a generator seed:
      // type 3 with seed 2 gives 15841.
      Filler filler(seed * 7919 + static_cast<std::uint32_t>(t));
      const auto value = fresh(type);
      filler.fill(*value, 0);

      std::string bytes;
      encode_message(*value, bytes);
      ASSERT_EQ(bytes.size(), message_size(*value));
      const auto fault = validate_message(type, as_bytes(bytes));
      ASSERT_FALSE(fault) << fault->text();

      const auto back = fresh(type);
      const auto decode_fault = decode_message(as_bytes(bytes), *back);
      ASSERT_FALSE(decode_fault) << decode_fault->text();
      // A -0.0 is written as nothing and reads back as +0.0; compare written forms too.
      std::string again;
      encode_message(*back, again);
      EXPECT_EQ(bytes, again);
      EXPECT_EQ(debug_text(*back).size() > 0, true);
      std::string value_text = debug_text(*value);
      std::string back_text = debug_text(*back);
      // With a -0.0 inside, the values differ by the sign of a zero, so only the encodings above
      // are compared. NaN gets no such exception, so same_message has to accept it as equal to
      // itself.
      if (value_text.find("-0.0") == std::string::npos) {
        EXPECT_TRUE(same_message(*value, *back));
        EXPECT_EQ(value_text, back_text);
      }
    }
  }
}

TEST(Property, EnvelopeOfEveryVariantRoundTrips) {
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(seed);
    Filler filler(seed);
    ::protowire::VecnodMessage message;
    // The oneof loop in fill picks one payload variant per seed, and that payload may be left
    // empty.
    filler.fill(message, 0);
    std::string body;
    encode_vecnod_message(message, body);
    ASSERT_EQ(body.size(), vecnod_message_size(message));
    const DecodedMessage decoded = decode_vecnod_message(as_bytes(body));
    // This has to be fatal, since the lines below dereference the decoded message.
    ASSERT_TRUE(decoded.ok()) << decoded.status.message;
    EXPECT_EQ(message.payload_case(), decoded.message->payload_case());
    std::string again;
    encode_vecnod_message(*decoded.message, again);
    EXPECT_EQ(body, again);
  }
}

}  // namespace
}  // namespace drovik::protowire::test
