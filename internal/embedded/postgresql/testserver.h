// Test-only: a real PostgreSQL server in a throwaway folder, for the tests
// and the benchmark. initdb makes a cluster whose superuser "postgres" signs
// in with a password, the server listens on a Unix socket in the folder
// only (no TCP port), and the destructor stops it and removes the folder.
//
//   ASSIGN_OR_RETURN(auto pg, TestServer::Start());
//   RETURN_IF_ERROR(pg->Psql("CREATE TABLE t (id int)"));
//   std::string url = pg->URL("postgres", TestServer::kPassword, "postgres");
//
// The server programs come from KESTROVA_PG_BINDIR, else the folder of
// pg_ctl on PATH, else Debian's /usr/lib/postgresql/<version>/bin. As root,
// initdb and the server run as the "postgres" account, as they refuse root.
// Not thread-safe: one test thread drives one server.
#ifndef KESTROVA_INTERNAL_EMBEDDED_POSTGRESQL_TESTSERVER_H_
#define KESTROVA_INTERNAL_EMBEDDED_POSTGRESQL_TESTSERVER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::embedded::postgresql {

class TestServer {
 public:
  static constexpr std::string_view kPassword = "pg-test-password";

  static lib::base::Result<std::unique_ptr<TestServer>> Start();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // A libpq URL over the folder's socket.
  std::string URL(std::string_view user, std::string_view password, std::string_view db) const;
  // Runs `sql` with psql as the superuser; its unaligned output.
  lib::base::Result<std::string> Psql(std::string_view sql, std::string_view db = "postgres") const;
  // psql itself, for comparisons.
  const std::string& PsqlPath() const { return psql_; }
  // Lets `user` sign in on the socket without a password (a login whose
  // password only a cloud provider could check), and reloads the server.
  lib::base::Status TrustUser(std::string_view user);
  // Stops the server (immediate shutdown); the folder stays until the end.
  lib::base::Status Stop();

 private:
  TestServer() = default;
  lib::base::Result<std::string> runServerTool(const std::string& tool,
                                               std::vector<std::string> args) const;

  std::string root_, bindir_, psql_;
  bool running_ = false;
};

}  // namespace kestrova::embedded::postgresql

#endif  // KESTROVA_INTERNAL_EMBEDDED_POSTGRESQL_TESTSERVER_H_
