#include "common/peer_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace drovik {
namespace {

const std::string kCut = "\xE2\x80\xA6";

std::string times(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

std::vector<Secret> passwords(std::initializer_list<std::string> texts) {
  std::vector<Secret> out;
  for (const auto& text : texts) out.push_back({SecretKind::Password, text});
  return out;
}

TEST(PeerText, BoundedEscapedAndBlanked) {
  // A user, a password and their base64 "usr:p@:ss".
  const auto secrets = basic_login_secrets("usr", "p@:ss");
  EXPECT_EQ(secrets, (std::vector<Secret>{{SecretKind::Password, "p@:ss"},
                                          {SecretKind::UserName, "usr"},
                                          {SecretKind::Credential, "dXNyOnBAOnNz"}}));
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"error":{"code":-8}})", R"({"error":{"code":-8}})"},
      {"line\r\n\x1b[2J", "line\\r\\n\\x1b[2J"},
      // An echoed request: the header value goes, whatever its scheme.
      {"POST / HTTP/1.1\r\nAuthorization: Basic dXNyOnBAOnNz\r\nHost: h",
       "POST / HTTP/1.1\\r\\nAuthorization: ***\\r\\nHost: h"},
      {"authorization:Bearer abc\nnext", "authorization:***\\nnext"},
      {"Proxy-AUTHORIZATION :  Digest x=1", "Proxy-AUTHORIZATION :  ***"},
      {R"({"headers":{"Authorization": "Basic Zm9vOmJhcg==","Host":"h"}})",
       R"({"headers":{"Authorization": "***","Host":"h"}})"},
      {"authorization is required", "authorization is required"},
      {R"({"error":"Authorization: Basic eA==\r\nHost: h"})",
       R"({"error":"Authorization: ***\r\nHost: h"})"},
      {"bad password p@:ss for usr", "bad password *** for ***"},
      {"dXNyOnBAOnNz", "***"},
      {"'p@:ss',p@:ss", "'***',***"},
      // A user name only where no letter or digit goes on: inside a word it stays.
      {"usrs busr usr1 usr_ http://usr:p@:ss@h", "usrs busr usr1 ***_ http://***:***@h"},
      // Only the head of a large body is read and shown.
      {std::string(600, 'a'), std::string(512, 'a') + kCut},
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(509, 'a') + " p@:ss " + std::string(100, 'a'),
       std::string(509, 'a') + " **" + kCut},  // no part of the password
      {std::string(300, '\n'), times("\\n", 256) + kCut},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, peer_text_with(c.in, secrets)) << c.in;
  EXPECT_EQ("p@:ss", peer_text_with("p@:ss", {}));
  // A 64 MiB body still gives one short line.
  EXPECT_EQ(std::string(512, 'x') + kCut, peer_text_with(std::string(64u << 20, 'x'), secrets));
  // Blanks read past the cut are never shown, and the cut is marked.
  const std::string many = times("p@:ss ", 1000) + "end";
  EXPECT_EQ(times("*** ", 128) + kCut, peer_text_with(many, secrets));
}

// A node that answers in JSON escapes what it echoes; each encoder its own way.
TEST(PeerText, SecretsAsJsonStringsShowBlanked) {
  std::vector<Secret> secrets = passwords({R"(p"a\ss/w0rd)", "k\xC3\xA9\ty",
                                           R"(p"a\ss/w)"
                                           "\xC3\xA9"
                                           "0rd",
                                           "\xC3\xB1"
                                           "and\xC3\xBA",
                                           "gr\xF0\x9F\x98\x80n"});
  secrets.push_back({SecretKind::UserName, "someone"});
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"error":{"message":"someone:p\"a\\ss/w0rd"}})", R"({"error":{"message":"***:***"}})"},
      {R"("p\"a\\ss\/w0rd")", R"("***")"},
      {"k\\u00e9\\ty, k\xC3\xA9\\ty and k\xC3\xA9\ty", "***, *** and ***"},
      {R"(p"a\ss/w0rd)", "***"},
      // Hex digits in either case, mixed within one secret, "/" either way.
      {R"({"error":"bad password p\"a\\ss/w\u00E90rd"})", R"({"error":"bad password ***"})"},
      {R"("\u00F1and\u00fa" "\u00f1and\u00FA" "\u00F1\u0061nd\u00FA")", R"("***" "***" "***")"},
      // Every character escaped, and a character beyond the BMP as a pair.
      {R"("\u0073\u006F\u006d\u0065\u006f\u006E\u0065")", R"("***")"},
      {R"("\u0070\u0022a\u005css\u002Fw0rd")", R"("***")"},
      {R"(gr\uD83D\uDE00n gr\ud83d\ude00n)", "*** ***"},
      // After an escaped line end, a word starts.
      {R"("first\nsomeone\tsomeone")", R"("first\n***\t***")"},
      // Near misses and cut escapes show as they are.
      {R"(gr\uD83D\uDE01n gr\uD83Dn \u00F1and\u00F)",
       R"(gr\uD83D\uDE01n gr\uD83Dn \u00F1and\u00F)"},
      {R"(someones "someone")", R"(someones "***")"},
      // Escaped once more for each level of JSON inside JSON.
      {R"({"m":"{\"m\":\"{\\\"m\\\":\\\"p\\\\\\\"a\\\\\\\\ss\\\\/w0rd\\\"}\"}"})",
       R"({"m":"{\"m\":\"{\\\"m\\\":\\\"***\\\"}\"}"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, peer_text_with(c.in, secrets)) << c.in;
}

// A password is blanked wherever it stands, next to letters and behind any
// escape; only a user name is left inside a longer word. Placeholders such
// as "x" are no secret at all.
TEST(PeerText, APasswordIsBlankedWhereverItStands) {
  std::vector<Secret> secrets =
      passwords({"?Zk9\"u\\o/t\xC3\xA9\xE2\x82\xAC"
                 "1",
                 "hunter2Secret9", "x?y1", "pass"});
  secrets.push_back({SecretKind::UserName, "someone"});
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc?Zk9\"u\\o/t\xC3\xA9\xE2\x82\xAC"
       "1def",
       "abc***def"},
      {R"({"message":"bad abc?Zk9\"u\\o\/t\u00E9\u20ac1def"})", R"({"message":"bad abc***def"})"},
      {"password%3Dhunter2Secret9%26x%3D1", "***word%3D***%26x%3D1"},
      {"\\x3ahunter2Secret9, hunter2Secret9hunter2Secret9.", "\\x3a***, ***."},
      {"ax?y1b x?y1x?y1", "a***b ***"},
      {"someoneone1someone someone", "someoneone1someone ***"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, peer_text_with(c.in, secrets)) << c.in;

  EXPECT_TRUE(password_secrets("x").empty());
  EXPECT_TRUE(password_secrets("d=1").empty());
  EXPECT_TRUE(password_secrets(std::nullopt).empty());
  EXPECT_EQ(password_secrets("d=16"), passwords({"d=16"}));
  // Four characters, not bytes.
  EXPECT_TRUE(password_secrets("\xC3\xA9\xC3\xA9\xC3\xA9").empty());
}

// From eight characters on a secret is blanked wherever eight or more of its
// characters run together, so a cut or a broken-up echo shows none of it;
// a shorter one only whole.
TEST(PeerText, RunsOfEightCharactersOfALongSecretAreBlanked) {
  const auto secrets = passwords({"abcdefghijkl", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9xyzw", "12345"});
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"<abcdefgh>", "<***>"},
      {"<abcdefg>", "<abcdefg>"},
      {"<efghijkl>", "<***>"},
      {"<cdefghijklmn>", "<***mn>"},
      {"<abcdefgh-ijkl>", "<***-ijkl>"},
      // Characters, not bytes: four "é" and four letters are eight.
      {"<\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9xyzw>", "<***>"},
      {"<\xC3\xA9\xC3\xA9\xC3\xA9xyzw>", "<\xC3\xA9\xC3\xA9\xC3\xA9xyzw>"},
      {"<1234> <12345>", "<1234> <***>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, peer_text_with(c.in, secrets)) << c.in;
}

// An echoed Authorization header ends only at a line end, raw or escaped in
// any form, or at a quote that closes its value: an encoder that writes "/"
// as "\/" (as PHP's json_encode does) leaves no part of the credential
// behind the escape.
TEST(PeerText, EchoedAuthorizationIsBlankedUpToItsLineEnd) {
  const std::string credential = "c29tZW9uZTo/Wms5InVcby90w6nigqwx";
  std::vector<Secret> secrets =
      passwords({"?Zk9\"u\\o/t\xC3\xA9\xE2\x82\xAC"
                 "1"});
  secrets.push_back({SecretKind::UserName, "someone"});
  secrets.push_back({SecretKind::Credential, credential});
  // "\/" in each place of the credential, escaped line ends of each form.
  for (std::size_t k = 0; k <= credential.size(); ++k) {
    const std::string escaped = credential.substr(0, k) + "\\/" + credential.substr(k);
    for (const std::string end : {"\\r\\n", "\\n", "\\u000d", "\\u000A", "\r\n", "\""}) {
      const std::string in =
          R"({"error": "headers: Authorization: Basic )" + escaped + end + "Host: x";
      EXPECT_EQ(R"({"error": "headers: Authorization: ***)" + escape_control(end) + "Host: x",
                peer_text_with(in, secrets))
          << in;
    }
    const std::string member = R"({"Authorization": "Basic )" + escaped + R"(\"x","Host":"h"})";
    EXPECT_EQ(R"({"Authorization": "***","Host":"h"})", peer_text_with(member, secrets)) << member;
  }
  // Escaped quotes and backslashes are part of the value; without secrets too.
  EXPECT_EQ("Authorization: ***\\nnext",
            peer_text_with(R"(Authorization: Bearer a\"b\\c\/d\nnext)", {}));
  // A header echoed as JSON inside a JSON string: its name and value quoted
  // with escaped quotes, and "/" escaped twice.
  EXPECT_EQ(
      R"({"message":"{\"Authorization\": \"***\"}","x":1})",
      peer_text_with(R"({"message":"{\"Authorization\": \"Basic Zm9v\\/YmFy\"}","x":1})", {}));
}

TEST(PeerText, ProcessSecretsAreKeptOnceAndUsedByEveryPeerText) {
  forget_process_secrets();
  EXPECT_EQ("a hunter2Secret9", peer_text("a hunter2Secret9"));
  const auto secrets = password_secrets("hunter2Secret9");
  add_process_secrets(secrets);
  add_process_secrets(secrets);
  EXPECT_EQ(1u, process_secrets()->size());
  EXPECT_EQ("a ***", peer_text("a hunter2Secret9"));
  EXPECT_EQ("a **" + kCut, peer_text("a hunter2Secret9", 4));
  // A store a caller fills in a loop stays bounded.
  for (int i = 0; i < 1000; ++i) {
    const auto more = password_secrets("secret-" + std::to_string(i));
    add_process_secrets(more);
  }
  EXPECT_LE(process_secrets()->size(), 64u);
  forget_process_secrets();
  EXPECT_TRUE(process_secrets()->empty());
}

}  // namespace
}  // namespace drovik
