// Test main: every test binary runs with its own HOME and master-key file, so
// nothing reads or writes the machine's own configuration.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrova-home-XXXXXX").string();
  if (mkdtemp(tmpl.data()) != nullptr) {
    setenv("HOME", tmpl.c_str(), 1);
    setenv("KESTROVA_MASTER_KEY_FILE", (tmpl + "/master.key").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmpl + "/.config").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", (tmpl + "/.gitconfig").c_str(), 1);
  }
  ::testing::InitGoogleMock(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
