// The skills command group over the shipped catalogue and a user skills
// folder in the test's home; downloads from a loopback HTTP server and a
// loopback HTTPS server (python3, with a certificate made for the test).
#include <signal.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/testkit/test_tree.h"
#include "internal/embedded/skills/skills.h"
#include "internal/sessions/test_home.h"
#include "internal/skills/skill.h"
#include "lib/net/http_server.h"
#include "lib/proc/process.h"
#include "lib/testing/status_matchers.h"
#include "lib/testing/testing.h"

namespace kestrova::cli {

using testkit::Ran;
using testkit::RunTree;
namespace {

namespace fs = std::filesystem;
using lib::testing::ReadFile;
using lib::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Several tests depend on these values: the name and category give the path ops/deploy-app.yaml,
// and validate prints "deploy-app (ops v1.2.0)". The code step makes it a skill whose steps run,
// which InstallFromURL needs to see plain http refused.
constexpr char kDeployYAML[] = R"(name: deploy-app
description: Deploy the application to an environment
version: 1.2.0
triggers:
  - deploy the app
category: ops
complexity: basic
tier: 1
inputs:
  env:
    type: string
    description: Target environment
    required: true
steps:
  - id: run
    code: |
      result = {"ok": True}
)";

// The front matter holds a name and a description but no category or steps. Such a skill, given as
// a single file, is installed under guidance/ by its name. The name goes into the YAML unquoted,
// so pass plain words.
std::string GuidanceMD(const std::string& name, const std::string& body = "Read the runbook.") {
  return "---\nname: " + name + "\ndescription: Guidance for " + name + "\n---\n" + body + "\n";
}

class SkillsCmdTest : public sessions::HomeTest {
 protected:
  // Builds the path without creating the folder, so a test can check that a refused install left
  // nothing behind.
  fs::path Skills() const { return ConfigDir() / "skills"; }
  // Takes the arguments by value because it puts the group name in front: {"list"} runs as "skills
  // list".
  static Ran Run(std::vector<std::string> args) {
    args.insert(args.begin(), "skills");
    return RunTree(args);
  }
  // The shipped skills, as the loader reads them.
  static std::vector<kestrova::skills::SkillDef> Bundled() {
    return kestrova::skills::LoadSkillsFromFS(embedded::skills::Catalogue()).skills;
  }
  // Returns the first match in loader order, or nullptr, which callers must assert against before
  // use. The list is static, so it is loaded once and the returned pointer stays valid after the
  // call.
  static const kestrova::skills::SkillDef* FirstWhere(
      const std::function<bool(const kestrova::skills::SkillDef&)>& pred) {
    static const auto all = Bundled();
    for (const auto& s : all)
      if (pred(s)) return &s;
    return nullptr;
  }
  // The tests look for installed skills under ConfigDir(), so a folder set in the caller's
  // environment must not redirect the command.
  lib::testing::ScopedEnv env_{{{"KESTROVA_SKILLS_DIR", std::nullopt}}};
};

TEST_F(SkillsCmdTest, ValidateAllReportsEveryShippedSkillValid) {
  Ran r = Run({"validate-all"});
  ASSERT_TRUE(r.ok) << r.err;
  const size_t n = Bundled().size();
  // Without this check an empty catalogue could pass with "0/0 bundled skills valid".
  ASSERT_GT(n, 0u);
  EXPECT_EQ(r.out, fmt::format("{}/{} bundled skills valid\n", n, n));
  EXPECT_THAT(r.err, Not(HasSubstr("INVALID")));
}

TEST_F(SkillsCmdTest, CatalogueInstallShowListUninstall) {
  // The two forms install differently, so one of each is picked by the end of its source path: a
  // YAML skill becomes category/name.yaml, a SKILL.md skill becomes a folder called by its name.
  const auto* yaml = FirstWhere([](const auto& s) { return s.SourcePath.ends_with(".yaml"); });
  const auto* folder = FirstWhere([](const auto& s) { return s.SourcePath.ends_with("SKILL.md"); });
  ASSERT_NE(yaml, nullptr);
  ASSERT_NE(folder, nullptr);

  EXPECT_THAT(Run({"install"}).err,
              HasSubstr("provide a skill name, use --category, use --from, or use --url"));
  EXPECT_THAT(Run({"install", "no-such-skill"}).err,
              HasSubstr("bundled skill \"no-such-skill\" not found"));
  Ran one = Run({"install", yaml->Name});
  ASSERT_TRUE(one.ok) << one.err;
  // The target comes from the category and name inside the definition, not from the file name in
  // the catalogue.
  const fs::path file = Skills() / yaml->Category / (yaml->Name + ".yaml");
  EXPECT_EQ(one.out, "Installed " + yaml->Name + " \u2192 " + file.string() + "\n");
  // The installed file must equal the shipped bytes; a parsed and rewritten copy would fail here.
  EXPECT_EQ(ReadFile(file), *embedded::skills::Catalogue().Read(yaml->SourcePath));

  // A folder skill keeps its folder form, so it loads again as a user skill.
  Ran guide = Run({"install", folder->Name});
  ASSERT_TRUE(guide.ok) << guide.err;
  EXPECT_TRUE(fs::exists(Skills() / folder->Name / "SKILL.md"));
  Ran show = Run({"show", folder->Name});
  ASSERT_TRUE(show.ok) << show.err;
  EXPECT_THAT(show.out, HasSubstr("Source:      user\nStatus:      active\n"));
  EXPECT_THAT(show.out, HasSubstr("Steps:       0\n\nGuidance:\n"));

  // The category is passed in capitals, "ops" as "OPS" for example, to show that the filter
  // ignores case while the table prints the category as the skill spells it.
  Ran cat = Run({"list", "--category", [&] {
                   std::string up = yaml->Category;
                   for (char& c : up) c = static_cast<char>(std::toupper(c));
                   return up;
                 }()});
  ASSERT_TRUE(cat.ok) << cat.err;
  EXPECT_THAT(cat.out, ::testing::StartsWith("NAME  "));
  // The leading newline ties the name to the start of a row. That works for the first skill too,
  // because the header line comes before it.
  EXPECT_TRUE(
      std::regex_search(cat.out, std::regex("\n" + yaml->Name + " +" + yaml->Category + " +\\S+ +" +
                                            std::to_string(yaml->Tier) + " +user +active\n")))
      << cat.out;
  // The folder skill is installed as well, so its absence shows the filter at work. This holds
  // while the two picked skills have different categories.
  EXPECT_THAT(cat.out, Not(HasSubstr(folder->Name)));

  Ran gone = Run({"uninstall", yaml->Name});
  ASSERT_TRUE(gone.ok) << gone.err;
  EXPECT_EQ(gone.out, "Uninstalled " + yaml->Name + " (removed " + file.string() + ")\n");
  EXPECT_TRUE(Run({"uninstall", folder->Name}).ok);
  EXPECT_FALSE(fs::exists(Skills() / folder->Name));
  // The skill is still in the catalogue, yet a second uninstall fails: the lookup covers the
  // user's folder, not the shipped skills.
  EXPECT_THAT(Run({"uninstall", yaml->Name}).err,
              HasSubstr("skill \"" + yaml->Name + "\" not found in " + Skills().string()));
}

// Tier-2 skills are inactive until installed; --inactive installs those of
// a category that are not installed yet.
TEST_F(SkillsCmdTest, InactiveTierTwo) {
  const auto* t2 = FirstWhere([](const auto& s) { return s.Tier == 2; });
  ASSERT_NE(t2, nullptr) << "the catalogue ships tier-2 skills";
  // The newline before and the space after make this a whole-name match, so a longer name that
  // starts the same way does not count.
  EXPECT_THAT(Run({"list"}).out, Not(HasSubstr("\n" + t2->Name + " ")));
  EXPECT_TRUE(std::regex_search(Run({"list", "--available"}).out,
                                std::regex("\n" + t2->Name + " .* bundled +inactive\n")));
  // A category that matches nothing is not an error; it gives the same message as having nothing
  // left to install.
  EXPECT_EQ(Run({"install", "--inactive", "--category", "no-such-category"}).out,
            "All skills are already installed.\n");
  Ran all = Run({"install", "--inactive", "--category", t2->Category});
  ASSERT_TRUE(all.ok) << all.err;
  EXPECT_THAT(all.out, HasSubstr("Installed " + t2->Name + " \u2192 "));
  EXPECT_THAT(Run({"list"}).out, HasSubstr("\n" + t2->Name + " "));
  // Repeating the command finds nothing inactive in the category, so it succeeds without
  // installing again.
  EXPECT_EQ(Run({"install", "--inactive", "--category", t2->Category}).out,
            "All skills are already installed.\n");
}

// Only skill files and whole skill folders are matched: README, SKILL and
// the documents inside a skill folder never are.
TEST_F(SkillsCmdTest, UninstallMatchesOnlySkillFilesAndFolders) {
  // The same skill lies in two folders under two extensions, and one of the folders is not its
  // category. A single uninstall must remove both copies.
  WriteFile(Skills() / "general/deploy-app.yaml", kDeployYAML);
  WriteFile(Skills() / "ops/deploy-app.yml", kDeployYAML);
  WriteFile(Skills() / "README.md", "# my skills\n");
  WriteFile(Skills() / "ops/README.md", "# ops\n");
  WriteFile(Skills() / "runbook/SKILL.md", GuidanceMD("runbook"));
  WriteFile(Skills() / "runbook/README.md", "companion\n");
  // The stem equals the name to be uninstalled, but the file belongs to the runbook folder and
  // must survive.
  WriteFile(Skills() / "runbook/deploy-app.md", "a companion document of runbook\n");
  WriteFile(Skills() / "ops/deploy-app.txt", "not a skill file\n");

  // Files with these stems do exist, so "not found" proves they are passed over, not merely
  // missing.
  for (const char* stem : {"README", "SKILL"}) {
    Ran r = Run({"uninstall", stem});
    EXPECT_FALSE(r.ok) << stem;
    EXPECT_THAT(r.err, HasSubstr("not found in")) << stem;
  }
  EXPECT_TRUE(fs::exists(Skills() / "README.md"));
  EXPECT_TRUE(fs::exists(Skills() / "runbook/SKILL.md"));

  Ran deploy = Run({"uninstall", "deploy-app"});
  ASSERT_TRUE(deploy.ok) << deploy.err;
  EXPECT_FALSE(fs::exists(Skills() / "general/deploy-app.yaml"));
  EXPECT_FALSE(fs::exists(Skills() / "ops/deploy-app.yml"));
  EXPECT_TRUE(fs::exists(Skills() / "runbook/deploy-app.md")) << "part of another skill";
  EXPECT_TRUE(fs::exists(Skills() / "ops/deploy-app.txt"));
  EXPECT_TRUE(fs::exists(Skills() / "ops/README.md"));

  // Uninstalling a folder skill takes its companion documents with it.
  Ran folder = Run({"uninstall", "runbook"});
  ASSERT_TRUE(folder.ok) << folder.err;
  EXPECT_FALSE(fs::exists(Skills() / "runbook"));
}

TEST_F(SkillsCmdTest, InstallFromAFolder) {
  const fs::path src = home_.Path() / "src";
  WriteFile(src / "README.md", "# no front matter\n");
  WriteFile(src / "deploy.yaml", kDeployYAML);
  WriteFile(src / "skill.YAML", kDeployYAML);
  // 13 is the length of "category: ops". The new category "../x" would lead from the skills folder
  // to ConfigDir()/x, the path checked below.
  WriteFile(src / "escape.yaml",
            std::string(kDeployYAML)
                .replace(std::string(kDeployYAML).find("category: ops"), 13, "category: ../x"));
  WriteFile(src / "notes.txt", "ignored");
  WriteFile(src / "runbook/SKILL.md", GuidanceMD("runbook"));
  WriteFile(src / "runbook/checklist.md", "- step\n");
  WriteFile(src / "runbook/nested/deep.md", "not copied\n");
  WriteFile(src / "team/review.md", GuidanceMD("code-review"));
  WriteFile(src / "empty/notes.txt", "nothing here");

  // Both sources are given and the run must succeed, so --from wins over a URL that is not
  // expected to answer. Files that cannot be installed give warnings and do not fail the run.
  Ran r = Run({"install", "--from", src.string(), "--url", "https://127.0.0.1:9/x.yaml"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_THAT(r.err, HasSubstr("warning: skip " + (src / "README.md").string() +
                               ": parse markdown: missing YAML frontmatter (must start with ---)"));
  EXPECT_THAT(r.err, HasSubstr("warning: skip " + (src / "escape.yaml").string() + ": invalid"));
  EXPECT_FALSE(fs::exists(ConfigDir() / "x")) << "a category is one folder name";
  EXPECT_THAT(r.err, Not(HasSubstr("empty"))) << "a namespace without skills is passed over";
  // The two files are SKILL.md and checklist.md; the subfolder nested is left out of both the copy
  // and the count.
  EXPECT_THAT(r.out, HasSubstr("Installed runbook \u2192 " + (Skills() / "runbook").string() +
                               " (2 files)\n"));
  EXPECT_THAT(r.out, HasSubstr("Installed 1 skills from " + (src / "team").string() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("Installed 3 skills from " + src.string() + "\n"));
  // The source was deploy.yaml; the installed file is named after the skill inside it.
  EXPECT_EQ(ReadFile(Skills() / "ops/deploy-app.yaml"), kDeployYAML);
  EXPECT_TRUE(fs::exists(Skills() / "guidance/code-review.md"));
  EXPECT_FALSE(fs::exists(Skills() / "runbook/nested"));

  // As a subfolder this folder was passed over silently, but named as the source itself it is an
  // error.
  Ran none = Run({"install", "--from", (src / "empty").string()});
  EXPECT_FALSE(none.ok);
  EXPECT_THAT(none.err, HasSubstr("no skills found in " + (src / "empty").string()));
  // The source may also be a single file, which then has to have a skill extension.
  Ran bad = Run({"install", "--from", (src / "notes.txt").string()});
  EXPECT_THAT(bad.err, HasSubstr("unsupported file type: must be .yaml, .yml, or .md"));
}

TEST_F(SkillsCmdTest, ValidateAndSync) {
  WriteFile(home_.Path() / "bad.md", "name: x\n");
  // An invalid file is a result, not a command failure: the verdict goes to standard output and
  // the command still succeeds.
  Ran bad = Run({"validate", (home_.Path() / "bad.md").string()});
  ASSERT_TRUE(bad.ok) << bad.err;
  EXPECT_THAT(bad.out, ::testing::StartsWith("INVALID: "));
  WriteFile(home_.Path() / "good.yaml", kDeployYAML);
  EXPECT_EQ(Run({"validate", (home_.Path() / "good.yaml").string()}).out,
            "VALID: deploy-app (ops v1.2.0)\n");

  // At this point the skills folder has not been created, and sync must accept that.
  EXPECT_EQ(Run({"sync"}).out, "No installed skills found.\n");
  const auto* yaml = FirstWhere([](const auto& s) { return s.SourcePath.ends_with(".yaml"); });
  ASSERT_NE(yaml, nullptr);
  // An edited copy in another folder, and a skill of the user's own.
  WriteFile(Skills() / "mine" / (yaml->Name + ".yaml"),
            *embedded::skills::Catalogue().Read(yaml->SourcePath) + "\n# edited\n");
  WriteFile(Skills() / "ops/deploy-app.yaml", kDeployYAML);
  Ran dry = RunTree({"skills", "sync", "--dry-run", "--verbose"});
  // The edited copy is matched to its shipped skill even though it lies in "mine" and its content
  // differs.
  EXPECT_THAT(dry.out, HasSubstr("  would sync " + yaml->Name + "\n"));
  EXPECT_THAT(dry.out, HasSubstr("  skip deploy-app (user-authored, no bundled match)\n"));
  EXPECT_THAT(dry.out, HasSubstr("Would sync 1 skills, skipped 1 user-authored\n"));
  Ran sync = Run({"sync"});
  EXPECT_THAT(sync.out, HasSubstr("Synced 1 skills, skipped 1 user-authored\n"));
  // The shipped text is written to the skill's own category folder, not to "mine" where the edited
  // copy was found.
  EXPECT_EQ(ReadFile(Skills() / yaml->Category / (yaml->Name + ".yaml")),
            *embedded::skills::Catalogue().Read(yaml->SourcePath));
}

// A loopback HTTP server that counts its requests.
class Served {
 public:
  // The handler captures this, so the object must stay where it is while the server runs. The
  // prefix "/" takes GET requests for any path, and the map then needs an exact match.
  explicit Served(std::map<std::string, std::string> files) : files_(std::move(files)) {
    server_.HandlePrefix("GET", "/", lib::net::Reply([this](const lib::net::ServerRequest& r) {
                           // Counted before the lookup, so requests answered with 404 count too.
                           ++hits_;
                           auto it = files_.find(r.path);
                           if (it == files_.end()) return lib::net::Response{.status = 404};
                           return lib::net::Response{.status = 200, .body = it->second};
                         }));
  }
  lib::base::Status Start() { return server_.Start(); }
  // No port is set in this class, so call this after Start().
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
  }
  int Hits() const { return hits_; }

 private:
  std::map<std::string, std::string> files_;
  std::atomic<int> hits_{0};
  // Being the last member, the server is destroyed first, while the files_ and hits_ its handler
  // uses still exist.
  lib::net::Server server_;
};

TEST_F(SkillsCmdTest, InstallFromURL) {
  // The body is 1,572,864 bytes, above the 1,048,576 at which a download is cut.
  const std::string big = GuidanceMD("big-guide", std::string(1536 * 1024, 'x'));
  Served http(
      {{"/deploy.yaml", kDeployYAML}, {"/guide.md", GuidanceMD("web-guide")}, {"/big.md", big}});
  ASSERT_OK(http.Start());

  // Steps that will run never come over plain http.
  Ran plain = Run({"install", "--url", http.URL("/deploy.yaml")});
  EXPECT_FALSE(plain.ok);
  EXPECT_THAT(plain.err, HasSubstr("refusing plain http for a skill whose steps run"));
  Ran file = Run({"install", "--url", "file:///etc/passwd.yaml"});
  EXPECT_THAT(file.err, HasSubstr("only http and https URLs are supported"));
  // No request arrived, so the plain http refusal was decided from the URL before fetching.
  EXPECT_EQ(http.Hits(), 0);
  EXPECT_FALSE(fs::exists(Skills()));

  // Guidance has no steps to run, so plain http is accepted for it.
  Ran guide = Run({"install", "--url", http.URL("/guide.md")});
  ASSERT_TRUE(guide.ok) << guide.err;
  EXPECT_TRUE(fs::exists(Skills() / "guidance/web-guide.md"));
  Ran missing = Run({"install", "--url", http.URL("/none.md")});
  EXPECT_THAT(missing.err, HasSubstr("fetch " + http.URL("/none.md") + ": HTTP 404"));
  Ran cut = Run({"install", "--url", http.URL("/big.md")});
  ASSERT_TRUE(cut.ok) << cut.err;
  // An oversized download is cut to exactly 1 MiB rather than refused. The front matter is at the
  // start, so the shortened file still loads.
  EXPECT_EQ(fs::file_size(Skills() / "guidance/big-guide.md"), 1048576u);

  // Over TLS the YAML skill is installed; a query after the name makes the
  // type unknown.
  const fs::path tls = home_.Path() / "tls";
  WriteFile(tls / "www/deploy.yaml", kDeployYAML);
  // The address is given as a subject alternative name because the client connects by IP. With
  // -nodes the key has no passphrase, so the server can start unattended.
  auto cert = lib::testing::RunCommand(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      (tls / "key.pem").string() + " -out " + (tls / "cert.pem").string() + " 2>/dev/null");
  ASSERT_EQ(cert.status, 0);
  // Standard output is a pipe because the server reports its port there.
  lib::proc::Command serve{
      .path = "/usr/bin/python3",
      .args = {"python3", std::string(KESTROVA_SOURCE_DIR) + "/cli/testdata/tls_file_server.py",
               (tls / "www").string(), (tls / "cert.pem").string(), (tls / "key.pem").string()},
      .env = {"PATH=/usr/bin:/bin"},
      .std_out = lib::proc::Stdio::Pipe()};
  ASSERT_OK_AND_ASSIGN(auto server, lib::proc::Process::Start(serve));
  char buf[32] = {};
  struct pollfd p {
    .fd = server->Stdout().Get(), .events = POLLIN, .revents = 0
  };
  // Waits at most 30 seconds, so a silent server fails the test instead of hanging it. If the
  // server exits early, poll may still return 1, but the read then gives 0 and the next assertion
  // fails.
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  ASSERT_GT(::read(server->Stdout().Get(), buf, sizeof buf - 1), 0);
  const std::string base = "https://127.0.0.1:" + std::string(buf, strcspn(buf, "\n"));
  // Makes the self-signed certificate a trusted root for the installs below.
  lib::testing::ScopedEnv ca({{"SSL_CERT_FILE", (tls / "cert.pem").string()}});
  // Both downloads run before the server is killed, and their results are checked after it, so a
  // failed assertion on them cannot leave the process running.
  Ran secure = Run({"install", "--url", base + "/deploy.yaml"});
  Ran query = Run({"install", "--url", base + "/deploy.yaml?raw=1"});
  (void)server->SignalGroup(SIGKILL);
  // Collects the killed child so that it does not remain as a zombie.
  server->Wait();
  ASSERT_TRUE(secure.ok) << secure.err;
  EXPECT_EQ(ReadFile(Skills() / "ops/deploy-app.yaml"), kDeployYAML);
  EXPECT_THAT(query.err, HasSubstr("unsupported file type: must be .yaml, .yml, or .md"));
}

}  // namespace
}  // namespace kestrova::cli
