// Connections to one PostgreSQL server through libpq: a bounded pool per
// connection URL, and statements run on a pooled connection inside a
// transaction that is read-only for reads, under a statement time-out and
// the caller's Context.
//
//   Pool pool(url, 4);
//   ASSIGN_OR_RETURN(sql::Rows rows, pool.Run(ctx, login, "SELECT $1", {"x"}, limits, kRead));
//
// A statement is sent with the extended protocol (PQsendQueryParams), so it
// is exactly one command and every value is a parameter. A read runs in
// BEGIN READ ONLY ... ROLLBACK: the server refuses any write in it, a
// data-modifying CTE or a function that writes included.
//
// A connection goes back to the pool only after DISCARD ALL has reset its
// session (locks, settings, prepared statements, temporary tables); one
// that cannot be reset is closed. So is one a statement left copying (COPY
// ... TO STDOUT or FROM STDIN, which Run refuses), and a statement or value
// with a NUL byte is refused before anything is sent.
//
// Threading: any number of threads call Run at once; a call waits for a free
// connection when all `max` are busy. Connections never leave the pool's
// calls, so libpq objects are used by one thread at a time.
#ifndef KESTROVA_INTERNAL_EMBEDDED_POSTGRESQL_POOL_H_
#define KESTROVA_INTERNAL_EMBEDDED_POSTGRESQL_POOL_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/embedded/sql/sql.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/seam.h"

typedef struct pg_conn PGconn;

namespace kestrova::embedded::postgresql {

namespace base = ::kestrova::lib::base;

// How long a new connection may take to be ready.
inline constexpr std::chrono::seconds kConnectTimeout{10};
// How long a statement's answer is awaited past its time-out before the
// call gives up on a server that does not answer.
inline constexpr std::chrono::seconds kAnswerGrace{5};
inline constexpr size_t kPoolSize = 4;

// The user and password a new connection signs in with, when the URL's own
// do not serve (Google sign-in).
struct Login {
  std::optional<std::string> user;
  std::optional<std::string> password;
};
using LoginFn = std::function<base::Result<Login>(const base::Context&)>;

enum class Mode { kRead, kWrite };

// What a connection runs before it goes back to the pool, and the seam that
// gives it (a test makes the reset fail through it).
inline constexpr std::string_view kSessionReset = "DISCARD ALL";
base::Replaceable<std::function<std::string()>>& SessionResetSeam();

class Pool {
 public:
  Pool(std::string url, size_t max);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs one statement. `login` is asked only when a connection is opened;
  // it may be empty.
  base::Result<sql::Rows> Run(const base::Context& ctx, const LoginFn& login,
                              const std::string& statement, const std::vector<sql::Param>& params,
                              const sql::Limits& limits, Mode mode);
  // Closes the idle connections; busy ones close when their call ends.
  void Close();
  size_t IdleCount() const;

 private:
  base::Result<PGconn*> acquire(const base::Context& ctx, const LoginFn& login);
  // Pools `conn` again when `usable` and its session resets; else closes it.
  void release(PGconn* conn, bool usable);

  const std::string url_;
  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<PGconn*> idle_;  // guarded by mu_
  size_t open_ = 0;            // guarded by mu_: idle and busy
};

}  // namespace kestrova::embedded::postgresql

#endif  // KESTROVA_INTERNAL_EMBEDDED_POSTGRESQL_POOL_H_
