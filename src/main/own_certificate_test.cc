/*
 * Exercises host name matching on plain strings, then the loading and reloading of real PEM files
 * in a temporary directory. A test authority issues the pairs, the fixture writes them to fixed
 * file names, and a recorder captures the log lines that the tests compare in order. Expiry is
 * tested by shifting the clock given to OwnCertificate, not by issuing certificates with other
 * lifetimes. Since files and recorder are shared within a test, the recorded lines are cleared
 * before each step whose records are checked.
 */
#include "main/own_certificate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/ca.h"
#include "testing/temp_dir.h"

namespace tarvelo {
namespace {

TEST(NamesHostTest, MatchesAsBrowsersDo) {
  struct Case {
    std::vector<std::string> names;
    std::string host;
    bool want;
  };
  // The second case matches on its second name, so the whole list has to be searched. In the last
  // one both sides are equal but empty, which must still not count as a match.
  const std::vector<Case> cases = {
      {{"speed.example.com"}, "speed.example.com", true},
      {{"other.example.com", "Speed.Example.COM."}, "speed.example.com", true},
      {{"speed.example.com"}, "speed.example.com.", true},
      {{"*.example.com"}, "speed.example.com", true},
      {{"*.example.com"}, "example.com", false},          // the label must be there
      {{"*.example.com"}, "a.speed.example.com", false},  // one label only
      {{"*.example.com"}, ".example.com", false},
      {{"*.com"}, "example.com", false},  // not across a whole top-level domain
      {{"s*.example.com"}, "speed.example.com", false},
      {{"speed.*.com"}, "speed.example.com", false},
      {{"*.*.com"}, "a.b.com", false},
      {{"example.com"}, "speed.example.com", false},
      {{}, "speed.example.com", false},
      {{""}, "", false},
  };
  for (const auto& c : cases) {
    // The trace shows just the first name, and the check for an empty list keeps names[0] from
    // being read when there is none.
    SCOPED_TRACE(c.host + " against " + (c.names.empty() ? "" : c.names[0]));
    EXPECT_EQ(NamesHost(c.names, c.host), c.want);
  }
}

// Records of a logger, as JSON lines.
struct Recorder {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink holds a plain pointer to this Recorder, so the Recorder must outlive the use of the
  // loggers it hands out.
  base::LoggerPtr logger() {
    return std::make_shared<base::Logger>(base::kDebug, [this](std::string_view rec) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(rec);
    });
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      // The 7 is the length of "msg":" with its quotes, so at points to the first character of the
      // message. The text then runs to the next quote, which suits messages that contain no quotes
      // themselves.
      size_t at = l.find("\"msg\":\"") + 7;
      out.push_back(l.substr(at, l.find('"', at) - at));
    }
    return out;
  }
  // Returns the first full line with exactly this message, or an empty string when there is none.
  // The closing quote in the search text keeps a message from matching a longer one that starts
  // the same way.
  std::string find(std::string_view msg) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines) {
      if (l.find("\"msg\":\"" + std::string(msg) + "\"") != std::string::npos) return l;
    }
    return {};
  }
};

class OwnCertificateFilesTest : public ::testing::Test {
 protected:
  void write(const testkit::KeyPair& pair) {
    writeFile("cert.pem", pair.cert_pem);
    writeFile("key.pem", pair.key_pem);
  }
  void writeFile(const std::string& name, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the text is on file
    // before the next read. Truncation matters when a shorter replacement is written.
    std::ofstream((dir_ / name).string(), std::ios::trunc) << text;
  }

  // The shift is added to the system clock at each call. A negative shift puts the clock in the
  // past, which makes the one-day certificates appear to have longer left.
  OwnCertificate::Config config(base::Duration shift, std::string domain = "speed.test") {
    return {.cert_file = (dir_ / "cert.pem").string(),
            .key_file = (dir_ / "key.pem").string(),
            .domain = std::move(domain),
            .logger = rec_.logger(),
            .now = [shift] { return base::SystemClock()().Add(shift); }};
  }

  testkit::TempDir tmp_{"tarvelo-own-cert-"};
  // Must stay below tmp_, since members are initialised in order of declaration and this one reads
  // the path from it.
  const std::filesystem::path dir_ = tmp_.path();
  testkit::TestCA ca_;  // its certificates are valid for one day
  Recorder rec_;
};

TEST_F(OwnCertificateFilesTest, StartRecordsTellWhatIsServedAndWhatIsWrong) {
  constexpr base::Duration kDay = 24 * base::kHour;
  struct Case {
    std::string name;
    std::vector<std::string> dns_names;
    base::Duration clock_shift;  // the clock's distance from now
    std::vector<std::string> want;
    std::string domain = "speed.test";
  };
  // With one day of validity, a shift of -30 days leaves about 31 days and no expiry record; -12
  // days leaves about 13, under the 14-day limit; +2 days puts the end about a day in the past.
  // The wanted lists also fix the order: facts first, then expiry, then the domain.
  const std::vector<Case> cases = {
      {"valid for a month yet", {"speed.test"}, -30 * kDay, {"certificate from files"}},
      {"wildcard",
       {"other.test", "*.example.test"},
       -30 * kDay,
       {"certificate from files"},
       "speed.example.test"},
      {"wildcard for a whole top-level name",
       {"*.test"},
       -30 * kDay,
       {"certificate from files", "certificate does not name the domain"}},
      {"expires within a day",
       {"speed.test"},
       base::Duration(0),
       {"certificate from files", "certificate expires soon"}},
      {"expires in 13 days",
       {"speed.test"},
       -12 * kDay,
       {"certificate from files", "certificate expires soon"}},
      {"expired", {"speed.test"}, 2 * kDay, {"certificate from files", "certificate expired"}},
      {"another name",
       {"other.test", "www.speed.test"},
       -30 * kDay,
       {"certificate from files", "certificate does not name the domain"}},
      {"expired and another name",
       {"other.test"},
       2 * kDay,
       {"certificate from files", "certificate expired", "certificate does not name the domain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.lines.clear();
    write(ca_.Issue(c.dns_names));
    auto own = OwnCertificate::Load(config(c.clock_shift, c.domain));
    ASSERT_TRUE(own.ok()) << own.error().Text();
    EXPECT_EQ(rec_.messages(), c.want);
    const std::string facts = rec_.find("certificate from files");
    EXPECT_NE(facts.find("\"level\":\"INFO\""), std::string::npos) << facts;
    // Builds the JSON array as logged, such as "dns_names":["other.test","*.example.test", with
    // the closing bracket added in the check so that extra names would fail.
    std::string names = "\"dns_names\":[";
    for (size_t i = 0; i < c.dns_names.size(); i++) {
      names += (i ? ",\"" : "\"") + c.dns_names[i] + "\"";
    }
    EXPECT_NE(facts.find(names + "]"), std::string::npos) << facts;
    EXPECT_NE(facts.find("\"subject\":\""), std::string::npos) << facts;
    EXPECT_NE(facts.find("\"not_after\":\"20"), std::string::npos) << facts;
    // Runs for the expired cases alone, as find returns an empty string for the others.
    if (std::string expired = rec_.find("certificate expired"); !expired.empty()) {
      EXPECT_NE(expired.find("\"level\":\"ERROR\""), std::string::npos) << expired;
      EXPECT_NE(expired.find("\"domain\":\"" + c.domain + "\""), std::string::npos) << expired;
    }
    // The daily check repeats the expiry records alone.
    rec_.lines.clear();
    (*own)->CheckExpiry();
    // Keeps the expiry messages from the wanted list: for "expired and another name" that leaves
    // "certificate expired", since the domain is not checked again.
    std::vector<std::string> again;
    for (const auto& m : c.want) {
      if (m == "certificate expired" || m == "certificate expires soon") again.push_back(m);
    }
    EXPECT_EQ(rec_.messages(), again);
  }
}

TEST_F(OwnCertificateFilesTest, ReloadSwapsThePairOrKeepsTheOldOne) {
  // Leaves about 31 days of validity, so no expiry warning mixes with the reload records compared
  // below.
  constexpr base::Duration kMonthAgo = -30 * 24 * base::kHour;
  testkit::KeyPair first = ca_.Issue({"speed.test"});
  write(first);
  auto loaded = OwnCertificate::Load(config(kMonthAgo));
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  std::shared_ptr<OwnCertificate> own = *loaded;
  // Taken before any reload and used again after it, to show that the same callback follows the
  // swap.
  tls::GetCertificateFunc callback = own->Callback();
  tls::CertificatePtr before = own->Current();
  auto answered = callback(tls::ClientHello{});
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(*answered, before);

  // A new pair serves from now on.
  testkit::KeyPair second = ca_.Issue({"speed.test"});
  write(second);
  rec_.lines.clear();
  // An Error converts to true when it holds a failure, so false means that the reload succeeded.
  EXPECT_FALSE(own->Reload());
  tls::CertificatePtr after = own->Current();
  ASSERT_NE(after, before);
  // Compares the certificate bytes too, as a different pointer alone could be the old files read
  // again.
  EXPECT_NE(after->chain_der, before->chain_der);
  answered = callback(tls::ClientHello{});
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(*answered, after);
  EXPECT_EQ(rec_.messages(), std::vector<std::string>{"certificate from files"});

  // Broken replacements leave it in service.
  struct Broken {
    std::string name;
    std::string cert, key;
    std::string err;
  };
  // A valid certificate and a valid key are refused when they do not belong together. Cutting the
  // PEM text at 40 characters leaves no complete block, so it reads as no PEM data at all.
  const std::vector<Broken> broken = {
      {"key of another pair", second.cert_pem, first.key_pem,
       "tls: private key does not match public key"},
      {"half-written certificate", second.cert_pem.substr(0, 40), second.key_pem,
       "tls: failed to find any PEM data in certificate input"},
      {"no key", second.cert_pem, "", "tls: failed to find any PEM data in key input"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    writeFile("cert.pem", b.cert);
    writeFile("key.pem", b.key);
    rec_.lines.clear();
    base::Error err = own->Reload();
    EXPECT_EQ(err.Text(), b.err);
    // The same pointer as before the attempt, so nothing was installed even for a moment that
    // lasted.
    EXPECT_EQ(own->Current(), after);
    EXPECT_EQ(rec_.messages(), std::vector<std::string>{"certificate not reloaded"});
    const std::string line = rec_.find("certificate not reloaded");
    EXPECT_NE(line.find("\"level\":\"ERROR\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"err\":\"" + b.err + "\""), std::string::npos) << line;
  }
  std::filesystem::remove(dir_ / "cert.pem");
  // A missing file fails like a broken one, and the pair in memory goes on serving without its
  // files.
  EXPECT_TRUE(own->Reload());
  EXPECT_EQ(own->Current(), after);
}

}  // namespace
}  // namespace tarvelo
