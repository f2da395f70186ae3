#include "devkey/devkey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <variant>

#include "base/error.h"
#include "base/text.h"
#include "devkey/keyfile.h"
#include "token/claims.h"
#include "token/keyline.h"
#include "token/testing.h"
#include "token/verifier.h"

namespace devkey {

namespace {

constexpr char kUsage[] =
    "Usage:\n"
    "  tarvelo-devkey gen --out DIR [--kid KID]\n"
    "  tarvelo-devkey mint --key FILE --kid KID --host HOST [--ttl 3000s | --exp UNIX] "
    "[--account ID]\n"
    "\n"
    "A development and testing aid: tarvelo itself never holds private keys.\n"
    "\n"
    "gen writes DIR/signing_key.pem (private, mode 0600), DIR/public_key.txt\n"
    "(the kid:base64 line for --public-key) and DIR/jwks.json (a key set), and\n"
    "prints the key line and the key set. The default KID is \"dev\".\n"
    "\n"
    "mint prints a token for HOST (the server's --domain) that expires after\n"
    "--ttl (default 3000s, at most 1h1m0s) or at --exp (Unix seconds), bound to\n"
    "the provider account --account when given.\n";

constexpr base::Duration kDefaultTTL = std::chrono::seconds(3000);
constexpr base::Duration kMaxTTL = std::chrono::seconds(token::kMaxExpiryAheadSec);

// Why a command did not run: a usage error (shown with the usage text) or a
// failure of the command itself.
struct failure {
  std::string message;
  bool usage = false;
};

failure usageError(std::string message) { return failure{std::move(message), true}; }
failure failed(const base::Error& e) { return failure{e.Text(), false}; }

// The options of one command: "--name value", "--name=value", one or two dashes.
class flags {
 public:
  static std::variant<flags, failure> Parse(const std::vector<std::string>& args, size_t from,
                                            const std::set<std::string>& known) {
    flags f;
    for (size_t i = from; i < args.size(); i++) {
      std::string_view a = args[i];
      if (a.size() < 2 || a[0] != '-') return usageError("unexpected argument " + base::Quote(a));
      a.remove_prefix(a[1] == '-' ? 2 : 1);
      std::string name(a.substr(0, a.find('=')));
      if (!known.contains(name)) return usageError("unknown option -" + name);
      if (f.values_.contains(name)) return usageError("option -" + name + " given twice");
      if (size_t eq = a.find('='); eq != std::string_view::npos) {
        f.values_[name] = std::string(a.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        f.values_[name] = args[++i];
      } else {
        return usageError("option -" + name + " needs a value");
      }
    }
    return f;
  }

  std::optional<std::string> Get(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

// A key id that a key line can carry.
base::Error checkKid(std::string_view kid) {
  if (kid.empty() || kid.find_first_of(" \t:") != std::string_view::npos ||
      base::TrimSpace(kid) != kid) {
    return base::Error::New("--kid " + base::Quote(kid) +
                            ": want a non-empty key id without spaces, tabs or \":\"");
  }
  return {};
}

// Writes text to path (created or replaced) with the given mode.
base::Error writeFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Error::New(path + ": " + std::strerror(errno));
  size_t done = 0;
  base::Error err;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Error::New(path + ": " + std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = base::Error::New(path + ": " + std::strerror(errno));
  return err;
}

// Creates dir and its missing parents; a new directory gets mode 0700.
base::Error makeDir(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (!ec) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  if (ec) return base::Error::New(dir + ": " + ec.message());
  return {};
}

std::optional<failure> gen(const flags& f, const Env& env) {
  auto out = f.Get("out");
  if (!out || out->empty()) return usageError("gen needs --out DIR");
  std::string kid = f.Get("kid").value_or(kDefaultKid);
  if (base::Error e = checkKid(kid)) return failed(e);
  if (base::Error e = makeDir(*out)) return failed(e);

  auto key = token::testkit::SigningKey::Generate(kid);
  std::string line = key.KeyLine();
  std::string jwks = token::testkit::KeySetDocument({key});
  std::filesystem::path dir(*out);
  if (base::Error e = WritePrivateKey(dir / kPrivateKeyFile, key)) return failed(e);
  if (base::Error e = writeFile(dir / kPublicKeyFile, line + "\n", 0644)) return failed(e);
  if (base::Error e = writeFile(dir / kKeySetFile, jwks + "\n", 0644)) return failed(e);

  *env.out << line << "\n" << jwks << "\n";
  *env.err << "tarvelo-devkey: wrote " << (dir / kPrivateKeyFile).string()
           << " (private, keep it secret), " << (dir / kPublicKeyFile).string() << " and "
           << (dir / kKeySetFile).string() << "\n";
  return std::nullopt;
}

// The host as tarvelo normalises its --domain.
std::string normaliseHost(std::string_view host) {
  host = base::TrimSpace(host);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return base::ToLower(host);
}

std::optional<failure> mint(const flags& f, const Env& env) {
  auto key_path = f.Get("key");
  auto kid = f.Get("kid");
  auto host = f.Get("host");
  if (!key_path) return usageError("mint needs --key FILE");
  if (!kid) return usageError("mint needs --kid KID");
  if (!host) return usageError("mint needs --host HOST");
  if (base::Error e = checkKid(*kid)) return failed(e);
  token::Claims claims{.V = 1,
                       .Kid = *kid,
                       .Host = normaliseHost(*host),
                       .Exp = 0,
                       .Account = f.Get("account").value_or("")};
  if (claims.Host.empty()) return failed(base::Error::New("--host is empty"));

  auto ttl_text = f.Get("ttl");
  auto exp_text = f.Get("exp");
  if (ttl_text && exp_text) return usageError("give --ttl or --exp, not both");
  if (exp_text) {
    const char* end = exp_text->data() + exp_text->size();
    auto [p, ec] = std::from_chars(exp_text->data(), end, claims.Exp);
    if (ec != std::errc() || p != end) {
      return failed(base::Error::New("--exp " + base::Quote(*exp_text) + ": want Unix seconds"));
    }
  } else {
    base::Duration ttl = kDefaultTTL;
    if (ttl_text) {
      auto parsed = base::ParseDuration(*ttl_text);
      if (!parsed.ok()) return failed(base::Wrap("--ttl: ", parsed.error()));
      ttl = *parsed;
    }
    if (ttl <= base::Duration::zero() || ttl > kMaxTTL) {
      return failed(base::Error::New(
          "--ttl " + base::FormatDuration(ttl) + ": want a positive duration of at most " +
          base::FormatDuration(kMaxTTL) +
          " (tarvelo refuses expiries further ahead); use --exp for others"));
    }
    claims.Exp = env.now().Unix() + std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  }

  auto key = ReadPrivateKey(*key_path, *kid);
  if (!key.ok()) return failed(key.error());
  *env.out << key->Mint(claims) << "\n";
  return std::nullopt;
}

// The command that args name, or why there is none.
std::optional<failure> dispatch(const std::vector<std::string>& args, const Env& env) {
  if (args.empty()) return usageError("no command");
  const std::string& cmd = args[0];
  std::set<std::string> known;
  if (cmd == "gen") {
    known = {"out", "kid"};
  } else if (cmd == "mint") {
    known = {"key", "kid", "host", "ttl", "exp", "account"};
  } else {
    return usageError("unknown command " + base::Quote(cmd));
  }
  auto parsed = flags::Parse(args, 1, known);
  if (auto* f = std::get_if<failure>(&parsed)) return *f;
  const flags& f = std::get<flags>(parsed);
  return cmd == "gen" ? gen(f, env) : mint(f, env);
}

}  // namespace

int Run(const std::vector<std::string>& args, const Env& env) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
    *env.out << kUsage;
    return 0;
  }
  std::optional<failure> f = dispatch(args, env);
  if (!f) return 0;
  *env.err << "tarvelo-devkey: " << f->message << "\n";
  if (!f->usage) return 1;
  *env.err << "\n" << kUsage;
  return 2;
}

}  // namespace devkey
