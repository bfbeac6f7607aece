// The signed policy bundle as read from the bundle cache. The first byte
// picks what the rest is: 0 (even) the cached file as it lies on disk, 1
// (odd) the inner bundle record, which the target signs with a trusted key
// so that the record's own checks (expiry, bindings, decisions) are reached.
// A bundle that loads must also inspect as trusted.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/policy/bundle.h"
#include "lib/crypto/crypto.h"

namespace {

namespace policy = ::kestrova::policy;

class FixedClock final : public ::kestrova::lib::base::Clock {
 public:
  ::kestrova::lib::base::WallTime Now() const override {
    return ::kestrova::lib::base::WallTime(std::chrono::seconds(1767225600));
  }
  ::kestrova::lib::base::Status Sleep(const ::kestrova::lib::base::Context&,
                                      std::chrono::nanoseconds) const override {
    return {};
  }
};

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/policy-bundle-fuzz-XXXXXX";
    dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    key = *::kestrova::lib::crypto::Ed25519KeyFromSeed(std::string(32, '\x42'));
    store = std::make_unique<policy::BundleStore>(
        dir, policy::TrustedKeys{{"fuzz", key.public_key}}, &clock);
    store->BindIdentity("user-1", "client-1", "org-1");
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  FixedClock clock;
  ::kestrova::lib::crypto::Ed25519KeyPair key;
  std::unique_ptr<policy::BundleStore> store;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file(rest);
  if (data[0] & 1) {
    policy::SignedPolicyBundle s;
    s.set_bundle(std::string(rest));
    s.set_signature(*::kestrova::lib::crypto::Ed25519Sign(f->key.seed, rest));
    s.set_key_id("fuzz");
    file = s.SerializeAsString();
  }
  {
    FILE* out = std::fopen(f->store->Path("github").c_str(), "wb");
    if (out == nullptr) return 0;
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
  }
  auto loaded = f->store->Load("github");
  policy::BundleInspection in = f->store->Inspect("github");
  if (loaded.has_value() != in.Trusted) __builtin_trap();
  if (loaded.has_value() && (!in.ExpiresAt || *in.ExpiresAt < f->clock.Now())) __builtin_trap();
  return 0;
}
