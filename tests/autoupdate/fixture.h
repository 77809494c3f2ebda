// Release fixtures made by independent tools: Ed25519 keys and signatures
// from the OpenSSL command line, tar archives from python3's tarfile.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace drovik::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs `command` with sh; a failure fails the test.
inline bool run_shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  EXPECT_EQ(0, rc) << command;
  return rc == 0;
}

inline std::string to_hex_text(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

class OpenSslKey {
 public:
  OpenSslKey() {
    run_shell("openssl genpkey -algorithm ed25519 -out " + (dir_ / "key.pem").string());
    run_shell("openssl pkey -in " + (dir_ / "key.pem").string() + " -pubout -outform DER -out " +
              (dir_ / "pub.der").string());
    const std::string der = read_file(dir_ / "pub.der");
    if (der.size() >= 32) public_hex_ = to_hex_text(std::string_view(der).substr(der.size() - 32));
  }
  const std::string& public_hex() const { return public_hex_; }

  std::string sign_hex(std::string_view message) const {
    write_file(dir_ / "msg", message);
    run_shell("openssl pkeyutl -sign -rawin -inkey " + (dir_ / "key.pem").string() + " -in " +
              (dir_ / "msg").string() + " -out " + (dir_ / "sig").string());
    return to_hex_text(read_file(dir_ / "sig"));
  }

  static std::string sha256_hex(std::string_view bytes, const std::filesystem::path& scratch) {
    write_file(scratch, bytes);
    const std::string command = "openssl dgst -sha256 -r " + scratch.string();
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
      ::pclose(p);
    }
    return out.substr(0, 64);
  }

 private:
  TempDir dir_;
  std::string public_hex_;
};

// A tar archive from a JSON list of [name, kind, data] entries; kind is
// "file", "dir", "zeros" (data = a count of zero bytes) or a raw type byte.
// `format` is "gnu", "pax" or "ustar"; `gzip` false writes a plain tar.
inline std::string make_tar(const TempDir& dir, const std::string& entries_json,
                            const std::string& format = "gnu", bool gzip = true) {
  static constexpr std::string_view kScript = R"py(
import io, json, sys, tarfile
out, fmt, comp, entries = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
formats = {'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT, 'ustar': tarfile.USTAR_FORMAT}
class Zeros(io.RawIOBase):
    def __init__(self, n): self.left = n
    def readable(self): return True
    def readinto(self, b):
        n = min(len(b), self.left); b[:n] = bytes(n); self.left -= n; return n
with tarfile.open(out, 'w:gz' if comp == 'gz' else 'w', format=formats[fmt]) as t:
    for name, kind, data in entries:
        i = tarfile.TarInfo(name)
        i.mode = 0o644
        if kind == 'file':
            raw = data.encode(); i.size = len(raw); t.addfile(i, io.BytesIO(raw))
        elif kind == 'zeros':
            i.size = int(data); t.addfile(i, io.BufferedReader(Zeros(int(data))))
        elif kind == 'dir':
            i.type = tarfile.DIRTYPE; t.addfile(i)
        else:
            i.type = kind.encode(); i.linkname = 'target' if kind in '12' else ''; t.addfile(i)
)py";
  write_file(dir / "make_tar.py", kScript);
  write_file(dir / "entries.json", entries_json);
  const auto out = dir / "archive.out";
  // The Debian interpreter starts fastest; a version manager's shim may be slow.
  const char* python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  run_shell(std::string(python) + " " + (dir / "make_tar.py").string() + " " + out.string() + " " +
            format + " " + (gzip ? "gz" : "plain") + " \"$(cat " + (dir / "entries.json").string() +
            ")\"");
  return read_file(out);
}

}  // namespace drovik::testing
