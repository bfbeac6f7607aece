/*
 * Finds the server programs, builds a cluster in a fresh folder under /tmp and drives it through
 * child processes. Start fills bindir_, psql_ and root_ in that order, and the other methods build
 * their paths from them. initdb and pg_ctl go through runServerTool, which switches accounts when
 * run as root, while psql runs as the caller. running_ turns true once pg_ctl has reported the
 * server up, and it decides whether Stop has work to do.
 */
#include "internal/embedded/postgresql/testserver.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/core.h>

#include "lib/base/context.h"
#include "lib/proc/lookpath.h"
#include "lib/proc/run.h"

namespace kestrova::embedded::postgresql {
namespace {

namespace base = ::kestrova::lib::base;
namespace proc = ::kestrova::lib::proc;
namespace fs = std::filesystem;
using base::Fail;
using base::Result;

// Applies to each child process on its own. It lies above the 60 seconds pg_ctl is told to wait,
// so pg_ctl can give up and say why first.
constexpr auto kToolTimeout = std::chrono::seconds(120);

Result<std::string> findBindir() {
  if (const char* d = std::getenv("KESTROVA_PG_BINDIR"); d && *d) return std::string(d);
  if (Result<std::string> p = proc::LookPath("pg_ctl")) {
    // Follows symlinks to the folder of the real pg_ctl, since initdb is started from there too.
    return fs::canonical(*p).parent_path().string();
  }
  // With the error code, a missing folder gives an empty loop instead of an exception.
  std::error_code ec;
  std::string best;
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(e.path() / "bin/pg_ctl")) best = std::max(best, (e.path() / "bin").string());
  }
  if (best.empty()) {
    return Fail("no PostgreSQL server programs: install postgresql-15 or set KESTROVA_PG_BINDIR");
  }
  return best;
}

std::vector<std::string> baseEnv() {
  std::vector<std::string> env = {"LANG=C", "LC_ALL=C", "PATH=/usr/bin:/bin"};
  return env;
}

}  // namespace

Result<std::unique_ptr<TestServer>> TestServer::Start() {
  // The constructor is private, so make_unique cannot reach it. An early return from here on
  // destroys s, which removes the folder.
  std::unique_ptr<TestServer> s(new TestServer());
  ASSIGN_OR_RETURN(s->bindir_, findBindir());
  s->psql_ = fs::exists(fs::path(s->bindir_) / "psql") ? (fs::path(s->bindir_) / "psql").string()
                                                       : proc::LookPath("psql").value_or("");
  // A short folder name: a socket's path has room for about 100 bytes.
  char tmpl[] = "/tmp/kpg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail("mkdtemp failed");
  s->root_ = tmpl;
  // mkdtemp opens the folder to its owner only, so the server's account must own it to get in.
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) return Fail("running as root needs a \"postgres\" account for the server");
    if (::chown(s->root_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return Fail("chown failed");
  }
  {
    // The block closes the file, so the password is written out before initdb reads it.
    std::ofstream pw(s->root_ + "/pw");
    pw << kPassword << "\n";
  }
  ::chmod((s->root_ + "/pw").c_str(), 0644);
  ASSIGN_OR_RETURN(
      std::string out,
      s->runServerTool("initdb",
                       {"-D", s->root_ + "/data", "-U", "postgres", "--auth=scram-sha-256",
                        "--pwfile=" + s->root_ + "/pw", "-E", "UTF8", "--locale=C", "--no-sync"}),
      "initdb");
  {
    // Appended, as the last setting of a name wins in this file. The sync settings give up crash
    // recovery for speed, which a throwaway cluster can afford.
    std::ofstream conf(s->root_ + "/data/postgresql.conf", std::ios::app);
    conf << "listen_addresses = ''\nunix_socket_directories = '" << s->root_
         << "'\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
  }
  ASSIGN_OR_RETURN(
      out,
      s->runServerTool("pg_ctl", {"-D", s->root_ + "/data", "-l", s->root_ + "/server.log", "-w",
                                  "-t", "60", "start"}),
      "pg_ctl start");
  s->running_ = true;
  return s;
}

TestServer::~TestServer() {
  (void)Stop();
  // Removal errors are dropped, because a destructor must not throw.
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

Result<std::string> TestServer::runServerTool(const std::string& tool,
                                              std::vector<std::string> args) const {
  proc::Command cmd;
  const std::string path = bindir_ + "/" + tool;
  if (::geteuid() == 0) {
    cmd.path = "/usr/bin/setpriv";
    cmd.args = {"setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups", path};
  } else {
    cmd.path = path;
    cmd.args = {path};
  }
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = baseEnv();
  cmd.dir = root_;
  cmd.subreaper = false;
  base::ScopedContext run(base::WithTimeout(base::Context::Background(), kToolTimeout));
  ASSIGN_OR_RETURN(proc::RunResult r, proc::Run(run.ctx(), cmd));
  if (!r.state.Success()) {
    return Fail(fmt::format("{}: {}\n{}{}", tool, r.state.String(), r.out.data, r.err.data));
  }
  return r.out.data;
}

std::string TestServer::URL(std::string_view user, std::string_view password,
                            std::string_view db) const {
  // libpq takes a host that starts with a slash as a socket folder. The values go in as they are,
  // so a user a@b must be passed as a%40b.
  return fmt::format("postgresql://{}:{}@/{}?host={}", user, password, db, root_);
}

Result<std::string> TestServer::Psql(std::string_view sql, std::string_view db) const {
  proc::Command cmd{.path = psql_,
                    .args = {psql_, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d",
                             URL("postgres", kPassword, db), "-c", std::string(sql)}};
  cmd.env = baseEnv();
  base::ScopedContext run(base::WithTimeout(base::Context::Background(), kToolTimeout));
  ASSIGN_OR_RETURN(proc::RunResult r, proc::Run(run.ctx(), cmd));
  if (!r.state.Success()) return Fail(fmt::format("psql: {}: {}", r.state.String(), r.err.data));
  return r.out.data;
}

base::Status TestServer::TrustUser(std::string_view user) {
  const std::string path = root_ + "/data/pg_hba.conf";
  std::string rest;
  {
    std::ifstream in(path);
    rest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  {
    // The first matching line decides, so the new one goes on top. Truncating keeps the file's
    // owner, so the server can still read it.
    std::ofstream out(path, std::ios::trunc);
    out << "local all \"" << user << "\" trust\n" << rest;
  }
  ASSIGN_OR_RETURN(std::string out, runServerTool("pg_ctl", {"-D", root_ + "/data", "reload"}),
                   "pg_ctl reload");
  // The postmaster reads the file again on its next turn: wait until the
  // user gets in without a password.
  std::string escaped;
  for (char c : user) escaped += c == '@' ? std::string("%40") : std::string(1, c);
  const std::string url = fmt::format("postgresql://{}@/postgres?host={}", escaped, root_);
  // Up to 100 tries with 20 ms between them, about 2 seconds of sleep; -w makes psql fail instead
  // of asking for a password.
  for (int i = 0; i < 100; ++i) {
    proc::Command cmd{.path = psql_,
                      .args = {psql_, "-X", "-q", "-w", "-d", url, "-c", "SELECT 1"}};
    cmd.env = baseEnv();
    base::ScopedContext run(base::WithTimeout(base::Context::Background(), kToolTimeout));
    Result<proc::RunResult> r = proc::Run(run.ctx(), cmd);
    if (r && r->state.Success()) return {};
    ::usleep(20000);
  }
  return Fail("the server did not take the new pg_hba.conf");
}

base::Status TestServer::Stop() {
  if (!running_) return {};
  // Cleared first, so the destructor does not try again after a failed stop.
  running_ = false;
  ASSIGN_OR_RETURN(
      std::string out,
      runServerTool("pg_ctl", {"-D", root_ + "/data", "-m", "immediate", "-w", "stop"}),
      "pg_ctl stop");
  return {};
}

}  // namespace kestrova::embedded::postgresql
