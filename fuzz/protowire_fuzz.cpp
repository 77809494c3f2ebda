// Feeds arbitrary bytes to the node message decoder as one message body.
//
// Besides "no crash": every body the validator accepts must parse in
// libprotobuf, re-encode to exactly `vecnod_message_size` bytes, and decode
// again to an equal message with the same encoding; the debug text, bounded
// or not, must be producible.
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "protowire/codec.h"
#include "protowire/vecnod.h"

namespace {

using namespace drovik::protowire;

void require(bool condition) {
  if (!condition) std::abort();
}

bool same(const ::protowire::VecnodMessage& a, const ::protowire::VecnodMessage& b) {
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(a, b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  const bool accepted = !validate_message(*::protowire::VecnodMessage::descriptor(), body);
  const DecodedMessage decoded = decode_vecnod_message(body);
  require(accepted == decoded.ok());  // the library parses whatever the validator accepts
  if (!decoded.ok()) {
    require(decoded.status.code == kGrpcInternal);
    require(decoded.status.message.rfind("failed to decode Protobuf message: ", 0) == 0);
    return 0;
  }
  std::string first;
  encode_vecnod_message(*decoded.message, first);
  require(first.size() == vecnod_message_size(*decoded.message));
  const DecodedMessage again =
      decode_vecnod_message({reinterpret_cast<const std::uint8_t*>(first.data()), first.size()});
  require(again.ok());
  std::string second;
  encode_vecnod_message(*again.message, second);
  require(first == second);
  // -0.0 is written as nothing, so only messages without one compare equal.
  if (first.size() == decoded.message->ByteSizeLong())
    require(same(*decoded.message, *again.message));
  const std::string text = format_debug_payload(*decoded.message);
  const std::string cut = format_debug_payload(*decoded.message, 256);
  if (text.size() <= 256) {
    require(cut == text);
  } else {
    const std::string_view ellipsis = "\xE2\x80\xA6";
    require(cut.size() <= 256 + ellipsis.size() && cut.ends_with(ellipsis));
    require(text.starts_with(std::string_view(cut).substr(0, cut.size() - ellipsis.size())));
  }
  return 0;
}
