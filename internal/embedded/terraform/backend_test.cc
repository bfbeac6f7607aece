// The backend readers: what a configuration declares, however the rest of
// the file is written, and what a tool would touch.
#include "internal/embedded/terraform/backend.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/testing/testing.h"

namespace kestrova::embedded::terraform::internal {
namespace {

using ::testing::HasSubstr;

// Each backend as "type:key=text|text;key=?" (? for a value that is no
// quoted text), keys in order.
std::vector<std::string> Show(const std::vector<Backend>& bs) {
  std::vector<std::string> out;
  for (const Backend& b : bs) {
    std::string s = b.type + ":";
    for (const auto& [k, a] : b.attrs) {
      s += k + "=";
      // A value marked as not literal shows as "?" whatever its texts hold, so a case has to state
      // that the reader gave up on the value.
      if (!a.literal) {
        s += "?";
      } else {
        // The separator goes before every text but the first, so a list of "a" and "b" shows as
        // "a|b" and a single text has no bar.
        for (size_t i = 0; i < a.texts.size(); ++i) s += (i ? "|" : "") + a.texts[i];
      }
      s += ";";
    }
    out.push_back(s);
  }
  return out;
}

TEST(ReadBackendsHcl, FindsTheBlockWhateverSurroundsIt) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
  } cases[] = {
      {"plain",
       "terraform {\n  backend \"local\" {\n    path = \"a.tfstate\"\n  }\n}\n",
       {"local:path=a.tfstate;"}},
      {"one line", "terraform {\n  backend \"local\" { path = \"a\" }\n}", {"local:path=a;"}},
      {"escapes",
       "terraform {\n  backend \"local\" {\n    path = \"a\\\"b\\\\c\\u00e9$${x}%%{y}\"\n  }\n}\n",
       {"local:path=a\"b\\c\xc3\xa9${x}%{y};"}},
      {"interpolation is no text",
       "terraform {\n backend \"local\" {\n  path = \"${path.module}/x\"\n  workspace_dir = "
       "local.w\n }\n}\n",
       {"local:path=?;workspace_dir=?;"}},
      {"lists and nested blocks",
       "terraform {\n backend \"s3\" {\n  shared_config_files = [\n   \"a\",\n   \"b\",\n  ]\n"
       "  assume_role_with_web_identity {\n   web_identity_token_file = \"t\"\n  }\n }\n}\n",
       {"s3:shared_config_files=a|b;web_identity_token_file=t;"}},
      {"cloud",
       "terraform {\n cloud {\n  organization = \"o\"\n  workspaces { name = \"w\" }\n }\n}\n",
       {"cloud:name=w;organization=o;"}},
      {"look-alikes in strings, heredocs and comments",
       "locals {\n  a = \"terraform { backend \\\"local\\\" { path = \\\"x\\\" } }\"\n"
       "  b = <<-EOT\n    terraform {\n      backend \"local\" { path = \"${\"}\"}\" }\n    EOT\n"
       "  c = \"${ { k = \"}\" } }\"\n}\n"
       "# terraform { backend \"local\" {} }\n// terraform {}\n"
       "/* terraform {\n backend \"local\" {} } */\n"
       "variable \"v\" { default = { terraform = { backend = 1 } } }\n"
       "terraform { backend \"local\" { path = \"real\" } }\n",
       {"local:path=real;"}},
      {"terraform blocks only at the top",
       "module \"m\" {\n  terraform {\n    backend \"local\" { path = \"no\" }\n  }\n}\n",
       {}},
      {"a backend outside terraform is none", "backend \"local\" { path = \"no\" }\n", {}},
      {"two blocks in order",
       "terraform {\n required_version = \">= 1.0\"\n required_providers {\n  x = { source = "
       "\"a/b\" }\n }\n backend \"local\" {}\n}\nterraform { backend \"gcs\" { credentials = "
       "\"k.json\" } }\n",
       {"local:", "gcs:credentials=k.json;"}},
      {"a comment after the value",
       "terraform {\n backend \"local\" {\n  path = \"a\" # x\n }\n}",
       {"local:path=a;"}},
      {"an expression over lines",
       "terraform {\n backend \"local\" {\n  path = (\n   \"a\"\n  )\n }\n}",
       {"local:path=?;"}},
  };
  for (const Case& c : cases) {
    auto got = ReadBackendsHcl(c.text, "main.tf");
    // ASSERT rather than EXPECT: the next line dereferences the result, which must not happen when
    // it holds an error.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Show(*got), c.want) << c.name;
  }
}

// What terraform refuses to read is refused, so no block goes unseen.
TEST(ReadBackendsHcl, RefusesWhatCannotBeRead) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"terraform {\n backend \"local\" {\n", "main.tf:3: unclosed block"},
      {"a = \"abc\nterraform {}\n", "main.tf:1: unterminated string"},
      {"a = <<EOT\nterraform { backend \"local\" {} }\n", "main.tf:1: unterminated heredoc"},
      {"/* terraform {", "main.tf:1: unterminated comment"},
      {"a = \"${x\n", "unterminated template interpolation"},
      {"}\n", "main.tf:1: unexpected \"}\""},
      {"terraform { backend local {} }", "a backend's type must be a quoted name"},
      {"a = \"\\q\"", "invalid escape sequence"},
      {"a = x)\n", "unbalanced bracket"},
      {std::string(200, '{'), "expected an attribute or a block"},
      {[] {
         // None of these blocks is closed either, so the expected text also pins that the depth
         // limit is hit before the end of the input is.
         std::string s;
         for (int i = 0; i < 200; ++i) s += "a {\n";
         return s;
       }(),
       "blocks nest too deep"},
      {"a = \"" +
           [] {
             // Each round opens an interpolation and a new string inside it, so the templates nest
             // 200 deep without one closing.
             std::string s;
             for (int i = 0; i < 200; ++i) s += "${\"";
             return s;
           }(),
       "templates nest too deep"},
  };
  for (const Case& c : cases) {
    auto got = ReadBackendsHcl(c.text, "main.tf");
    // Only the first 60 characters label a failure, since the nested inputs run to hundreds of
    // characters.
    ASSERT_FALSE(got.has_value()) << c.text.substr(0, 60);
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error)) << c.text.substr(0, 60);
  }
}

// The JSON syntax allows an object or a list of objects both under "terraform" and under
// "backend", and the second case uses both forms at once. A string holding "${x}" is a template
// here too and shows as "?". The "//" key is a comment, and a "terraform" key below "resource"
// declares nothing.
TEST(ReadBackendsJson, ObjectsAndLists) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"terraform": {"backend": {"local": {"path": "a", "workspace_dir": "w"}}}})",
       {"local:path=a;workspace_dir=w;"}},
      {R"({"terraform": [{"backend": [{"local": {"path": "${x}"}}]}, {"cloud": {"organization": "o"}}]})",
       {"local:path=?;", "cloud:organization=o;"}},
      {R"({"//": "c", "terraform": {"backend": {"s3": {"shared_config_files": ["a", "b"], "assume_role": {"role_arn": "r"}}}}})",
       {"s3:role_arn=r;shared_config_files=a|b;"}},
      {R"({"resource": {"terraform": {"backend": {"local": {}}}}})", {}},
  };
  for (const Case& c : cases) {
    auto got = ReadBackendsJson(c.text, "main.tf.json");
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(Show(*got), c.want) << c.text;
  }
  // The top level has to be an object, and a text cut off after a key is an error rather than an
  // empty answer.
  EXPECT_FALSE(ReadBackendsJson("[1]", "x.tf.json").has_value());
  EXPECT_FALSE(ReadBackendsJson("{\"terraform\": ", "x.tf.json").has_value());
}

// Gives each test its own temporary folder, and an environment in which neither terraform variable
// is set, so the settings of whoever runs the tests can't change the data folder or workspace they
// expect.
class ReadBackendsTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) {
    lib::testing::WriteFile(dir_.Path() / name, text);
  }
  std::string Dir() const { return dir_.Path().string(); }
  lib::testing::ScopedEnv env_{{{"TF_DATA_DIR", std::nullopt}, {"TF_WORKSPACE", std::nullopt}}};
  lib::testing::TempDir dir_;
};

// Files terraform leaves out are left out; override files come last, so
// the last block is the one terraform uses.
TEST_F(ReadBackendsTest, FilesInTerraformsOrder) {
  // The files are written out of order on purpose: by name alone "a_override.tf" would come before
  // "b.tf", so finding it last shows that override files are sorted after the ordinary ones.
  Write("b.tf", "terraform { backend \"local\" { path = \"b\" } }");
  Write("a_override.tf", "terraform { backend \"local\" { path = \"override\" } }");
  Write("c.tf.json", R"({"terraform": {"backend": {"local": {"path": "c"}}}})");
  // From here on come names that must be skipped: a leading dot, a trailing "~", a name between
  // "#" signs and a foreign extension. Each path names its own file's kind, so a wrongly read file
  // can be told from the failure.
  Write(".hidden.tf", "terraform { backend \"local\" { path = \"hidden\" } }");
  Write("editor.tf~", "terraform { backend \"local\" { path = \"backup\" } }");
  Write("#x.tf#", "terraform { backend \"local\" { path = \"autosave\" } }");
  Write("notes.txt", "terraform { backend \"local\" { path = \"txt\" } }");
  auto b = ReadBackends(Dir());
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(Show(b->declared),
            std::vector<std::string>({"local:path=b;", "local:path=c;", "local:path=override;"}));
  // The origin is the file's name within the folder, not its full path, and it ends up in the
  // messages shown to users.
  EXPECT_EQ(b->declared.back().where, "a_override.tf");
  // With no variable and no environment file the workspace is "default", and without a data folder
  // there is no record.
  EXPECT_EQ(b->workspace, "default");
  EXPECT_FALSE(b->recorded.has_value());
  // One unreadable file fails the whole read, even though the other files still declare backends;
  // the error names the file and line.
  Write("broken.tf", "terraform {");
  auto broken = ReadBackends(Dir());
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), HasSubstr("broken.tf:1: unclosed block"));
}

TEST_F(ReadBackendsTest, RecordAndWorkspace) {
  std::filesystem::create_directories(dir_.Path() / ".terraform");
  // A null in the record means the setting was not given, so "workspace_dir" is missing from the
  // attributes expected below instead of showing as "?".
  Write(".terraform/terraform.tfstate",
        R"({"version":3,"backend":{"type":"local","config":{"path":"rec.tfstate",)"
        R"("workspace_dir":null},"hash":1}})");
  // This file holds the name of the selected workspace, which is read when TF_WORKSPACE is not
  // set.
  Write(".terraform/environment", "staging");
  auto b = ReadBackends(Dir());
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  ASSERT_TRUE(b->recorded.has_value());
  EXPECT_EQ(Show({*b->recorded}), std::vector<std::string>({"local:path=rec.tfstate;"}));
  EXPECT_EQ(b->workspace, "staging");

  auto files = TouchedFiles(*b, {.change = true});
  ASSERT_TRUE(files.has_value()) << files.error().Message();
  std::vector<std::string> paths;
  for (const Touched& t : *files) paths.push_back(t.path);
  // The names derive from the recorded path "rec.tfstate": a ".backup" beside it and a lock file
  // with a leading dot and ".lock.info". The workspace "staging" has its state in the default
  // workspaces folder, as the record gives no other. A superset is enough, so further paths may be
  // reported.
  EXPECT_THAT(paths, ::testing::IsSupersetOf({"rec.tfstate", "rec.tfstate.backup",
                                              ".rec.tfstate.lock.info", "terraform.tfstate.d",
                                              "terraform.tfstate.d/staging/terraform.tfstate",
                                              ".terraform"}));

  // A variable moves the data folder and the workspace, as for terraform.
  lib::testing::ScopedEnv moved({{"TF_DATA_DIR", "elsewhere"}, {"TF_WORKSPACE", "prod"}});
  auto m = ReadBackends(Dir());
  ASSERT_TRUE(m.has_value());
  // The record still lies in ".terraform", but the data folder is now "elsewhere", which holds
  // none. The variable likewise wins over the "staging" in the environment file.
  EXPECT_FALSE(m->recorded.has_value());
  EXPECT_EQ(m->workspace, "prod");
  EXPECT_EQ(m->data_dir, "elsewhere");

  Write(".terraform/terraform.tfstate", "{not json");
  // Unsets only TF_DATA_DIR, so that ".terraform" is read again and its broken record is met. A
  // record that can't be parsed is an error, not the same as having none.
  lib::testing::ScopedEnv back({{"TF_DATA_DIR", std::nullopt}});
  auto bad = ReadBackends(Dir());
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), HasSubstr("read backend record"));
}

TEST_F(ReadBackendsTest, BoundedInBytes) {
  // One byte past the limit. Newlines alone are valid configuration, so nothing but the size can
  // make this read fail.
  Write("big.tf", std::string(kMaxConfigBytes + 1, '\n'));
  auto b = ReadBackends(Dir());
  ASSERT_FALSE(b.has_value());
  EXPECT_THAT(b.error().Message(), HasSubstr("passes 64 MiB"));
}

// Only files are judged: another backend's words are not taken as paths,
// and what it reads is judged as a read.
TEST(TouchedFiles, ByBackendType) {
  Backends consul{.declared = {{.type = "consul",
                                .where = "main.tf",
                                .attrs = {{"path", {.texts = {"kv/state"}}},
                                          {"key_file", {.texts = {"k.pem"}}}}}},
                  .data_dir = ".terraform",
                  .workspace = "default"};
  auto c = TouchedFiles(consul, {.change = true});
  ASSERT_TRUE(c.has_value());
  // For consul "path" is a key in its store, so it must not turn up among the files.
  for (const Touched& t : *c) EXPECT_NE(t.path, "kv/state");
  // The call as a whole changes things, yet the key file is reported as a read, since change is
  // set per file.
  EXPECT_TRUE(std::any_of(c->begin(), c->end(), [](const Touched& t) {
    return t.path == "k.pem" && !t.change &&
           t.shown == "backend \"consul\" in main.tf key_file \"k.pem\"";
  }));

  Backends computed{
      .declared = {{.type = "local", .where = "main.tf", .attrs = {{"path", {.literal = false}}}}},
      .data_dir = ".terraform",
      .workspace = "default"};
  auto bad = TouchedFiles(computed, {});
  // A computed path can't be known before terraform runs, so the call is refused instead of being
  // judged by the default path. This holds even for a default Use, which asks for no change.
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(),
              HasSubstr("backend \"local\" in main.tf: path is not one quoted text"));

  // A workspace a tool creates is judged with its state.
  Backends none{.data_dir = ".terraform", .workspace = "default"};
  auto ws = TouchedFiles(none, {.change = true, .workspace = ".kestrova"});
  ASSERT_TRUE(ws.has_value());
  // The selected workspace is "default", but the one named in the Use has its state file reported
  // as well, before that file exists.
  EXPECT_TRUE(std::any_of(ws->begin(), ws->end(), [](const Touched& t) {
    return t.path == "terraform.tfstate.d/.kestrova/terraform.tfstate" && t.change;
  }));
}

}  // namespace
}  // namespace kestrova::embedded::terraform::internal
