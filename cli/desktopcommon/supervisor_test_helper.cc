// A supervisor command for the supervisor's tests: started by
// StartDesktopSessionSupervisor with "--mode <what>" and "--record <file>"
// after the fixed arguments, it records what it was given (arguments, open
// descriptors, session, environment) and then behaves as the mode says.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/desktopcommon/supervisor.h"

extern char** environ;

namespace {

using kestrova::cli::desktopcommon::DesktopSessionNotifier;
using kestrova::cli::desktopcommon::DesktopSessionReady;
using kestrova::lib::base::Context;
using kestrova::lib::base::Fail;
using kestrova::lib::base::Ok;
using kestrova::lib::base::Status;

std::string link(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, n) : "";
}

void record(const std::string& file, int argc, char** argv) {
  // The descriptors first, before the record itself is open.
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
      fds += "fd " + std::string(e->d_name) + " " +
             link(std::string("/proc/self/fd/") + e->d_name) + "\n";
    }
    closedir(d);
  }
  std::ofstream out(file + ".tmp");
  for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << "\n";
  out << fds;
  out << "leader " << (getsid(0) == getpid() ? "yes" : "no") << "\n";
  // The two variables with their places, counted from the end.
  int count = 0;
  while (environ[count]) ++count;
  for (int i = 0; i < count; ++i) {
    std::string s = environ[i];
    if (s.starts_with("KESTROVA_ENVIRONMENT=") || s.starts_with("KESTROVA_PRODUCT="))
      out << "env " << count - i << " " << s << "\n";
  }
  out.close();
  rename((file + ".tmp").c_str(), file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::cli::desktopcommon::DesktopSupervisorOptions options;
  std::string mode, record_to;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--ready-fd") options.ready_fd = atoi(value.c_str());
    if (flag == "--log-dir") options.log_dir = value;
    if (flag == "--mode") mode = value;
    if (flag == "--record") record_to = value;
  }
  if (!record_to.empty()) record(record_to, argc, argv);
  if (mode == "silent") return 0;
  if (mode == "flood") {
    // More than any readiness line, without an end.
    const std::string chunk(1 << 16, 'x');
    for (int i = 0; i < 64; ++i)
      if (write(options.ready_fd, chunk.data(), chunk.size()) < 0) return 1;
    return 0;
  }
  if (mode == "slow") {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return 0;
  }
  Status st = kestrova::cli::desktopcommon::RunDesktopSupervisorBody(
      Context::Background(), options,
      [&](const Context& ctx, DesktopSessionNotifier& ready) -> Status {
        printf("supervising\n");
        fflush(stdout);
        if (mode == "error") return Fail("profile write failed");
        DesktopSessionReady r{.error = "not sent"};
        if (mode == "summary") r.summary = {"first\tline", "caf\xc3\xa9 ok", "\x01", "last"};
        if (mode == "notice") r.notice = "  two\nlines  ";
        ready.Notify(Ok(), &r);
        ready.Notify(Fail("a second report"));
        if (mode == "wait") {
          // Until SIGTERM cancels the body's context.
          while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          std::ofstream(record_to + ".cancelled") << "cancelled\n";
        }
        return Ok();
      });
  if (!st) {
    fprintf(stderr, "Error: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
