// The last look at a text as this program writes it: no escaping of ours
// writes a password or credential back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/peer_text.h"
#include "common/text.h"
#include "support/scoped_secrets.h"

namespace drovik {
namespace {

std::vector<Secret> written_passwords(std::initializer_list<std::string> texts) {
  std::vector<Secret> out;
  for (const auto& text : texts) out.push_back({SecretKind::Password, text});
  return out;
}

// A password may hold what our escapers write for a peer's character
// ("\n" for a line feed, "\xe9" for a lone byte, "\u{202e}" for an
// override); a password may hold the character itself, which a line shows
// escaped. Either way the line as written shows none of it, escaped once
// more (an error's text quoted again) too.
TEST(WrittenSecrets, NoEscapingOfOursWritesASecretBack) {
  const struct {
    std::string password;
    std::string line;
  } cases[] = {
      // The password as the escapers write a peer's character.
      {R"x(Tq8Zp\nvLw9)x", R"x(message=bad pass Tq8Zp\nvLw9)x"},
      {R"x(Tq8Zp\nvLw9)x", R"x(Client closed with error: "password Tq8Zp\\nvLw9 wrong")x"},
      {R"x(Tq8Zp\nvLw9)x", R"x(error: "String(\"Tq8Zp\\\\nvLw9\")")x"},
      {R"x(Tq8Zp\tvLw9)x", R"x(message=Tq8Zp\tvLw9)x"},
      {R"x(Tq8Zp\"vLw9)x", R"x(String("Tq8Zp\"vLw9"))x"},
      {R"x(Tq8Zp\\vLw9)x", R"x(String("Tq8Zp\\vLw9"))x"},
      {R"x(Tq8Zp\x1bvLw9)x", R"x(message=Tq8Zp\x1bvLw9)x"},
      {R"x(Tq8Zp\u{1b}vLw9)x", R"x(String("Tq8Zp\u{1b}vLw9"))x"},
      {R"x(Tq8Zp\xe9vLw9)x", R"x(message=Tq8Zp\xe9vLw9)x"},
      {R"x(Tq8Zp\u{fffd}vLw9)x", R"x(String("Tq8Zp\u{fffd}vLw9"))x"},
      {R"x(Tq8Zp\u{202e}vLw9)x", R"x(message=Tq8Zp\u{202e}vLw9)x"},
      {R"x(k\n9Z)x", R"x(pw=k\n9Z, "pw=k\\n9Z")x"},
      // The password holds the character; the line shows it escaped.
      {"Tq8Zp\nvLw9", R"x(message=Tq8Zp\nvLw9 and "Tq8Zp\\nvLw9")x"},
      {"Tq8Zp\x1bvLw9", R"x(Tq8Zp\x1bvLw9 "Tq8Zp\u{1b}vLw9" {"m":"Tq8Zp\u001bvLw9"})x"},
      {"Tq8Zp\xE9vLw9", "Tq8Zp\\xe9vLw9 \"Tq8Zp\\u{fffd}vLw9\" {\"m\":\"Tq8Zp\xEF\xBF\xBDvLw9\"}"},
      {"Tq8Zp\xE2\x80\xAEvLw9", R"x(Tq8Zp\u{202e}vLw9 "Tq8Zp\\u{202e}vLw9")x"},
      {"Tq8Zp\xE2\x80\x8BvLw9", R"x(Tq8Zp\u{200b}vLw9)x"},
      {"k\n9Z", R"x(k\n9Z "k\n9Z")x"},
      // The JSON library's form of a control character it read: it quotes a
      // string up to the one it stopped at.
      {"Tq8Zp12\tvLw9", R"x(control character U+0009 (HT); last read: '"pw=Tq8Zp12<U+0009>')x"},
      {"Tq8Zp12\nvLw9", R"x(last read: '"pw=Tq8Zp12<U+000A>' "Tq8Zp12<U+000A>")x"},
      {"Tq8Zp12\x01vLw9", R"x(last read: '"Tq8Zp12<U+0001>')x"},
      {"Tq8Zp1\xE2\x80\xAE\x1fvLw9", R"x(last read: 'Tq8Zp1\u{202e}<U+001F>')x"},
  };
  for (const auto& c : cases) {
    const std::string written = blank_written_secrets_with(c.line, written_passwords({c.password}));
    EXPECT_EQ(written.find("Tq8Zp"), std::string::npos) << c.line << " -> " << written;
    EXPECT_EQ(written.find("9Z"), std::string::npos) << c.line << " -> " << written;
    EXPECT_NE(written.find("***"), std::string::npos) << c.line << " -> " << written;
  }
}

// Exact lines: what stands around a secret stays, a user name is no secret
// of the program's own lines, and a short password of letters and digits
// only counts as a word of its own.
TEST(WrittenSecrets, OrdinaryLinesStayWhole) {
  auto secrets = basic_login_secrets("rig1", "1234");
  const auto pool = written_passwords({R"x(Tq8Zp\nvLw9)x", "Wm7Yx2Q\tRk4"});
  secrets.insert(secrets.end(), pool.begin(), pool.end());
  const struct {
    std::string line;
    std::string written;
  } cases[] = {
      {"Connecting to pool:3333 (worker: rig1)", "Connecting to pool:3333 (worker: rig1)"},
      {"Job id 612345ab not found, difficulty 1234.5",
       "Job id 612345ab not found, difficulty 1234.5"},
      {"bad pass 1234 for rig1", "bad pass *** for rig1"},
      {"refused worker,1234.Retry later", "refused worker,***.Retry later"},
      {R"x(x "Tq8Zp\\nvLw9" y)x", R"x(x "***" y)x"},
      // The credential of "rig1:1234", padded or not.
      {"Basic cmlnMToxMjM0", "Basic ***"},
      {"a\\nb\\tc 50% done", "a\\nb\\tc 50% done"},
      {R"x(last read: '"pw=Wm7Yx2Q<U+0009>')x", R"x(last read: '"pw=***')x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, blank_written_secrets_with(c.line, secrets));
}

// Inside a JSON string a blank takes whole escapes, so the document stays
// valid where a line would keep half an escape.
TEST(WrittenSecrets, AJsonStringKeepsWholeEscapes) {
  const auto secrets = written_passwords({"1babcdefgh"});
  std::string quoted;
  append_json_string(quoted,
                     "x\x1b"
                     "abcdefgh y");
  const std::string inside = quoted.substr(1, quoted.size() - 2);
  ASSERT_EQ(inside, R"x(x\u001babcdefgh y)x");
  EXPECT_EQ(R"x(x\u00*** y)x", blank_written_secrets_with(inside, secrets));
  EXPECT_EQ(R"x(x*** y)x", blank_written_secrets_with(inside, secrets, WrittenAs::JsonString));
  EXPECT_EQ(R"x(\\***)x",
            blank_written_secrets_with(R"x(\\1babcdefgh)x", secrets, WrittenAs::JsonString));
}

// The process's secrets, as the console writer, the facade and the API use
// them: nothing is done without one; a user name alone is none.
TEST(WrittenSecrets, TheProcessSecretsAreUsed) {
  testing::ScopedSecrets none;
  std::string line = R"x(pass Tq8Zp\nvLw9 for rig1)x";
  blank_written_secrets(line);
  EXPECT_EQ(line, R"x(pass Tq8Zp\nvLw9 for rig1)x");
  EXPECT_FALSE(written_without_secrets(line));
  const std::vector<Secret> user{{SecretKind::UserName, "rig1"}};
  none.add(user);
  EXPECT_FALSE(written_without_secrets(line));
  none.add(written_passwords({R"x(Tq8Zp\nvLw9)x"}));
  blank_written_secrets(line);
  EXPECT_EQ(line, "pass *** for rig1");
  EXPECT_EQ(written_without_secrets(R"x(pass "Tq8Zp\\nvLw9")x"), R"x(pass "***")x");
}

}  // namespace
}  // namespace drovik
