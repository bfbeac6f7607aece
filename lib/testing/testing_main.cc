// Test main: every test binary runs with its own HOME and master-key file, so
// nothing reads or writes the machine's own configuration.
#include <stdlib.h>
#include <sys/random.h>

#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrova-home-XXXXXX").string();
  if (mkdtemp(tmpl.data()) != nullptr) {
    setenv("HOME", tmpl.c_str(), 1);
    // A key of the test's own, so sealing works without touching any real key.
    std::string key_path = tmpl + "/master.key";
    unsigned char key[32];
    if (getrandom(key, sizeof key, 0) == sizeof key) {
      if (FILE* f = fopen(key_path.c_str(), "wb")) {
        fwrite(key, 1, sizeof key, f);
        fclose(f);
        chmod(key_path.c_str(), 0600);
      }
    }
    setenv("KESTROVA_MASTER_KEY_FILE", key_path.c_str(), 1);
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
