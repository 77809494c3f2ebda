#include "client/capstash_rpc/assembly.h"

#include <fmt/format.h>

#include "common/text.h"
#include "crypto/sha256d.h"

#include <algorithm>
#include <string>

namespace drovik::capstash {
namespace {

constexpr std::string_view kCoinbaseTag = "/drovik/";
constexpr std::string_view kBech32Alphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kMaxAddressLength = 90;

void append_le(std::uint64_t value, int size, Bytes& out) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_le32(std::uint32_t value, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// UTF-8 encodings of the Unicode white-space characters outside ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Byte length of the white-space character at the front (or back) of text; 0 if none.
std::size_t space_length(std::string_view text, bool front) {
  if (text.empty()) return 0;
  if (is_ascii_space(front ? text.front() : text.back())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (front ? text.starts_with(space) : text.ends_with(space)) return space.size();
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (const std::size_t n = space_length(text, true)) text.remove_prefix(n);
  while (const std::size_t n = space_length(text, false)) text.remove_suffix(n);
  return text;
}

std::uint32_t bech32_polymod(std::span<const std::uint8_t> values) {
  constexpr std::uint32_t kGenerator[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                          0x2a1462b3};
  std::uint32_t checksum = 1;
  for (std::uint8_t value : values) {
    const std::uint32_t top = checksum >> 25;
    checksum = ((checksum & 0x1ffffff) << 5) ^ value;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) checksum ^= kGenerator[i];
    }
  }
  return checksum;
}

}  // namespace

namespace {

// The digits after every leading "0x", or the error naming `field`.
Expected<std::string_view> hex_digits(std::string_view text, std::string_view field) {
  std::string_view digits = text;
  while (digits.starts_with("0x")) digits.remove_prefix(2);
  const std::size_t offset = text.size() - digits.size();
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (hex_nibble(digits[i]) < 0) {
      return make_error("Invalid hex in '{}': invalid character at position {}", field, offset + i);
    }
  }
  if (digits.size() % 2 != 0) return make_error("Invalid hex in '{}': odd number of digits", field);
  return digits;
}

void write_hex_bytes(std::string_view digits, std::uint8_t* out) {
  for (std::size_t i = 0; i < digits.size() / 2; ++i) {
    out[i] =
        static_cast<std::uint8_t>(hex_nibble(digits[2 * i]) << 4 | hex_nibble(digits[2 * i + 1]));
  }
}

}  // namespace

Expected<Bytes> decode_hex_text(std::string_view text, std::string_view field) {
  Bytes bytes;
  if (auto appended = append_hex_text(text, field, bytes); !appended)
    return std::move(appended).error();
  return bytes;
}

Status append_hex_text(std::string_view text, std::string_view field, Bytes& out) {
  auto digits = hex_digits(text, field);
  if (!digits) return std::move(digits).error();
  const std::size_t at = out.size();
  out.resize(at + digits->size() / 2);
  write_hex_bytes(*digits, out.data() + at);
  return {};
}

Expected<Hash32> parse_hash_hex(std::string_view text, std::string_view field) {
  auto bytes = decode_hex_text(text, field);
  if (!bytes) return std::move(bytes).error();
  if (bytes->size() != 32) return make_error("Expected 32-byte hash, got {}", bytes->size());
  Hash32 hash;
  std::reverse_copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

void write_compact_size(std::uint64_t count, Bytes& out) {
  if (count <= 252) {
    out.push_back(static_cast<std::uint8_t>(count));
  } else if (count <= 0xFFFF) {
    out.push_back(0xFD);
    append_le(count, 2, out);
  } else if (count <= 0xFFFFFFFF) {
    out.push_back(0xFE);
    append_le(count, 4, out);
  } else {
    out.push_back(0xFF);
    append_le(count, 8, out);
  }
}

Expected<Bytes> decode_capstash_address(std::string_view address) {
  if (address.starts_with("cap:")) {
    address.remove_prefix(4);
  } else if (address.starts_with("caps:")) {
    address.remove_prefix(5);
  }
  address = trim_unicode_space(address);
  if (address.empty() || address.size() > kMaxAddressLength)
    return make_error("Invalid bech32 address length");
  bool has_lower = false;
  bool has_upper = false;
  for (char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) return make_error("Invalid bech32 address character range");
    has_lower |= c >= 'a' && c <= 'z';
    has_upper |= c >= 'A' && c <= 'Z';
  }
  if (has_lower && has_upper) return make_error("Mixed-case bech32 address is invalid");
  std::string text(address);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  const std::size_t separator = text.rfind('1');
  if (separator == std::string::npos) return make_error("Bech32 address is missing separator");
  if (separator == 0 || text.size() - separator - 1 < 6)
    return make_error("Invalid bech32 separator position");
  const std::string_view hrp = std::string_view(text).substr(0, separator);

  // Expanded HRP followed by the data values: the checksum's input.
  Bytes values;
  values.reserve(hrp.size() * 2 + 1 + text.size() - separator - 1);
  for (char c : hrp)
    values.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c & 31));
  const std::size_t data_start = values.size();
  for (std::size_t i = separator + 1; i < text.size(); ++i) {
    const std::size_t value = kBech32Alphabet.find(text[i]);
    if (value == std::string_view::npos)
      return make_error("Invalid bech32 character '{}'", text[i]);
    values.push_back(static_cast<std::uint8_t>(value));
  }
  // Only the original bech32 constant; bech32m (0x2bc830a3) is refused.
  if (bech32_polymod(values) != 1) return make_error("Invalid bech32 checksum");

  const std::span<const std::uint8_t> data(values.data() + data_start,
                                           values.size() - data_start - 6);
  if (data.empty()) return make_error("CapStash bech32 address is missing witness version");
  const unsigned version = data[0];
  if (version > 16) return make_error("Invalid CapStash witness version {}", version);

  Bytes program;
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::uint8_t value : data.subspan(1)) {
    accumulator = (accumulator << 5) | value;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      program.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      accumulator &= (1u << bits) - 1;
    }
  }
  if (bits > 4 || accumulator != 0) return make_error("Invalid bech32 padding");

  if (hrp != "cap" && hrp != "caps")
    return make_error("Unsupported CapStash address HRP '{}'", hrp);
  if (version != 0) return make_error("Unsupported CapStash witness version {}", version);
  if (program.size() != 20 && program.size() != 32) {
    return make_error("Unsupported CapStash witness program length {}", program.size());
  }
  Bytes script{0x00, static_cast<std::uint8_t>(program.size())};
  script.insert(script.end(), program.begin(), program.end());
  return script;
}

void append_height_push(std::uint64_t height, Bytes& out) {
  std::uint8_t data[9];
  std::size_t size = 0;
  for (std::uint64_t rest = height; rest != 0; rest >>= 8)
    data[size++] = static_cast<std::uint8_t>(rest);
  // A set top bit would read back as a negative number.
  if (size > 0 && (data[size - 1] & 0x80) != 0) data[size++] = 0x00;
  out.push_back(static_cast<std::uint8_t>(size));
  out.insert(out.end(), data, data + size);
}

Bytes build_coinbase_input_script(std::uint64_t height, std::uint64_t extranonce) {
  Bytes script;
  script.reserve(10 + 1 + kCoinbaseTag.size() + 9);
  append_height_push(height, script);
  script.push_back(static_cast<std::uint8_t>(kCoinbaseTag.size()));
  script.insert(script.end(), kCoinbaseTag.begin(), kCoinbaseTag.end());
  script.push_back(8);
  append_le(extranonce, 8, script);
  return script;
}

Bytes serialize_coinbase(std::span<const std::uint8_t> input_script,
                         std::span<const CoinbaseOutput> outputs, bool with_witness) {
  Bytes tx;
  append_le(2, 4, tx);
  if (with_witness) {
    tx.push_back(0x00);
    tx.push_back(0x01);
  }
  tx.push_back(0x01);
  tx.insert(tx.end(), 32, 0x00);
  append_le(0xFFFFFFFF, 4, tx);
  write_compact_size(input_script.size(), tx);
  tx.insert(tx.end(), input_script.begin(), input_script.end());
  append_le(0xFFFFFFFF, 4, tx);
  write_compact_size(outputs.size(), tx);
  for (const CoinbaseOutput& output : outputs) {
    append_le(output.value, 8, tx);
    write_compact_size(output.script.size(), tx);
    tx.insert(tx.end(), output.script.begin(), output.script.end());
  }
  if (with_witness) {
    // The witness reserved value: one item of 32 zero bytes.
    tx.push_back(0x01);
    tx.push_back(0x20);
    tx.insert(tx.end(), 32, 0x00);
  }
  append_le(0, 4, tx);
  return tx;
}

Expected<Coinbase> build_coinbase_script(std::uint64_t height, std::uint64_t coinbase_value,
                                         std::span<const std::uint8_t> payout_script,
                                         std::optional<std::string_view> witness_commitment,
                                         std::uint64_t extranonce) {
  const Bytes input_script = build_coinbase_input_script(height, extranonce);
  std::vector<CoinbaseOutput> outputs;
  outputs.push_back({coinbase_value, Bytes(payout_script.begin(), payout_script.end())});
  if (witness_commitment) {
    auto script = decode_hex_text(*witness_commitment, "default_witness_commitment");
    if (!script) return std::move(script).error();
    outputs.push_back({0, std::move(*script)});
  }
  Coinbase coinbase;
  coinbase.stripped_form = serialize_coinbase(input_script, outputs, false);
  coinbase.block_form =
      witness_commitment ? serialize_coinbase(input_script, outputs, true) : coinbase.stripped_form;
  return coinbase;
}

Expected<Hash32> capstash_merkle_root(std::vector<Hash32> ids) {
  if (ids.empty()) return make_error("Cannot build CapStash merkle root without transactions");
  std::array<std::uint8_t, 64> pair;
  while (ids.size() > 1) {
    if (ids.size() % 2 != 0) ids.push_back(ids.back());
    for (std::size_t i = 0; i < ids.size() / 2; ++i) {
      std::copy(ids[2 * i].begin(), ids[2 * i].end(), pair.begin());
      std::copy(ids[2 * i + 1].begin(), ids[2 * i + 1].end(), pair.begin() + 32);
      ids[i] = crypto::sha256d(pair);
    }
    ids.resize(ids.size() / 2);
  }
  return ids.front();
}

Expected<std::uint32_t> parse_compact_bits(std::string_view bits) {
  std::string_view digits = bits;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return Error{"Invalid CapStash compact bits in 'bits': empty"};
  std::uint64_t value = 0;
  for (char c : digits) {
    const int digit = hex_nibble(c);
    if (digit < 0) return Error{"Invalid CapStash compact bits in 'bits': invalid digit"};
    value = value << 4 | static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFF)
      return Error{"Invalid CapStash compact bits in 'bits': too large for 32 bits"};
  }
  return static_cast<std::uint32_t>(value);
}

Expected<HeaderPrefix> build_header_prefix(std::int64_t version,
                                           std::string_view previous_block_hash,
                                           const Hash32& merkle_root, std::uint64_t curtime,
                                           std::string_view bits) {
  auto previous = parse_hash_hex(previous_block_hash, "previousblockhash");
  if (!previous) return std::move(previous).error();
  auto compact = parse_compact_bits(bits);
  if (!compact) return std::move(compact).error();
  HeaderPrefix prefix;
  put_le32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(version)), prefix.data());
  std::copy(previous->begin(), previous->end(), prefix.begin() + 4);
  std::copy(merkle_root.begin(), merkle_root.end(), prefix.begin() + 36);
  put_le32(static_cast<std::uint32_t>(curtime), prefix.data() + 68);
  put_le32(*compact, prefix.data() + 72);
  return prefix;
}

Expected<TemplateTransactions> read_template_transactions(const nlohmann::json& transactions) {
  if (!transactions.is_array()) return make_error("CapStash template is missing transactions");
  // One buffer of the exact size: the template's bytes are held once.
  std::size_t total = 0;
  for (const nlohmann::json& tx : transactions) {
    const auto data = tx.is_object() ? tx.find("data") : tx.end();
    if (!tx.is_object() || data == tx.end() || !data->is_string()) {
      return make_error("CapStash template transaction is missing data");
    }
    total += data->get_ref<const std::string&>().size() / 2;
  }
  TemplateTransactions read;
  read.bytes.reserve(total);
  read.ids.reserve(transactions.size());
  for (std::size_t index = 0; index < transactions.size(); ++index) {
    const nlohmann::json& tx = transactions[index];
    const std::size_t at = read.bytes.size();
    if (auto appended = append_hex_text(tx.find("data")->get_ref<const std::string&>(),
                                        fmt::format("transactions[{}].data", index), read.bytes);
        !appended) {
      return std::move(appended).error();
    }
    // A string txid wins; hash only counts when txid is absent altogether.
    const auto txid = tx.find("txid");
    const auto hash = tx.find("hash");
    const nlohmann::json* id_text = nullptr;
    std::string_view id_name = "txid";
    if (txid != tx.end()) {
      if (txid->is_string()) id_text = &*txid;
    } else if (hash != tx.end() && hash->is_string()) {
      id_text = &*hash;
      id_name = "hash";
    }
    if (id_text != nullptr) {
      auto id = parse_hash_hex(id_text->get_ref<const std::string&>(),
                               fmt::format("transactions[{}].{}", index, id_name));
      if (!id) return std::move(id).error();
      read.ids.push_back(*id);
    } else {
      read.ids.push_back(crypto::sha256d(std::span<const std::uint8_t>(read.bytes).subspan(at)));
    }
  }
  return read;
}

std::vector<Hash32> coinbase_merkle_branch(std::vector<Hash32> ids) {
  // Each level of the tree without its first node (the coinbase's path):
  // the node beside it is the branch's next id.
  std::vector<Hash32> branch;
  std::array<std::uint8_t, 64> pair;
  while (!ids.empty()) {
    branch.push_back(ids.front());
    // With the path's node in front, the level's count is ids.size() + 1.
    if (ids.size() % 2 == 0) {
      const Hash32 last = ids.back();
      ids.push_back(last);
    }
    std::size_t next = 0;
    for (std::size_t i = 1; i + 1 < ids.size(); i += 2) {
      std::copy(ids[i].begin(), ids[i].end(), pair.begin());
      std::copy(ids[i + 1].begin(), ids[i + 1].end(), pair.begin() + 32);
      ids[next++] = crypto::sha256d(pair);
    }
    ids.resize(next);
  }
  return branch;
}

Hash32 merkle_root_with_coinbase(const Hash32& coinbase_id, std::span<const Hash32> branch) {
  Hash32 root = coinbase_id;
  std::array<std::uint8_t, 64> pair;
  for (const Hash32& id : branch) {
    std::copy(root.begin(), root.end(), pair.begin());
    std::copy(id.begin(), id.end(), pair.begin() + 32);
    root = crypto::sha256d(pair);
  }
  return root;
}

Bytes block_suffix_head(const Coinbase& coinbase, std::size_t template_transactions) {
  Bytes head;
  write_compact_size(1 + static_cast<std::uint64_t>(template_transactions), head);
  head.insert(head.end(), coinbase.block_form.begin(), coinbase.block_form.end());
  return head;
}

}  // namespace drovik::capstash
