/*
 * Builds and checks key ids, keeps an Ed25519 key pair as three one-line text files in a folder,
 * and formats the property-list entry that pins a public key. GenerateKey makes a pair under a
 * checked tenant id, WriteKeyDir stores it, and LoadKeyDir derives the pair again from the seed,
 * using the public file only as a cross-check. TenantKeyID alone composes tenant ids; checks on an
 * existing id rebuild it through that function and compare. The folder is the only shared state,
 * and a hard link decides which of several writers owns it.
 */
#include "internal/artifactpublish/keys.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "fmt/format.h"
#include "internal/artifact/trust.h"
#include "internal/fsutil/fsutil.h"
#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "re2/re2.h"

namespace kestrova::artifactpublish {

using lib::base::Fail;
using lib::base::Quote;
using lib::base::Result;
using lib::base::Status;

namespace {

constexpr std::string_view kSeedFile = "ed25519.seed";
constexpr std::string_view kPubFile = "ed25519.pub";
constexpr std::string_view kKeyIDFile = "key_id";

// The pattern is compiled on the first call and never deleted, so it stays usable while other
// statics are destroyed at exit.
const RE2& OrgPattern() {
  static const RE2* re = new RE2("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return *re;
}
const RE2& KeyNamePattern() {
  static const RE2* re = new RE2("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  return *re;
}
// A label is one letter or digit plus at most 62 more characters, 63 in total. Labels are joined
// by single dots, so an empty host, a doubled dot and a trailing dot do not match, while a single
// label does.
const RE2& HostPattern() {
  static const RE2* re =
      new RE2("^[a-zA-Z0-9]([a-zA-Z0-9-]{0,62})?(\\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,62})?)*$");
  return *re;
}

// The id rebuilt from its organisation and name equals the id.
bool WellFormedTenantID(std::string_view id, const std::string& org) {
  std::string prefix = "tenant:" + org + ":";
  // When the prefix is absent the whole id stands in as the name. The rebuilt id is then longer
  // than the id at best, so the comparison cannot succeed.
  std::string_view name = id.starts_with(prefix) ? id.substr(prefix.size()) : id;
  auto rebuilt = TenantKeyID(org, name);
  return rebuilt && *rebuilt == id;
}

// Looks at each input byte once, so the ampersand of an inserted entity is not escaped again.
// Bytes other than the five listed, UTF-8 sequences included, pass through unchanged.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// write may accept only part of the data, so the loop drops what was taken and continues with the
// rest. An interrupted call is repeated with nothing dropped.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(lib::base::Error("write: " + std::string(strerror(errno))));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status ValidateOrgID(std::string_view org) {
  if (!RE2::FullMatch(org, OrgPattern())) {
    return Fail(fmt::format(
        "organization ID {} must be a lowercase UUID (the org's ID, not its slug)", Quote(org)));
  }
  return {};
}

// The fixed part takes 7 + 36 + 1 = 44 bytes, which leaves 56 for the name under the limit of 100.
// The organisation is checked first, so its error wins when both arguments are bad.
Result<std::string> TenantKeyID(std::string_view org, std::string_view name) {
  RETURN_IF_ERROR(ValidateOrgID(org));
  if (!RE2::FullMatch(name, KeyNamePattern())) {
    return Fail(fmt::format(
        "key name {} must start with a letter or digit and contain only letters, digits, '.', "
        "'_' or '-'",
        Quote(name)));
  }
  std::string id = "tenant:" + std::string(org) + ":" + std::string(name);
  if (id.size() > kMaxKeyIDBytes) {
    return Fail(fmt::format("key_id {} is longer than {} characters; use a shorter --name",
                            Quote(id), kMaxKeyIDBytes));
  }
  return id;
}

// Accepts two kinds of id. Once an organisation can be read from the id it is judged as a tenant
// id only and never falls back to the plain form, which has no room for a colon.
Status ValidateKeyID(std::string_view id) {
  if (id.size() > kMaxKeyIDBytes) {
    return Fail(fmt::format("key_id {} is longer than {} characters", Quote(id), kMaxKeyIDBytes));
  }
  if (auto org = artifact::TenantOrgFromKeyID(id)) {
    if (!WellFormedTenantID(id, *org)) {
      return Fail(fmt::format("key_id {} is not of the form tenant:<org-uuid>:<name>", Quote(id)));
    }
    return {};
  }
  if (!id.starts_with("tenant:") && RE2::FullMatch(id, KeyNamePattern())) return {};
  return Fail(fmt::format(
      "key_id {} must be tenant:<org-uuid>:<name>, or a Kestrova key_id of letters, digits, '.', "
      "'_' and '-'",
      Quote(id)));
}

// A private key of any other size gives an empty string instead of an out-of-range substr, so
// callers that build a KeyPair by hand must check for empty.
std::string KeyPair::Public() const {
  return Private.size() == lib::crypto::kEd25519PrivateKeySize ? Private.substr(32) : "";
}

std::string KeyPair::PublicKeyBase64() const { return lib::base::Base64Encode(Public()); }

Result<KeyPair> GenerateKey(std::string_view org, std::string_view name) {
  // The id is checked before any key is made, so a bad name fails without generating one.
  ASSIGN_OR_RETURN(std::string id, TenantKeyID(org, name));
  ASSIGN_OR_RETURN(lib::crypto::Ed25519KeyPair k, lib::crypto::GenerateEd25519Key(),
                   "generate ed25519 key");
  return KeyPair{.KeyID = std::move(id), .Private = k.PrivateKey()};
}

std::string Fingerprint(std::string_view public_key) {
  return lib::base::HexEncode(lib::crypto::Sha256(public_key)).substr(0, 8);
}

// The seed goes to a temporary file first and gets its final name only when complete. The public
// key and key id follow, so only the caller that won the seed name writes them, and a refused
// caller leaves the first key's files as they were.
Status WriteKeyDir(const std::string& dir, const KeyPair& kp) {
  if (kp.Private.size() != lib::crypto::kEd25519PrivateKeySize) {
    return Fail("write private seed: private key is not 64 bytes");
  }
  RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0700), "create key directory");
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The temporary file sits in the same folder because a hard link cannot cross file systems.
    // O_EXCL makes a taken name fail with EEXIST, the one error that leads to another suffix.
    tmp = dir + "/.seed-" + fsutil::RandomSuffix();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0)
    return Fail(lib::base::Wrap(fsutil::PathError("open", tmp, errno), "create private seed"));
  // The seed survives only under the name the link gives it.
  struct RemoveTemp {
    std::string path;
    int fd;
    // Runs on every return below. After a successful link the seed's own name keeps the data
    // alive, so unlinking the temporary name loses nothing.
    ~RemoveTemp() {
      if (fd >= 0) ::close(fd);
      ::unlink(path.c_str());
    }
  } guard{tmp, fd};
  std::string line = lib::base::Base64Encode(std::string_view(kp.Private).substr(0, 32)) + "\n";
  RETURN_IF_ERROR(WriteAll(fd, line), "write private seed");
  // fchmod sets the exact mode whatever the umask removed at open. The sync comes before the link,
  // so the final name is not given to data that has yet to be flushed.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
    return Fail(lib::base::Wrap(fsutil::PathError("sync", tmp, errno), "write private seed"));
  }
  int closing = guard.fd;
  // Cleared before close so that the guard cannot close the same descriptor number twice, when it
  // might already belong to another thread's file.
  guard.fd = -1;
  if (::close(closing) != 0) {
    return Fail(lib::base::Wrap(fsutil::PathError("close", tmp, errno), "write private seed"));
  }
  const std::string seed = dir + "/" + std::string(kSeedFile);
  int rc;
  do {
    // link fails with EEXIST when the name is taken, where rename would silently replace the old
    // seed. This makes the check and the creation one atomic step.
    rc = ::link(tmp.c_str(), seed.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EEXIST) {
      return Fail(fmt::format(
          "{} already exists; refusing to overwrite a signing key (choose another --out)", seed));
    }
    return Fail(
        lib::base::Wrap(lib::base::Error(fmt::format("link {} {}: {}", tmp, seed, strerror(errno))),
                        "write private seed"));
  }
  RETURN_IF_ERROR(
      fsutil::WriteFileAtomic(dir + "/" + std::string(kPubFile), kp.PublicKeyBase64() + "\n", 0644),
      "write public key");
  RETURN_IF_ERROR(
      fsutil::WriteFileAtomic(dir + "/" + std::string(kKeyIDFile), kp.KeyID + "\n", 0644),
      "write key_id");
  return {};
}

// Accepts tenant ids only, so a plain key id that passes ValidateKeyID is refused here.
// Surrounding white space is trimmed from the three files, which lets the newline written by
// WriteKeyDir through.
Result<KeyPair> LoadKeyDir(const std::string& dir) {
  ASSIGN_OR_RETURN(std::string id_text,
                   fsutil::ReadRegularFile(dir + "/" + std::string(kKeyIDFile), 4096),
                   "read key_id");
  std::string id(lib::base::TrimSpace(id_text));
  auto org = artifact::TenantOrgFromKeyID(id);
  if (!org) {
    return Fail(fmt::format("{} is not a tenant key_id (tenant:<org-uuid>:<name>)", kKeyIDFile));
  }
  if (!WellFormedTenantID(id, *org)) {
    return Fail(fmt::format("{} is not of the form tenant:<org-uuid>:<name>", kKeyIDFile));
  }
  ASSIGN_OR_RETURN(std::string seed_text,
                   fsutil::ReadRegularFile(dir + "/" + std::string(kSeedFile), 4096),
                   "read private seed");
  auto seed = lib::base::Base64Decode(lib::base::TrimSpace(seed_text));
  if (!seed || seed->size() != lib::crypto::kEd25519SeedSize) {
    return Fail(fmt::format("{} must hold a base64-encoded {}-byte Ed25519 seed", kSeedFile,
                            lib::crypto::kEd25519SeedSize));
  }
  ASSIGN_OR_RETURN(lib::crypto::Ed25519KeyPair k, lib::crypto::Ed25519KeyFromSeed(*seed));
  KeyPair kp{.KeyID = id, .Private = k.PrivateKey()};
  auto pub = fsutil::ReadRegularFile(dir + "/" + std::string(kPubFile), 4096);
  if (!pub) {
    // A missing public file is fine because the seed already yields the public key. Any other read
    // error is reported, since the cross-check could not be made.
    if (fsutil::IsNotExist(pub.error())) return kp;
    return Fail(lib::base::Wrap(pub.error(), "read public key"));
  }
  if (lib::base::TrimSpace(*pub) != kp.PublicKeyBase64()) {
    return Fail(fmt::format("{} does not match the private seed in {}", kPubFile, kSeedFile));
  }
  return kp;
}

Result<std::string> NormalizeAllowedHost(std::string_view host) {
  if (!RE2::FullMatch(host, HostPattern())) {
    return Fail(
        fmt::format("allowed host {} must be a bare hostname (no scheme, port or path), e.g. "
                    "artifacts.example.com",
                    Quote(host)));
  }
  std::string out(host);
  for (char& c : out) {
    // Plain ASCII arithmetic, independent of the locale; the pattern has already ruled out other
    // bytes. For example 'D' (68) becomes 68 - 65 + 97 = 100, 'd'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Does not validate its arguments, only escapes them; callers check the id and hosts beforehand.
// The base64 text needs no escaping because its alphabet has none of the escaped characters. No
// hosts gives an empty array element.
std::string PublisherKeyDict(std::string_view key_id, std::string_view public_key,
                             const std::vector<std::string>& hosts) {
  std::string out = "<dict>\n";
  out += "  <key>key_id</key><string>" + Escape(key_id) + "</string>\n";
  out += "  <key>public_key</key><string>" + lib::base::Base64Encode(public_key) + "</string>\n";
  out += "  <key>allowed_hosts</key><array>";
  for (const std::string& h : hosts) out += "<string>" + Escape(h) + "</string>";
  out += "</array>\n</dict>";
  return out;
}

}  // namespace kestrova::artifactpublish
