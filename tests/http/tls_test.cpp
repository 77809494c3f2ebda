/*
 * Checks that a server certificate is refused until the client is told of the authority that
 * signed it. TestPki makes both certificates in a temporary directory, the test server presents
 * one, and two clients fetch the same URL, the second with the authority's file in its settings.
 * TestPki is declared first in the test and so removes its files last.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "http/fetch.h"
#include "support/http_test_server.h"

namespace drovik::http {
namespace {

namespace fs = std::filesystem;

// A certificate authority and a server certificate for 127.0.0.1, made by
// the openssl tool for this test only.
class TestPki {
 public:
  TestPki() {
    // mkdtemp writes the chosen name over the X's in place, so the string must be writable.
    std::string pattern = (fs::temp_directory_path() / "drovik-pki-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    const std::string d = dir_.string();
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::string script =
        "cd '" + d +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=drovik test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign "
        "&& openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj '/CN=127.0.0.1' "
        "&& openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf";
    // The steps are joined by &&, so a zero status means that every one of them succeeded.
    ready_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  ~TestPki() {
    // With an error_code remove_all reports failure there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  bool ready() const { return ready_; }
  std::string file(const char* name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
  bool ready_ = false;
};

TEST(Tls, UntrustedServerRefusedUntilItsAuthorityIsNamed) {
  TestPki pki;
  if (!pki.ready()) GTEST_SKIP() << "the openssl tool is not installed";
  testing::HttpTestServer server(
      testing::HttpTestServer::TlsFiles{pki.file("server.pem"), pki.file("server.key")});
  server.serve("/m.json", "{}");
  const std::string url = server.url("/m.json");
  std::vector<long> pauses;
  const Sleeper sleep = [&](std::chrono::milliseconds p) { pauses.push_back(p.count()); };
  BodyCheck check;
  check.max_body = 1024;

  auto system_set = Client::create({});
  ASSERT_TRUE(system_set);
  auto refused = fetch_url_bytes(*system_set, url, check, sleep);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("failed to download " + url + ": "))
      << refused.error().message;
  EXPECT_EQ(4u, pauses.size());  // a TLS failure is retried like any failed send

  ClientSettings trusting;
  trusting.ca_file = pki.file("ca.pem");
  auto client = Client::create(trusting);
  ASSERT_TRUE(client);
  auto got = fetch_url_bytes(*client, url, check, sleep);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ("{}", *got);
}

}  // namespace
}  // namespace drovik::http
