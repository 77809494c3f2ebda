#include "common/peer_text.h"

#include <fmt/format.h>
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
// escape; only a user name, and a short password of letters and digits, is
// left inside a longer word. Placeholders such as "x" are no secret at all.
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
      {"password%3Dhunter2Secret9%26x%3D1", "password%3D***%26x%3D1"},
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

// "%" for each byte outside letters and digits, as a URL encoder writes.
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// A peer's text decoded as many times as it takes, up to 16: the secret
// percent-encoded 16 times over, or written as entities escaped 16 times
// over, is blanked, whatever the level.
TEST(PeerText, SixteenLevelsOfEscapesAreRead) {
  const std::string password = "p@ss/w0rd:9";
  const auto secrets = passwords({password});
  std::string percent = password;
  std::string entities;
  for (const char c : password) entities += fmt::format("&#{};", static_cast<int>(c));
  for (std::size_t level = 1; level <= kMaxDecodeLevels; ++level) {
    percent = percent_encoded(percent);
    EXPECT_EQ("<***>", peer_text_with("<" + percent + ">", secrets)) << level;
    EXPECT_EQ("<***>", peer_text_with("<" + entities + ">", secrets)) << level;
    std::string escaped;
    for (const char c : entities) escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
    entities = escaped;
  }
}

// Small ways of writing a text that a peer's language has: "\xe9" is U+00E9
// in JavaScript and Python, "+" a space in form text, and a numeric entity
// may have any number of leading zeros.
TEST(PeerText, EscapesAsPeersWriteThem) {
  const auto secrets = passwords({"caf\xC3\xA9-Latte9", "open sesame 42", "p4ssw0rd"});
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"m":"bad caf\xe9-Latte9"})", R"({"m":"bad ***"})"},
      {R"({"m":"bad caf\xE9-Latte9"})", R"({"m":"bad ***"})"},
      {"user=x&pass=open+sesame+42&go=1", "user=x&pass=***&go=1"},
      {"&#0000000112;&#0000000052;&#0000000115;&#0000000115;&#0000000119;&#0000000048;&#"
       "0000000114;&#0000000100;",
       "***"},
      {"&#x00000000000070;4ssw0rd", "***"},
      // A near miss shows as it is.
      {"caf\\xe8-Latte9", "caf\\xe8-Latte9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, peer_text_with(c.in, secrets)) << c.in;
}

// The credential of a short login is shorter than a run: it is blanked whole,
// whether the peer wrote its padding or not, standard or url-safe.
TEST(PeerText, AShortLoginsCredentialIsBlankedWithOrWithoutPadding) {
  const auto secrets = basic_login_secrets("u", "a?c");  // "u:a?c": dTphP2M=
  ASSERT_EQ(secrets, (std::vector<Secret>{{SecretKind::UserName, "u"},
                                          {SecretKind::Credential, "dTphP2M="}}));
  const struct {
    std::vector<Secret> secrets;
    std::string in;
    std::string out;
  } cases[] = {
      {secrets, "Basic dTphP2M=", "Basic ***"},
      {secrets, "Basic dTphP2M\r\n", "Basic ***\\r\\n"},
      {secrets, "[dTphP2M]", "[***]"},
      {secrets, "dTphP2M==", "***="},
      {secrets, "dTphP2", "dTphP2"},
      {basic_login_secrets("u", "abc"), "auth dTphYmM, dTphYmM=.", "auth ***, ***."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, peer_text_with(c.in, c.secrets)) << c.in;
}

// A password shorter than a run and made only of letters and digits is
// blanked where it stands as a word of its own, on every decoded view: as a
// part of a longer word or number it is no echo. A "." or "," joins only a
// digit to a digit, as in a number. Others stand anywhere.
TEST(PeerText, AShortPasswordOfLettersAndDigitsIsBlankedAsAWord) {
  const auto secrets = passwords({"1234", "Ab9z", "a-1b", "Qz7k9m"});
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Job id 612345ab not found", "Job id 612345ab not found"},
      {"difficulty 1234.5, 5.1234 and 1,234", "difficulty 1234.5, 5.1234 and 1,234"},
      {"total 12,1234 and 1234,567", "total 12,1234 and 1234,567"},
      {"mining.authorize(USER,Qz7k9m) refused", "mining.authorize(USER,***) refused"},
      {"pass=Qz7k9m,agent=x", "pass=***,agent=x"},
      {"Bad password Qz7k9m.Retry later", "Bad password ***.Retry later"},
      {"Bad request from USER,Qz7k9m,rpc", "Bad request from USER,***,rpc"},
      {"v.1234,x 1234.Retry x,1234", "v.***,x ***.Retry x,***"},
      {"Ab9z.5 5,Ab9z", "***.5 5,***"},
      {"password%3D1234", "password%3D***"},
      {"password=1234&x=1", "password=***&x=1"},
      {"pass 1234. Ab9z, (Ab9z) \"1234\"", "pass ***. ***, (***) \"***\""},
      {"xAb9z Ab9zx Ab9z_1 1234-5", "xAb9z Ab9zx ***_1 ***-5"},
      {"%31234", "***"},
      {"x%20Ab9z%2C", "x%20***%2C"},
      {"xa-1by", "x***y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, peer_text_with(c.in, secrets)) << c.in;
}

// A blank takes whole characters: seven of the secret's and a byte of the
// eighth are no run of eight, and a run is cut back to whole characters.
TEST(PeerText, BlanksTakeWholeCharacters) {
  const auto secrets = passwords({"abcdefg\xC3\xA9xyz", "1234567\xF0\x9F\x98\x80xyz"});
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"abcdefg\xC3\xA8 rest", "abcdefg\xC3\xA8 rest"},
      {"abcdefg\xC3\xA9 rest", "*** rest"},
      {"1234567\xF0\x9F\x98\x81 rest", "1234567\xF0\x9F\x98\x81 rest"},
      {"1234567\xF0\x9F\x98\x80 rest", "*** rest"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, peer_text_with(c.in, secrets)) << c.in;
}

// A character that prints as nothing between those of a password leaves no
// run to blank, and shown raw it would read as the password: it is escaped.
TEST(PeerText, InvisibleCharactersShowEscaped) {
  const auto secrets = passwords({"abcd1234"});
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"abcd\xE2\x80\x8B"
       "1234",
       "abcd\\u{200b}1234"},
      {"abcd\xC2\xAD"
       "1234",
       "abcd\\u{ad}1234"},
      {"ab\xEF\xBB\xBF"
       "cd1234",
       "ab\\u{feff}cd1234"},
      {"abcd\xF3\xA0\x80\x81"
       "1234",
       "abcd\\u{e0001}1234"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, peer_text_with(c.in, secrets)) << c.in;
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
