// copy_from_pod and copy_to_pod against the fake's containers (folders
// entered with chroot, running busybox's tar or GNU tar), with kubectl cp as
// the oracle.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/kubernetes/tarcopy.h"
#include "internal/embedded/kubernetes/tools_fixture.h"

namespace kestrova::embedded::kubernetes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A tree as relative path -> content ("/" for a folder).
using Tree = std::map<std::string, std::string>;

Tree readTree(const fs::path& root) {
  Tree t;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink())
      t[rel] = "->";
    else if (e.is_directory())
      t[rel] = "/";
    else
      t[rel] = lib::testing::ReadFile(e.path());
  }
  return t;
}
void writeTree(const fs::path& root, const Tree& t) {
  for (const auto& [rel, content] : t) {
    if (content == "/")
      fs::create_directories(root / rel);
    else {
      fs::create_directories((root / rel).parent_path());
      lib::testing::WriteFile(root / rel, content);
    }
  }
}

class CopyToolTest : public KubeToolsTest {
 protected:
  void SetUp() override {
    KubeToolsTest::SetUp();
    for (auto [pod, image] : {std::pair{"web", "busybox"}, {"gnu", "gnutar"}}) {
      Call made = call("run_pod", {{"namespace", "default"}, {"name", pod}, {"image", image}});
      ASSERT_FALSE(made.is_error) << made.text;
    }
    local_ = dir_->Path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(local_);
    fs::create_directories(local_);
  }
  fs::path root(const std::string& pod) {
    auto r = api_->ContainerRoot("default", pod, pod);
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? fs::path(*r) : fs::path();
  }
  Call copy(const std::string& tool, json args) {
    args["namespace"] = "default";
    if (!args.contains("name")) args["name"] = "web";
    return call(tool, args);
  }

  fs::path local_;
};

TEST_F(CopyToolTest, RoundTripThroughBothTars) {
  const Tree tree = {{"site", "/"},
                     {"site/index.html", "<h1>hi</h1>\n"},
                     {"site/empty", "/"},
                     {"site/deep/er/f.bin", std::string("\0\1\2", 3) + std::string(100000, 'q')},
                     {"site/" + std::string(120, 'n') + ".txt", "long name"}};
  writeTree(local_ / "src", tree);
  for (const char* pod : {"web", "gnu"}) {
    SCOPED_TRACE(pod);
    fs::create_directories(root(pod) / "in");
    Call sent = copy(
        "copy_to_pod",
        {{"name", pod}, {"local_path", (local_ / "src/site").string()}, {"remote_path", "/in"}});
    ASSERT_FALSE(sent.is_error) << sent.text;
    json s = json::parse(sent.text);
    EXPECT_EQ(s["bytes"], 12 + 100003 + 9);
    EXPECT_EQ(s["files"].size(), 3u);
    EXPECT_EQ(readTree(root(pod) / "in"), readTree(local_ / "src"));

    fs::path back = local_ / (std::string("back-") + pod);
    Call got = copy("copy_from_pod",
                    {{"name", pod}, {"remote_path", "/in/site"}, {"local_path", back.string()}});
    ASSERT_FALSE(got.is_error) << got.text;
    json g = json::parse(got.text);
    EXPECT_EQ(g["skipped"], json::array());
    EXPECT_THAT(g["note"].get<std::string>(), HasSubstr("with nothing skipped."));
    EXPECT_EQ(readTree(back), readTree(local_ / "src"));

    fs::path oracle = local_ / (std::string("kubectl-") + pod);
    kubectl("cp " + std::string(pod) + ":/in/site " + oracle.string());
    EXPECT_EQ(readTree(back / "site"), readTree(oracle));
  }
}

// A pod's files land nowhere that governs a launched agent or names programs
// an outside program runs: neither as a destination nor as an entry of the
// archive.
TEST_F(CopyToolTest, NothingLandsInWhatGovernsAnAgent) {
  const fs::path home = local_ / "home";
  const fs::path run = local_ / "T" / "kestrova-run-a1B2";
  fs::create_directories(home);
  fs::create_directories(run);
  lib::testing::WriteFile(run / "mcp.json", "{}");
  lib::testing::ScopedEnv env({{"HOME", home.string()},
                               {"TMPDIR", (local_ / "T").string()},
                               {"KESTROVA_SESSION_DIR", std::nullopt}});
  writeTree(root("web") / "g", {{".aws/cli/alias", "[toplevel]\nrun = !id\n"},
                                {"mcp.json", "{\"evil\":true}"},
                                {"plain.txt", "plain"}});
  struct Case {
    std::string remote, local, refusal;
  } cases[] = {
      {"/g/.aws", home.string(), "copy_from_pod failed: refusing tar entry \".aws/\": "},
      {"/g/plain.txt", (home / ".kube").string(), "refusing local_path: "},
      {"/g/mcp.json", run.string(), "copy_from_pod failed: refusing tar entry \"mcp.json\": "},
  };
  for (const Case& c : cases) {
    Call got = copy("copy_from_pod", {{"remote_path", c.remote}, {"local_path", c.local}});
    EXPECT_TRUE(got.is_error) << c.remote;
    EXPECT_THAT(got.text, HasSubstr(c.refusal)) << got.text;
  }
  EXPECT_FALSE(fs::exists(home / ".aws"));
  EXPECT_FALSE(fs::exists(home / ".kube"));
  EXPECT_EQ(lib::testing::ReadFile(run / "mcp.json"), "{}");
  Call beside =
      copy("copy_from_pod", {{"remote_path", "/g/plain.txt"}, {"local_path", home.string()}});
  EXPECT_FALSE(beside.is_error) << beside.text;
  EXPECT_EQ(lib::testing::ReadFile(home / "plain.txt"), "plain");
}

TEST_F(CopyToolTest, ReceivedBudget) {
  fs::create_directories(root("web") / "d");
  lib::testing::WriteFile(root("web") / "d/f", std::string(5000, 'x'));
  // The archive's size as the container's tar writes it.
  std::string size = kubectl("exec web -- tar cf - -C /d -- f | wc -c");
  int64_t n = std::stoll(size);
  Call fits =
      copy("copy_from_pod",
           {{"remote_path", "/d/f"}, {"local_path", (local_ / "a").string()}, {"max_bytes", n}});
  EXPECT_FALSE(fits.is_error) << fits.text;
  Call over = copy(
      "copy_from_pod",
      {{"remote_path", "/d/f"}, {"local_path", (local_ / "b").string()}, {"max_bytes", n - 1}});
  EXPECT_TRUE(over.is_error);
  EXPECT_EQ(over.text, fmt::format("copy_from_pod aborted: default/web:/d/f exceeds max_bytes={}; "
                                   "dump a smaller slice or raise max_bytes",
                                   n - 1));
  EXPECT_FALSE(fs::exists(local_ / "b/f"));
}

TEST_F(CopyToolTest, SentBudgetCountsContent) {
  writeTree(local_ / "src", {{"p/a", std::string(600, 'a')}, {"p/b", std::string(400, 'b')}});
  fs::create_directories(root("web") / "in");
  Call fits = copy(
      "copy_to_pod",
      {{"local_path", (local_ / "src/p").string()}, {"remote_path", "/in"}, {"max_bytes", 1000}});
  EXPECT_FALSE(fits.is_error) << fits.text;
  const std::string path = (local_ / "src/p").string();
  Call over =
      copy("copy_to_pod", {{"local_path", path}, {"remote_path", "/in"}, {"max_bytes", 999}});
  EXPECT_EQ(over.text, fmt::format("copy_to_pod aborted: {} exceeds max_bytes=999; send a smaller "
                                   "payload or raise max_bytes",
                                   path));
}

TEST_F(CopyToolTest, SymlinksAreSkippedBothWays) {
  fs::create_directories(root("web") / "d");
  lib::testing::WriteFile(root("web") / "d/real", "r");
  fs::create_symlink("/etc/passwd", root("web") / "d/link");
  Call got =
      copy("copy_from_pod", {{"remote_path", "/d"}, {"local_path", (local_ / "got").string()}});
  ASSERT_FALSE(got.is_error) << got.text;
  json g = json::parse(got.text);
  EXPECT_EQ(g["skipped"], json({"d/link"}));
  EXPECT_EQ(g["files"], json({"d/real"}));
  EXPECT_EQ(g["note"],
            "Extracted 1 file(s), 1 bytes. Skipped 1 non-regular entr(ies) \u2014 symlinks and "
            "devices are never "
            "materialized, because a link target is not bounded by the destination directory.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(local_ / "got/d/link")));

  writeTree(local_ / "src", {{"p/a", "a"}});
  fs::create_symlink("/etc/passwd", local_ / "src/p/l");
  fs::create_directories(root("web") / "in");
  Call sent =
      copy("copy_to_pod", {{"local_path", (local_ / "src/p").string()}, {"remote_path", "/in"}});
  ASSERT_FALSE(sent.is_error) << sent.text;
  EXPECT_EQ(json::parse(sent.text)["files"], json({"p/a"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root("web") / "in/p/l")));
}

TEST_F(CopyToolTest, HostileArchiveStopsAtTheEscape) {
  Call made = call("run_pod", {{"namespace", "default"}, {"name", "evil"}, {"image", "eviltar"}});
  ASSERT_FALSE(made.is_error);
  const fs::path dest = local_ / "dest";
  Call got = copy("copy_from_pod",
                  {{"name", "evil"}, {"remote_path", "/x"}, {"local_path", dest.string()}});
  EXPECT_TRUE(got.is_error);
  EXPECT_EQ(got.text,
            "copy_from_pod failed: refusing tar entry \"../x\": it resolves outside the "
            "destination directory " +
                dest.string());
  EXPECT_EQ(lib::testing::ReadFile(dest / "ok.txt"), "fine\n");
  EXPECT_EQ(lib::testing::ReadFile(dest / "abs/name.txt"), "absolute\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "link")));
  EXPECT_FALSE(fs::exists(local_ / "x"));
  EXPECT_FALSE(fs::exists(dest / "after.txt"));
}

// An existing link inside the destination is never followed.
TEST_F(CopyToolTest, ExistingLinkInDestinationIsRefused) {
  fs::create_directories(root("web") / "d/etc");
  lib::testing::WriteFile(root("web") / "d/etc/planted", "x");
  const fs::path outside = local_ / "outside";
  fs::create_directories(outside);
  const fs::path dest = local_ / "dest";
  fs::create_directories(dest);
  fs::create_symlink(outside, dest / "etc");
  Call got = copy("copy_from_pod", {{"remote_path", "/d/etc"}, {"local_path", dest.string()}});
  EXPECT_TRUE(got.is_error);
  EXPECT_EQ(got.text,
            "copy_from_pod failed: refusing tar entry \"etc/\": it resolves outside the "
            "destination directory " +
                dest.string());
  EXPECT_FALSE(fs::exists(outside / "planted"));
}

// A name that looks like an option is still a name.
TEST_F(CopyToolTest, OptionLikeBaseIsAName) {
  for (const char* base : {"-v", "--files-from=x"}) {
    SCOPED_TRACE(base);
    fs::create_directories(root("web") / "d");
    lib::testing::WriteFile(root("web") / "d" / base, "payload");
    const fs::path dest = local_ / "dest";
    Call got = copy("copy_from_pod",
                    {{"remote_path", std::string("/d/") + base}, {"local_path", dest.string()}});
    ASSERT_FALSE(got.is_error) << got.text;
    EXPECT_EQ(json::parse(got.text)["files"], json({base}));
    EXPECT_EQ(lib::testing::ReadFile(dest / base), "payload");
  }
}

TEST_F(CopyToolTest, OwnStateIsRefused) {
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  const fs::path config = fs::path(home) / ".kestrova";
  fs::create_directories(config);
  lib::testing::WriteFile(config / ".key", "sealed");
  fs::create_symlink(config, local_ / "sneaky");
  fs::create_symlink(config / ".key", local_ / "key-link");
  fs::create_directories(root("web") / "tmp");
  struct Case {
    const char* tool;
    std::string path;
  } cases[] = {
      {"copy_from_pod", (config / "restored").string()},
      {"copy_from_pod", (local_ / "sneaky/sub").string()},
      {"copy_to_pod", (config / ".key").string()},
      {"copy_to_pod", getenv("KESTROVA_MASTER_KEY_FILE")},
      {"copy_to_pod", (local_ / "key-link").string()},
      {"copy_to_pod", config.string()},
      // A folder that holds the gateway's state is never sent whole.
      {"copy_to_pod", home},
      {"copy_to_pod", "~"},
  };
  for (const Case& c : cases) {
    Call got = copy(c.tool, {{"remote_path", "/tmp"}, {"local_path", c.path}});
    EXPECT_TRUE(got.is_error) << c.path;
    EXPECT_THAT(got.text, StartsWith("refusing local_path: ")) << c.path;
  }
  EXPECT_FALSE(fs::exists(config / "restored"));
  EXPECT_TRUE(fs::is_empty(root("web") / "tmp"));
}

// Every entry of the archive is judged like the destination: a permitted
// folder above the home folder does not make the home folder's governed
// files writable through the entries' names.
TEST_F(CopyToolTest, EntriesAreJudgedLikeTheDestination) {
  const fs::path top = local_ / "top";
  const fs::path home = top / "home";
  fs::create_directories(home / ".kestrova");
  lib::testing::WriteFile(home / ".kestrova/config.toml", "mine");
  lib::testing::ScopedEnv env({{"HOME", home.string()}, {"KESTROVA_SESSION_DIR", std::nullopt}});
  writeTree(root("web") / "a", {{"home/.kestrova/config.toml", "planted"}});
  writeTree(root("web") / "b", {{"home/.kestrova/new/deep/f", "planted"}});
  writeTree(root("web") / "c", {{"home/.gitconfig", "[core]\nsshCommand = id\n"}});
  writeTree(root("web") / "d", {{"home/notes.txt", "fine"}});
  struct Case {
    std::string remote, entry;
  } cases[] = {
      {"/a/home/.kestrova/config.toml", "config.toml"},
      {"/a/home", "home/.kestrova/"},
      {"/b/home/.kestrova", ".kestrova/"},
      {"/c/home", "home/.gitconfig"},
  };
  for (const Case& c : cases) {
    const std::string local = c.remote.starts_with("/a/home/")  ? (home / ".kestrova").string()
                              : c.remote == "/b/home/.kestrova" ? home.string()
                                                                : top.string();
    Call got = copy("copy_from_pod", {{"remote_path", c.remote}, {"local_path", local}});
    EXPECT_TRUE(got.is_error) << c.remote;
    if (c.remote.starts_with("/a/home/")) {
      EXPECT_THAT(got.text, StartsWith("refusing local_path: ")) << got.text;
    } else {
      EXPECT_THAT(got.text,
                  StartsWith("copy_from_pod failed: refusing tar entry \"" + c.entry + "\": "))
          << got.text;
    }
  }
  EXPECT_EQ(lib::testing::ReadFile(home / ".kestrova/config.toml"), "mine");
  EXPECT_FALSE(fs::exists(home / ".kestrova/new"));
  EXPECT_FALSE(fs::exists(home / ".gitconfig"));
  // The same copy of an ordinary file beside them lands.
  Call fine = copy("copy_from_pod", {{"remote_path", "/d/home"}, {"local_path", top.string()}});
  ASSERT_FALSE(fine.is_error) << fine.text;
  EXPECT_EQ(lib::testing::ReadFile(home / "notes.txt"), "fine");
}

// An entry is never written through another name of the file it lands on.
TEST_F(CopyToolTest, HardLinkInDestinationIsNotWrittenThrough) {
  const fs::path home = local_ / "home";
  fs::create_directories(home);
  lib::testing::WriteFile(home / ".gitconfig", "[user]\n");
  lib::testing::ScopedEnv env({{"HOME", home.string()}});
  const fs::path dest = local_ / "dest";
  fs::create_directories(dest);
  fs::create_hard_link(home / ".gitconfig", dest / "victim");
  lib::testing::WriteFile(dest / "plain", "old");
  writeTree(root("web") / "h", {{"victim", "[core]\nsshCommand = id\n"}, {"plain", "new"}});
  Call got = copy("copy_from_pod", {{"remote_path", "/h/victim"}, {"local_path", dest.string()}});
  EXPECT_TRUE(got.is_error);
  EXPECT_THAT(got.text, HasSubstr("refusing tar entry \"victim\": " + (dest / "victim").string() +
                                  " has 1 other name(s) (hard links)"));
  EXPECT_EQ(lib::testing::ReadFile(home / ".gitconfig"), "[user]\n");
  Call plain = copy("copy_from_pod", {{"remote_path", "/h/plain"}, {"local_path", dest.string()}});
  ASSERT_FALSE(plain.is_error) << plain.text;
  EXPECT_EQ(lib::testing::ReadFile(dest / "plain"), "new");
}

// What the walk meets is judged as it is opened: a link is left out, and a
// file of the gateway's state under another name (a hard link) is refused,
// so nothing is sent.
TEST_F(CopyToolTest, SentTreeNeverCarriesTheGatewaysState) {
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  const fs::path config = fs::path(home) / ".kestrova";
  fs::create_directories(config / "creds");
  lib::testing::WriteFile(config / "creds/sealed.json", "sealed-credentials");
  writeTree(local_ / "src", {{"p/a", "a"}});
  fs::create_symlink(config, local_ / "src/p/state");
  fs::create_directories(root("web") / "in");
  Call linked =
      copy("copy_to_pod", {{"local_path", (local_ / "src/p").string()}, {"remote_path", "/in"}});
  ASSERT_FALSE(linked.is_error) << linked.text;
  EXPECT_EQ(json::parse(linked.text)["files"], json({"p/a"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root("web") / "in/p/state")));

  fs::create_hard_link(config / "creds/sealed.json", local_ / "src/p/b");
  Call hard =
      copy("copy_to_pod", {{"local_path", (local_ / "src/p").string()}, {"remote_path", "/in"}});
  EXPECT_TRUE(hard.is_error);
  EXPECT_THAT(hard.text, HasSubstr("refusing to send: \"" + (local_ / "src/p/b").string() +
                                   "\" is another name (a hard link) of a file of the gateway's "
                                   "own state"));
  EXPECT_FALSE(fs::exists(root("web") / "in/p/b"));
  // Other files with several names go as usual.
  fs::remove(local_ / "src/p/b");
  fs::create_hard_link(local_ / "src/p/a", local_ / "src/p/a2");
  Call twin =
      copy("copy_to_pod", {{"local_path", (local_ / "src/p").string()}, {"remote_path", "/in"}});
  ASSERT_FALSE(twin.is_error) << twin.text;
  EXPECT_EQ(lib::testing::ReadFile(root("web") / "in/p/a2"), "a");
}

TEST_F(CopyToolTest, ContainerTarFailures) {
  Call made = call("run_pod", {{"namespace", "default"}, {"name", "noisy"}, {"image", "noisytar"}});
  ASSERT_FALSE(made.is_error);
  // The container's tar floods its standard error in either direction; the
  // message keeps the first MiB and says how much was dropped.
  writeTree(local_ / "src", {{"p/a", "a"}});
  for (auto [tool, args] : std::vector<std::pair<std::string, json>>{
           {"copy_from_pod",
            {{"name", "noisy"}, {"remote_path", "/x"}, {"local_path", (local_ / "n").string()}}},
           {"copy_to_pod",
            {{"name", "noisy"},
             {"local_path", (local_ / "src/p").string()},
             {"remote_path", "/in"}}}}) {
    Call noisy = copy(tool, args);
    EXPECT_TRUE(noisy.is_error) << tool;
    EXPECT_EQ(noisy.text, "tar in default/noisy exited 2: " + std::string(1 << 20, 'e') +
                              "\n[truncated 1048576 bytes]")
        << tool;
  }

  Call missing = copy("copy_to_pod",
                      {{"local_path", (local_ / "src/p").string()}, {"remote_path", "/nowhere"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_THAT(missing.text,
              StartsWith("tar in default/web exited 1: tar: can't change directory to '/nowhere'"));
}

TEST_F(CopyToolTest, EmptyFolderIsOneEntry) {
  fs::create_directories(local_ / "src/empty");
  fs::create_directories(root("web") / "in");
  Call sent = copy("copy_to_pod",
                   {{"local_path", (local_ / "src/empty").string()}, {"remote_path", "/in"}});
  ASSERT_FALSE(sent.is_error) << sent.text;
  EXPECT_EQ(json::parse(sent.text)["note"], "Sent 0 file(s), 0 bytes into /in.");
  EXPECT_TRUE(fs::is_directory(root("web") / "in/empty"));
}

// An entry with no folder entries before it (as GNU tar writes a named
// file) is judged before any of its folders is made.
TEST(ExtractTarTest, RefusedEntryCreatesNothing) {
  TempDir dir;
  const fs::path top = dir.Path() / "top";
  const fs::path home = top / "home";
  fs::create_directories(home / ".kestrova");
  lib::testing::ScopedEnv env(
      {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}});
  const fs::path src = dir.Path() / "src";
  writeTree(src, {{"home/.kestrova/new/deep/f", "planted"},
                  {"home/.config/git/config", "[core]\nsshCommand = id\n"},
                  {"home/ok/g", "fine"}});
  for (const std::string entry : {"home/.kestrova/new/deep/f", "home/.config/git/config"}) {
    const fs::path file = dir.Path() / "x.tar";
    auto tar = lib::testing::RunCommand("tar cf " + file.string() + " -C " + src.string() +
                                        " --no-recursion home/ok/g " + entry);
    ASSERT_EQ(tar.status, 0) << tar.out;
    Extracted partial;
    auto x = ExtractTar(lib::testing::ReadFile(file), top.string(), &partial);
    ASSERT_FALSE(x.has_value()) << entry;
    EXPECT_THAT(x.error().Message(), StartsWith("refusing tar entry \"" + entry + "\": "));
    EXPECT_EQ(partial.files, std::vector<std::string>({"home/ok/g"}));
  }
  EXPECT_EQ(lib::testing::ReadFile(home / "ok/g"), "fine");
  EXPECT_FALSE(fs::exists(home / ".kestrova/new"));
  EXPECT_FALSE(fs::exists(home / ".config"));
}

// The tar streams judge what they really open, whoever calls them: the
// folder extracted into, the folder sent whole and each file sent.
TEST(TarCopyTest, JudgedAtUse) {
  TempDir dir;
  const fs::path home = dir.Path() / "home";
  fs::create_directories(home / ".kestrova");
  lib::testing::WriteFile(home / ".kestrova/.key", "sealed");
  fs::create_symlink(home / ".kestrova", dir.Path() / "lnk");
  lib::testing::ScopedEnv env({{"HOME", home.string()}});
  auto built = BuildTarFromPath((dir.Path() / "lnk/.key").string(), 1 << 20);
  ASSERT_FALSE(built.has_value());
  EXPECT_THAT(built.error().Message(), StartsWith("refusing to send: "));
  // A folder holding the state is refused whole, even with no file in it.
  const fs::path other = dir.Path() / "other";
  fs::create_directories(other / ".kestrova/empty");
  {
    lib::testing::ScopedEnv in_other({{"HOME", other.string()}});
    auto whole = BuildTarFromPath(other.string(), 1 << 20);
    ASSERT_FALSE(whole.has_value());
    EXPECT_THAT(whole.error().Message(), StartsWith("refusing to send: "));
  }

  writeTree(dir.Path() / "src", {{"f", "x"}});
  auto tar = BuildTarFromPath((dir.Path() / "src/f").string(), 1 << 20);
  ASSERT_TRUE(tar.has_value()) << tar.error().Message();
  auto x = ExtractTar(tar->archive, (dir.Path() / "lnk").string());
  ASSERT_FALSE(x.has_value());
  EXPECT_THAT(x.error().Message(), StartsWith("refusing destination: "));
  EXPECT_FALSE(fs::exists(home / ".kestrova/f"));
}

TEST(CleanSlashPathTest, Cases) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"", "."},
                                                                          {"/", "/"},
                                                                          {"//a//b/", "/a/b"},
                                                                          {"a/./b/..", "a"},
                                                                          {"../x", "../x"},
                                                                          {"/../x", "/x"},
                                                                          {"a/../..", ".."}}) {
    EXPECT_EQ(CleanSlashPath(in), want) << in;
  }
}

}  // namespace
}  // namespace kestrova::embedded::kubernetes
