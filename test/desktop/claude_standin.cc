// Stands in for Claude Desktop's executable in a fake Claude.app. It takes
// its orders from Contents/Resources/standin-orders in its own bundle (no
// environment the launcher narrows can drop them), one per line:
//
//   record <folder>   write <folder>/<pid>.txt (argv, environment, working
//                     folder, the files under CLAUDE_USER_DATA_DIR, and the
//                     configuration-library entry its _meta.json applies)
//   child             start a child in our group that ignores SIGTERM
//   exit <code>       exit with <code> once recorded; else stay until signalled
//   entry <file>      take this JSON entry in place of the applied one (a
//                     device-installed profile, which no library holds)
//   client <script> <node_modules>
//                     before recording, run the client role (a node child,
//                     see standin_client.mjs) on the entry and record its
//                     one JSON line as "client <json>"
//   run <command>     before recording, run `sh -c <command>` as our child and
//                     record "ran <exit code>" and "ran-out <its output>"
//
// The record is written to a temporary name and renamed, so a reader never
// sees half of one.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test/desktop/standin_text.h"

extern char** environ;

using kestrova::test::desktop::OneLine;
using kestrova::test::desktop::ReadAll;

namespace {

void listFiles(const std::filesystem::path& root, std::vector<std::string>& out) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec))
      out.push_back(std::filesystem::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
}

// As Claude Desktop does at start: configLibrary/_meta.json names the
// applied entry, which must be listed there and lie beside it. Records
// "applied <entry, compact>" or "applied-error <why>"; nothing without an
// index. Returns the entry, or null.
nlohmann::json recordAppliedEntry(const std::filesystem::path& data, std::ostream& rec) {
  const std::filesystem::path lib = data / "configLibrary";
  std::error_code ec;
  if (!std::filesystem::exists(lib / "_meta.json", ec)) return nullptr;
  auto meta = nlohmann::json::parse(ReadAll(lib / "_meta.json"), nullptr, false);
  if (!meta.is_object() || !meta["appliedId"].is_string() || !meta["entries"].is_array()) {
    rec << "applied-error bad index\n";
    return nullptr;
  }
  const std::string id = meta["appliedId"].get<std::string>();
  int listed = 0;
  for (const auto& e : meta["entries"]) {
    if (e.is_object() && e.value("id", "") == id) {
      ++listed;
      rec << "applied-name " << OneLine(e.value("name", "")) << "\n";
    }
  }
  if (listed != 1 || id.find('/') != std::string::npos) {
    rec << "applied-error entry listed " << listed << " times\n";
    return nullptr;
  }
  auto entry = nlohmann::json::parse(ReadAll(lib / (id + ".json")), nullptr, false);
  if (!entry.is_object()) {
    rec << "applied-error entry is not an object\n";
    return nullptr;
  }
  rec << "applied " << entry.dump() << "\n";
  return entry;
}

// Runs `argv` as our child and returns what it printed (at most 1 MiB)
// and its wait status.
std::string runChild(const std::vector<std::string>& argv, int& status) {
  status = -1;
  int fds[2];
  if (pipe(fds) != 0) return "";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return "";
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[65536];
  for (ssize_t got; out.size() < (1u << 20) && (got = read(fds[0], buf, sizeof buf)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// The first line the client role prints, or why there is none.
std::string runClient(const std::string& script, const std::string& node_modules,
                      const nlohmann::json& entry) {
  int status = 0;
  std::string out = runChild({"node", script, node_modules, entry.dump()}, status);
  out = out.substr(0, out.find('\n'));
  if (out.empty())
    return "{\"error\":\"the client printed nothing, status " + std::to_string(status) + "\"}";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 90;
  exe[n] = '\0';
  // .../Contents/MacOS/Claude -> .../Contents/Resources/standin-orders
  const std::filesystem::path contents = std::filesystem::path(exe).parent_path().parent_path();
  std::ifstream orders(contents / "Resources" / "standin-orders");
  std::string record_dir;
  bool child = false;
  int exit_code = -1;
  std::string entry_file, client_script, client_modules, command;
  for (std::string line; std::getline(orders, line);) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "record") std::getline(words >> std::ws, record_dir);
    if (word == "child") child = true;
    if (word == "exit") words >> exit_code;
    if (word == "entry") std::getline(words >> std::ws, entry_file);
    if (word == "client") words >> client_script >> client_modules;
    if (word == "run") std::getline(words >> std::ws, command);
  }
  pid_t child_pid = 0;
  if (child) {
    // Ignored before the fork, so the child ignores SIGTERM from its first
    // instruction: a group signal sent right after the record is written
    // must not find it still taking the default.
    signal(SIGTERM, SIG_IGN);
    child_pid = fork();
    if (child_pid == 0) {
      for (;;) pause();
    }
    signal(SIGTERM, SIG_DFL);
  }
  if (!record_dir.empty()) {
    std::ostringstream rec;
    rec << "pid " << getpid() << "\npgid " << getpgrp() << "\nsid " << getsid(0) << "\n";
    if (child_pid > 0) rec << "child " << child_pid << "\n";
    for (int i = 0; i < argc; ++i) rec << "arg " << OneLine(argv[i]) << "\n";
    for (char** e = environ; *e; ++e) rec << "env " << OneLine(*e) << "\n";
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) rec << "cwd " << OneLine(cwd) << "\n";
    nlohmann::json entry;
    if (const char* data = getenv("CLAUDE_USER_DATA_DIR")) {
      std::vector<std::string> files;
      listFiles(data, files);
      for (const std::string& f : files) rec << "file " << OneLine(f) << "\n";
      entry = recordAppliedEntry(data, rec);
    }
    if (!entry_file.empty()) entry = nlohmann::json::parse(ReadAll(entry_file), nullptr, false);
    if (!client_script.empty()) {
      // One line already: runClient keeps only the first.
      rec << "client " << runClient(client_script, client_modules, entry) << "\n";
    }
    if (!command.empty()) {
      int status = 0;
      std::string out = runChild({"/bin/sh", "-c", command}, status);
      rec << "ran " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << "\n";
      rec << "ran-out " << OneLine(out) << "\n";
    }
    const std::string name = record_dir + "/" + std::to_string(getpid()) + ".txt";
    {
      std::ofstream out(name + ".tmp");
      out << rec.str();
    }
    rename((name + ".tmp").c_str(), name.c_str());
  }
  if (exit_code >= 0) return exit_code;
  for (;;) pause();
}
