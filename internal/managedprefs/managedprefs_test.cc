/*
 * Checks the managed preferences end to end: the tests write a list at the platform path, call
 * Load and look at the resulting Prefs. The fixture points KESTROVA_TEST_ROOT at a temporary
 * directory, and both the writer and Load ask lib::platform for the path, so they meet at the same
 * file. Most lists come from Python's plistlib, so python3 must be on the PATH; malformed ones are
 * written byte for byte. The cases cover NULs in strings, files that cannot be read as a list,
 * derived answers and publisher key rules.
 */
#include "internal/managedprefs/managedprefs.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "lib/base/base64.h"
#include "lib/platform/paths.h"
#include "lib/testing/testing.h"

namespace kestrova::managedprefs {
namespace {

namespace fs = std::filesystem;
using lib::testing::TempDir;

// Writes a property list with Python's plistlib, the same encoder macOS tools
// produce; `python_dict` is a Python expression.
void WritePlist(const fs::path& path, const std::string& python_dict, bool binary) {
  fs::create_directories(path.parent_path());
  // The expression is pasted into the script as code, so a C++ "\\x00" reaches Python as the
  // escape \x00 and becomes a real NUL in the list.
  std::string script = "import plistlib,sys\nd=" + python_dict +
                       "\nopen(sys.argv[1],'wb').write(plistlib.dumps(d, fmt=plistlib." +
                       (binary ? "FMT_BINARY" : "FMT_XML") + "))\n";
  fs::path py = path.parent_path() / "w.py";
  lib::testing::WriteFile(py, script);
  // The paths are wrapped in single quotes for the shell, so they must not contain one themselves.
  std::string cmd = "python3 '" + py.string() + "' '" + path.string() + "'";
  // A fatal assertion returns from this helper only; the calling test carries on and fails in its
  // own checks.
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  fs::remove(py);
}

// 32 bytes of value 7, a valid length, with a first byte that PublisherKeyValidation can recognise
// after decoding.
std::string Key32() { return lib::base::Base64Encode(std::string(32, '\x07')); }

class ManagedPrefsTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so TearDown clears it to keep it from leaking into
  // later tests.
  void SetUp() override { setenv("KESTROVA_TEST_ROOT", root_.Path().c_str(), 1); }
  void TearDown() override { unsetenv("KESTROVA_TEST_ROOT"); }
  std::string PlistPath() { return lib::platform::ManagedPreferencesPlist(); }
  TempDir root_;
};

// A string holding a NUL used to abort every command inside libplist (its
// C-string getter asserts on UTF-16 strings) or, in an ASCII string, to be
// cut short without a trace. Either way the list reads as unreadable.
TEST_F(ManagedPrefsTest, StringWithNulReadsAsUnreadable) {
  // The ASCII and UTF-16 cases take different branches of the raw scan. The last case puts the NUL
  // in a dictionary key, which must also spoil the document.
  struct Case {
    const char* name;
    std::string dict;
    bool binary;
  } cases[] = {
      {"ascii value", "{'backend_url': 'https://a\\x00.evil.example'}", true},
      {"utf-16 value", "{'org_hint': '\\u00e9\\x00x'}", true},
      {"allowed host",
       "{'publisher_keys': [{'key_id': 'tenant:a', 'public_key': '" + Key32() +
           "', 'allowed_hosts': ['a\\x00b']}]}",
       true},
      {"key", "{'backend_url\\x00x': 'y', 'org_hint': 'acme'}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePlist(PlistPath(), c.dict, c.binary);
    Prefs p = Load();
    EXPECT_FALSE(p.Present);
    // Besides Present, the fields must be empty: the "key" case has a good org_hint that must not
    // survive.
    EXPECT_TRUE(p.BackendURL.empty());
    EXPECT_TRUE(p.OrgHint.empty());
  }
  // The same lists without the NUL are read.
  WritePlist(PlistPath(), "{'org_hint': '\\u00e9x', 'backend_url': 'https://a.example'}", true);
  Prefs ok = Load();
  EXPECT_TRUE(ok.Present);
  EXPECT_EQ(ok.OrgHint, "\u00e9x");
  EXPECT_EQ(ok.BackendURL, "https://a.example");
  // A literal NUL in an XML list: libplist keeps the length, the C string is cut.
  using namespace std::string_literals;
  // The s suffix keeps the characters after the NUL; as a plain literal, the text would end there
  // and the list would be malformed for another reason.
  lib::testing::WriteFile(PlistPath(),
                          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                          "<key>org_hint</key><string>a\0b</string></dict></plist>"s);
  EXPECT_FALSE(Load().Present);
}

// A FIFO in place of the list reads as absent instead of blocking every
// command that loads the settings.
TEST_F(ManagedPrefsTest, FifoInPlaceReadsAsAbsentWithoutBlocking) {
  fs::create_directories(fs::path(PlistPath()).parent_path());
  // The pipe has no writer, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(PlistPath().c_str(), 0600), 0);
  EXPECT_FALSE(Load().Present);
}

TEST_F(ManagedPrefsTest, AbsentOrInvalidReadsAsNotPresent) {
  Prefs none = Load();
  EXPECT_FALSE(none.Present);
  // A default Prefs must still give usable answers, since callers may ask without looking at
  // Present.
  EXPECT_TRUE(none.SetKeys().empty());
  EXPECT_EQ(none.BrokerPort(), 47566);
  EXPECT_FALSE(none.DNSControlConfigured());
  lib::testing::WriteFile(PlistPath(), "this is not a plist");
  EXPECT_FALSE(Load().Present);
  WritePlist(PlistPath(), "{'backend_url': 5}", false);  // wrong type fails the document
  EXPECT_FALSE(Load().Present);
  // A list with no known key is still present, which sets it apart from a missing file.
  WritePlist(PlistPath(), "{'unrelated': 'x'}", true);
  Prefs empty = Load();
  EXPECT_TRUE(empty.Present);
  EXPECT_TRUE(empty.SetKeys().empty());
}

TEST_F(ManagedPrefsTest, BinaryPlistSetsBackendAndConfigFollows) {
  WritePlist(PlistPath(),
             "{'backend_url': 'https://managed.example/api', 'updates_managed': True,"
             " 'claude_desktop_broker_port': 8080, 'dns_control_source': 'external_swg',"
             " 'codex_desktop_unreviewed_builds': 'block'}",
             true);
  Prefs p = Load();
  ASSERT_TRUE(p.Present);
  EXPECT_EQ(p.BackendURL, "https://managed.example/api");
  EXPECT_EQ(p.BrokerPort(), 8080);
  EXPECT_TRUE(p.DNSControlConfigured());
  EXPECT_TRUE(p.UnreviewedCodexDesktopBlocked());
  // Default values are left out, and the order is the fixed one of SetKeys, not that of the
  // dictionary: the broker port is written before dns_control_source but listed last.
  EXPECT_EQ(p.SetKeys(), (std::vector<std::string>{
                             "backend_url", "updates_managed", "dns_control_source",
                             "codex_desktop_unreviewed_builds", "claude_desktop_broker_port"}));
  // The configuration takes the backend for both its API and policy URLs, while MCPDomain keeps
  // the value of the production preset.
  config::Config cfg = config::Load("");
  EXPECT_EQ(cfg.Platform.APIURL, "https://managed.example/api");
  EXPECT_EQ(cfg.Platform.PolicyURL, "https://managed.example/api");
  EXPECT_EQ(cfg.Platform.MCPDomain, config::Preset("kestrova", "prod").MCPDomain);
}

// Every row decodes, so the odd values are settled by the accessors and not by a failed load.
// Ports 0, 70000 and -1 fall outside 1..65535 and give the default, and the source name must match
// in case and spacing.
TEST_F(ManagedPrefsTest, DerivedAnswersTable) {
  struct Case {
    std::string dict;
    int port;
    bool dns;
    bool blocked;
  } cases[] = {
      {"{'claude_desktop_broker_port': 0}", 47566, false, false},
      {"{'claude_desktop_broker_port': 70000}", 47566, false, false},
      {"{'claude_desktop_broker_port': -1}", 47566, false, false},
      {"{'dns_control_source': 'KESTROVA_PROFILE'}", 47566, false, false},
      {"{'dns_control_source': ' external_swg'}", 47566, false, false},
      {"{'dns_control_source': 'kestrova_profile'}", 47566, true, false},
      {"{'codex_desktop_unreviewed_builds': '   '}", 47566, false, false},
  };
  for (const Case& c : cases) {
    WritePlist(PlistPath(), c.dict, true);
    Prefs p = Load();
    ASSERT_TRUE(p.Present) << c.dict;
    EXPECT_EQ(p.BrokerPort(), c.port) << c.dict;
    EXPECT_EQ(p.DNSControlConfigured(), c.dns) << c.dict;
    EXPECT_EQ(p.UnreviewedCodexDesktopBlocked(), c.blocked) << c.dict;
  }
}

// Each rejected entry breaks one rule and satisfies those checked before it, so the expected
// message also pins the order of the checks.
TEST_F(ManagedPrefsTest, PublisherKeyValidation) {
  std::string good = Key32();
  // One byte short of the required 32, yet still valid base64, so the length check is what rejects
  // it.
  std::string short_key = lib::base::Base64Encode(std::string(31, 'x'));
  struct Case {
    std::string entry;
    std::string diagnostic;  // empty: kept
  } cases[] = {
      {"{'key_id': 'acme:1', 'public_key': '" + good + "', 'allowed_hosts': ['a.example']}",
       "publisher_keys: ignoring key_id \"acme:1\" (must start with \"tenant:\")"},
      {"{'key_id': 'tenant:1', 'public_key': '" + short_key + "', 'allowed_hosts': ['a.b']}",
       "publisher_keys: ignoring key_id \"tenant:1\" (public_key must be a base64-encoded "
       "32-byte Ed25519 key)"},
      {"{'key_id': 'tenant:1', 'public_key': '" + good + "', 'allowed_hosts': []}",
       "publisher_keys: ignoring key_id \"tenant:1\" (allowed_hosts must be non-empty)"},
      {"{'key_id': 'tenant:1', 'public_key': '" + good +
           "', 'allowed_hosts': ['ok.example', 'x.example:443']}",
       "publisher_keys: ignoring key_id \"tenant:1\" (allowed_hosts entry \"x.example:443\" is "
       "not a bare hostname)"},
      {"{'key_id': 'tenant:1', 'public_key': '" + good + "', 'allowed_hosts': ['-bad.example']}",
       "publisher_keys: ignoring key_id \"tenant:1\" (allowed_hosts entry \"-bad.example\" is "
       "not a bare hostname)"},
      {"{'key_id': 'tenant:1', 'public_key': '" + good + "', 'allowed_hosts': ['ok.example']}", ""},
  };
  for (const Case& c : cases) {
    WritePlist(PlistPath(), "{'publisher_keys': [" + c.entry + "]}", true);
    Prefs p = Load();
    ASSERT_TRUE(p.Present) << c.entry;
    if (c.diagnostic.empty()) {
      ASSERT_EQ(p.PublisherKeys.size(), 1u);
      EXPECT_EQ(p.PublisherKeys[0].PublicKey[0], 7);
      EXPECT_EQ(p.SetKeys(), std::vector<std::string>{"publisher_keys"});
    } else {
      EXPECT_TRUE(p.PublisherKeys.empty());
      EXPECT_EQ(p.Diagnostics, std::vector<std::string>{c.diagnostic});
      // A list whose only key was rejected is present but does not count as setting
      // publisher_keys.
      EXPECT_TRUE(p.SetKeys().empty());
    }
  }
  // The first invalid, the second kept.
  WritePlist(PlistPath(),
             "{'publisher_keys': [{'key_id': 'x', 'public_key': '', 'allowed_hosts': []},"
             " {'key_id': 'tenant:2', 'public_key': '" +
                 good + "', 'allowed_hosts': ['h']}]}",
             false);
  // The rejected first entry must not end the loop. This list is XML, so the rules are also
  // exercised on that form.
  Prefs p = Load();
  ASSERT_EQ(p.PublisherKeys.size(), 1u);
  EXPECT_EQ(p.PublisherKeys[0].KeyID, "tenant:2");
  EXPECT_EQ(p.Diagnostics.size(), 1u);
}

}  // namespace
}  // namespace kestrova::managedprefs
