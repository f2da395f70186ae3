#include "devkey/devkey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "keyset/document.h"
#include "token/keyline.h"
#include "token/verifier.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1'800'000'000;

struct Ran {
  int status;
  std::string out;
  std::string err;
};

class DevkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "devkey-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Ran run(std::vector<std::string> args) {
    std::ostringstream out, err;
    int status =
        devkey::Run(args, devkey::Env{[] { return base::Time::FromUnix(kNow); }, &out, &err});
    return Ran{status, out.str(), err.str()};
  }

  // Generates a key pair under kid into dir_/keys and returns its key line.
  std::string generate(const std::string& kid) {
    Ran r = run({"gen", "--out", keys(), "--kid", kid});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  // A verifier for host that trusts the key line and reads time kNow.
  std::shared_ptr<token::Verifier> verifierFor(const std::string& host, const std::string& line) {
    auto v = token::NewVerifier(host, [] { return base::Time::FromUnix(kNow); });
    token::KeyMap keys;
    EXPECT_FALSE(token::AddPublicKey(&keys, line));
    v->SetKeys(std::move(keys));
    return v;
  }

  std::string keys() const { return (dir_ / "state" / "keys").string(); }
  std::string pem() const { return (dir_ / "state" / "keys" / "signing_key.pem").string(); }

  fs::path dir_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(DevkeyTest, GeneratedKeyLineAndKeySetMatchAndMintedTokenVerifies) {
  Ran g = run({"gen", "--out", keys(), "--kid", "dev-1"});
  ASSERT_EQ(g.status, 0) << g.err;
  std::istringstream lines(g.out);
  std::string line, jwks, rest;
  std::getline(lines, line);
  std::getline(lines, jwks);
  EXPECT_FALSE(std::getline(lines, rest));

  // The key line is what --public-key takes; the key set holds the same key.
  token::KeyMap from_line;
  ASSERT_FALSE(token::AddPublicKey(&from_line, line)) << line;
  ASSERT_TRUE(from_line.contains("dev-1"));
  auto from_set = keyset::Parse(jwks);
  ASSERT_TRUE(from_set.ok()) << from_set.error().Text();
  EXPECT_EQ(*from_set, from_line);

  // The same texts are on disk; the private key is the owner's alone.
  EXPECT_EQ(readFile(fs::path(keys()) / "public_key.txt"), line + "\n");
  EXPECT_EQ(readFile(fs::path(keys()) / "jwks.json"), jwks + "\n");
  EXPECT_EQ(modeOf(pem()), 0600u);
  EXPECT_EQ(modeOf(keys()), 0700u);
  EXPECT_NE(readFile(pem()).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  Ran m = run({"mint", "--key", pem(), "--kid", "dev-1", "--host", " Speed.Example.COM. ",
               "--account", "Prov7"});
  ASSERT_EQ(m.status, 0) << m.err;
  ASSERT_EQ(m.out.back(), '\n');
  std::string tok = m.out.substr(0, m.out.size() - 1);

  auto claims = verifierFor("speed.example.com", line)->Verify(tok);
  ASSERT_TRUE(claims.ok()) << claims.error().Text();
  EXPECT_EQ(*claims, (token::Claims{.V = 1,
                                    .Kid = "dev-1",
                                    .Host = "speed.example.com",
                                    .Exp = kNow + 3000,
                                    .Account = "Prov7"}));
}

TEST_F(DevkeyTest, ExpiryFromTtlOrExp) {
  std::string line = generate("dev");
  auto verifier = verifierFor("localhost", line);
  struct Case {
    std::vector<std::string> extra;
    int64_t exp;
    std::string verify_error;  // empty: accepted
  } cases[] = {
      {{}, kNow + 3000, ""},
      {{"--ttl", "90s"}, kNow + 90, ""},
      {{"--ttl=1h1m0s"}, kNow + 3660, ""},  // the furthest expiry tarvelo accepts
      {{"--ttl", "1.5s"}, kNow + 1, ""},    // whole seconds
      {{"--exp", std::to_string(kNow - 61)}, kNow - 61, "token expired"},
      {{"--exp", std::to_string(kNow + 7200)}, kNow + 7200, "token expiry too far in the future"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"mint", "--key", pem(), "--kid", "dev", "--host", "localhost"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(testing::PrintToString(c.extra));
    Ran m = run(args);
    ASSERT_EQ(m.status, 0) << m.err;
    std::string tok = m.out.substr(0, m.out.size() - 1);
    auto claims = verifier->Verify(tok);
    if (c.verify_error.empty()) {
      ASSERT_TRUE(claims.ok()) << claims.error().Text();
      EXPECT_EQ(claims->Exp, c.exp);
      EXPECT_EQ(claims->Account, "");
    } else {
      EXPECT_EQ(claims.error().Text(), c.verify_error);
    }
  }
}

// Writes a PEM private key of another type (EC P-256) to path.
void writeEcKey(const std::string& path) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ASSERT_NE(key, nullptr);
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  std::fclose(f);
  EVP_PKEY_free(key);
}

TEST_F(DevkeyTest, Refusals) {
  std::string line = generate("dev");
  std::string pem_before = readFile(pem());
  std::string ec = (dir_ / "ec.pem").string();
  writeEcKey(ec);
  std::string junk = (dir_ / "junk.pem").string();
  std::ofstream(junk) << "not a key\n";
  std::vector<std::string> mint = {"mint", "--key", pem(), "--kid", "dev", "--host", "h"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = mint;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the first line of standard error
  } cases[] = {
      {{}, 2, "tarvelo-devkey: no command"},
      {{"sign"}, 2, "tarvelo-devkey: unknown command \"sign\""},
      {{"gen"}, 2, "tarvelo-devkey: gen needs --out DIR"},
      {{"gen", "--out", keys()},
       1,
       "tarvelo-devkey: " + pem() + ": already exists; remove it first to make a new key"},
      {{"gen", "--out", (dir_ / "k2").string(), "--kid", "a b"},
       1,
       "tarvelo-devkey: --kid \"a b\": want a non-empty key id without spaces, tabs or \":\""},
      {{"gen", "--out", (dir_ / "k2").string(), "--kid", "a:b"},
       1,
       "tarvelo-devkey: --kid \"a:b\": want a non-empty key id without spaces, tabs or \":\""},
      {{"mint", "--key", pem(), "--kid", "dev"}, 2, "tarvelo-devkey: mint needs --host HOST"},
      {with({"--nope", "1"}), 2, "tarvelo-devkey: unknown option -nope"},
      {with({"--ttl"}), 2, "tarvelo-devkey: option -ttl needs a value"},
      {with({"--host", "x"}), 2, "tarvelo-devkey: option -host given twice"},
      {with({"--ttl", "1m", "--exp", "5"}), 2, "tarvelo-devkey: give --ttl or --exp, not both"},
      {with({"--ttl", "1h1m1s"}), 1,
       "tarvelo-devkey: --ttl 1h1m1s: want a positive duration of at most 1h1m0s (tarvelo "
       "refuses expiries further ahead); use --exp for others"},
      {with({"--ttl", "0s"}), 1,
       "tarvelo-devkey: --ttl 0s: want a positive duration of at most 1h1m0s (tarvelo refuses "
       "expiries further ahead); use --exp for others"},
      {with({"--ttl", "5"}), 1, "tarvelo-devkey: --ttl: time: missing unit in duration \"5\""},
      {with({"--exp", "12x"}), 1, "tarvelo-devkey: --exp \"12x\": want Unix seconds"},
      {{"mint", "--key", pem(), "--kid", "dev", "--host", " . "},
       1,
       "tarvelo-devkey: --host is empty"},
      {{"mint", "--key", (dir_ / "none.pem").string(), "--kid", "dev", "--host", "h"},
       1,
       "tarvelo-devkey: " + (dir_ / "none.pem").string() + ": No such file or directory"},
      {{"mint", "--key", junk, "--kid", "dev", "--host", "h"},
       1,
       "tarvelo-devkey: " + junk + ": no PEM private key"},
      {{"mint", "--key", ec, "--kid", "dev", "--host", "h"},
       1,
       "tarvelo-devkey: " + ec + ": not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Ran r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
    EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.status == 2) << r.err;
  }
  // The refused second gen left the key in use untouched.
  EXPECT_EQ(readFile(pem()), pem_before);
  EXPECT_FALSE(fs::exists(dir_ / "k2" / "signing_key.pem"));
}

}  // namespace
