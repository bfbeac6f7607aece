// Stands in for two applications, chosen by the name it runs under: "Code"
// (VS Code, in a fake "Visual Studio Code.app") and "Kilo" (Kilo Desktop,
// in a fake Kilo.app). It takes its orders from
// Contents/Resources/standin-orders in its own bundle, one per line:
//
//   record <folder>       write <folder>/<pid>.txt: argv, environment,
//                         working folder and, for VS Code, the profile's
//                         User/settings.json ("settings <text>")
//   helper                VS Code: start a helper that carries our
//                         "--user-data-dir=" argument, in a session of its
//                         own, and record "helper <pid>"
//   run <prog>|<arg>|...  run <prog> with the arguments (split at "|")
//                         and our environment; "$KILO_CODE_CLI_PATH" names
//                         the sidecar, which Kilo Desktop starts with
//                         KILO_SERVER_PASSWORD and KILO_DEBUG added. Output
//                         goes to <folder>/run-<pid>.out, then "status <n>"
//                         to <folder>/run-<pid>.status
//   exit <code>           exit with <code> once done; else stay until
//                         SIGTERM, which quits cleanly (exit status 0), as
//                         the user's Cmd-Q would
//
// Records are written to a temporary name and renamed, so a reader never
// sees half of one.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test/desktop/standin_text.h"

extern char** environ;

using kestrova::test::desktop::OneLine;
using kestrova::test::desktop::ReadAll;

namespace {

void writeRenamed(const std::string& name, const std::string& text) {
  {
    std::ofstream out(name + ".tmp");
    out << text;
  }
  rename((name + ".tmp").c_str(), name.c_str());
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Runs argv with our environment plus `extra`, output to `out`; gives the
// wait status's text.
std::string runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                       const std::string& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (const std::string& e : extra) putenv(const_cast<char*>(e.c_str()));
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return "failed";
  if (WIFEXITED(status)) return std::to_string(WEXITSTATUS(status));
  return "signal " + std::to_string(WTERMSIG(status));
}

void quit(int) { _exit(0); }

}  // namespace

int main(int argc, char** argv) {
  signal(SIGTERM, quit);
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 90;
  exe[n] = '\0';
  const std::filesystem::path self(exe);
  const bool vscode = self.filename() == "Code";
  const std::filesystem::path contents = self.parent_path().parent_path();
  std::ifstream orders(contents / "Resources" / "standin-orders");
  std::string record_dir, run_line;
  bool helper = false;
  int exit_code = -1;
  for (std::string line; std::getline(orders, line);) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "record") std::getline(words >> std::ws, record_dir);
    if (word == "helper") helper = true;
    if (word == "run") std::getline(words >> std::ws, run_line);
    if (word == "exit") words >> exit_code;
  }
  std::string user_data_arg;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).starts_with("--user-data-dir=")) user_data_arg = argv[i];
  }
  pid_t helper_pid = 0;
  if (vscode && helper && !user_data_arg.empty()) {
    helper_pid = fork();
    if (helper_pid == 0) {
      setsid();
      execl("/bin/sh", "sh", "-c", "while :; do sleep 1; done", "Code Helper",
            user_data_arg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  const std::string me = std::to_string(getpid());
  if (!record_dir.empty()) {
    std::ostringstream rec;
    rec << "pid " << getpid() << "\npgid " << getpgrp() << "\n";
    if (helper_pid > 0) rec << "helper " << helper_pid << "\n";
    for (int i = 0; i < argc; ++i) rec << "arg " << OneLine(argv[i]) << "\n";
    for (char** e = environ; *e; ++e) rec << "env " << OneLine(*e) << "\n";
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) rec << "cwd " << OneLine(cwd) << "\n";
    if (vscode && !user_data_arg.empty()) {
      const std::filesystem::path settings =
          std::filesystem::path(user_data_arg.substr(16)) / "User" / "settings.json";
      std::error_code ec;
      if (std::filesystem::exists(settings, ec))
        rec << "settings " << OneLine(ReadAll(settings)) << "\n";
    }
    writeRenamed(record_dir + "/" + me + ".txt", rec.str());
  }
  if (!run_line.empty() && !record_dir.empty()) {
    std::vector<std::string> run_argv = split(run_line, '|');
    std::vector<std::string> extra;
    if (run_argv[0] == "$KILO_CODE_CLI_PATH") {
      const char* cli = getenv("KILO_CODE_CLI_PATH");
      run_argv[0] = cli ? cli : "";
      extra = {"KILO_SERVER_PASSWORD=standin-password", "KILO_DEBUG=1"};
    }
    const std::string status = runProgram(run_argv, extra, record_dir + "/run-" + me + ".out");
    writeRenamed(record_dir + "/run-" + me + ".status", "status " + status + "\n");
  }
  if (exit_code >= 0) return exit_code;
  for (;;) pause();
}
