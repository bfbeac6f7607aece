#include "internal/embedded/postgresql/pool.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "lib/base/duration.h"

namespace kestrova::embedded::postgresql {
namespace {

namespace json = ::kestrova::lib::json;
using base::Fail;
using base::Result;
using base::Status;
using Clock = std::chrono::steady_clock;

constexpr auto kPollSlice = std::chrono::milliseconds(50);
// Type ids of pg_type whose text is written as a JSON number or boolean.
constexpr Oid kBoolOid = 16, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kFloat4Oid = 700,
              kFloat8Oid = 701;
constexpr std::string_view kQueryCanceled = "57014";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
std::string connError(PGconn* c) { return trimmed(PQerrorMessage(c)); }

enum class Wake { kReady, kDone, kLate };

// Waits for the socket, the end of `ctx` or `until`, whichever comes first.
Result<Wake> waitSocket(const base::Context& ctx, int fd, bool for_write, Clock::time_point until) {
  for (;;) {
    if (ctx.Done()) return Wake::kDone;
    const auto now = Clock::now();
    if (now >= until) return Wake::kLate;
    const auto slice = std::min<Clock::duration>(kPollSlice, until - now);
    pollfd p{.fd = fd, .events = static_cast<short>(for_write ? POLLOUT : POLLIN), .revents = 0};
    int n = ::poll(&p, 1,
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (n > 0) return Wake::kReady;
    if (n < 0 && errno != EINTR) return Fail(fmt::format("poll: {}", std::strerror(errno)));
  }
}

Result<PGconn*> connect(const base::Context& ctx, const std::string& url, const Login& login) {
  // Later keywords override what the URL says.
  std::vector<const char*> keys = {"dbname", "connect_timeout", "application_name"};
  std::vector<const char*> values = {url.c_str(), "10", "kestrova"};
  if (login.user) {
    keys.push_back("user");
    values.push_back(login.user->c_str());
  }
  if (login.password) {
    keys.push_back("password");
    values.push_back(login.password->c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = PQconnectStartParams(keys.data(), values.data(), 1);
  if (c == nullptr) return Fail("connect: out of memory");
  auto fail = [c](std::string text) {
    PQfinish(c);
    return Fail(std::move(text));
  };
  if (PQstatus(c) == CONNECTION_BAD) return fail("connect: " + connError(c));
  const auto until = Clock::now() + kConnectTimeout;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return fail("connect: " + connError(c));
    Result<Wake> w = waitSocket(ctx, PQsocket(c), st == PGRES_POLLING_WRITING, until);
    if (!w) return fail("connect: " + w.error().Message());
    if (*w == Wake::kDone) return fail("connect: " + ctx.Err()->Message());
    if (*w == Wake::kLate) {
      return fail(
          fmt::format("connect: no answer within {}", base::FormatDuration(kConnectTimeout)));
    }
    st = PQconnectPoll(c);
  }
  // The server's notices (a WARNING at shutdown, say) are not printed.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  return c;
}

json::OrderedValue cell(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return nullptr;
  const char* v = PQgetvalue(r, row, col);
  const int len = PQgetlength(r, row, col);
  switch (PQftype(r, col)) {
    case kBoolOid: return v[0] == 't';
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(v, v + len, n);
      if (ec == std::errc() && end == v + len) return n;
      break;
    }
    case kFloat4Oid:
    case kFloat8Oid: {
      char* end = nullptr;
      double d = std::strtod(v, &end);
      if (end == v + len && std::isfinite(d)) return d;
      break;
    }
  }
  return std::string(v, static_cast<size_t>(len));
}

// The server's error as the tool shows it.
std::string describe(const PGresult* r, const sql::Limits& limits) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* detail = PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL);
  const char* hint = PQresultErrorField(r, PG_DIAG_MESSAGE_HINT);
  if (primary == nullptr) return trimmed(PQresultErrorMessage(r));
  std::string text = fmt::format("{}: {}", severity ? severity : "ERROR", primary);
  if (state) text += fmt::format(" (SQLSTATE {})", state);
  if (detail) text += fmt::format("\nDETAIL: {}", detail);
  if (hint) text += fmt::format("\nHINT: {}", hint);
  if (state && state == kQueryCanceled) {
    text = fmt::format("the statement ran past its time-out of {}: {}",
                       base::FormatDuration(limits.timeout), text);
  }
  return text;
}

// One statement on `c`: sent, then every result read. Rows go to `out`
// (when given) up to the limits; past them a read is canceled on the
// server, a write's rows are only counted so that it still completes.
class Exchange {
 public:
  Exchange(PGconn* c, const sql::Limits& limits, Clock::time_point until)
      : c_(c), limits_(limits), until_(until) {}

  Status Run(const base::Context& ctx, const std::string& statement,
             const std::vector<sql::Param>& params, sql::Rows* out, bool cancel_past_cap) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    if (!PQsendQueryParams(c_, statement.c_str(), static_cast<int>(values.size()), nullptr,
                           values.data(), nullptr, nullptr, 0)) {
      return Fail(connError(c_));
    }
    if (out != nullptr) PQsetSingleRowMode(c_);
    std::optional<std::string> failure;
    bool cut = false, canceled_for_cap = false;
    for (;;) {
      RETURN_IF_ERROR(awaitResult(ctx));
      PGresult* r = PQgetResult(c_);
      if (r == nullptr) break;
      switch (PQresultStatus(r)) {
        case PGRES_SINGLE_TUPLE:
          if (out == nullptr || cut) break;
          if (out->rows.size() >= static_cast<size_t>(limits_.max_rows) ||
              bytes_ >= limits_.max_bytes) {
            cut = true;
            out->truncated = true;
            out->truncation = out->rows.size() >= static_cast<size_t>(limits_.max_rows)
                                  ? fmt::format(
                                        "showing the first {} rows; the statement returned more "
                                        "(raise max_rows, or narrow the query with WHERE or LIMIT)",
                                        out->rows.size())
                                  : fmt::format(
                                        "showing the first {} rows: the result passed {} bytes; "
                                        "select fewer or shorter columns",
                                        out->rows.size(), limits_.max_bytes);
            if (cancel_past_cap && !canceled_) {
              cancel();
              canceled_for_cap = true;
            }
            break;
          }
          addRow(r, out);
          break;
        case PGRES_TUPLES_OK:
          if (out != nullptr) {
            columns(r, out);
            if (!cut && !cancel_past_cap) command(r, out);
          }
          break;
        case PGRES_COMMAND_OK:
          if (out != nullptr) command(r, out);
          break;
        case PGRES_FATAL_ERROR:
        case PGRES_NONFATAL_ERROR: {
          const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
          const bool ours = canceled_for_cap && state && state == kQueryCanceled;
          if (!failure && !ours) failure = describe(r, limits_);
          break;
        }
        case PGRES_EMPTY_QUERY:
          if (!failure) failure = "the statement is empty (blanks or comments only)";
          break;
        case PGRES_COPY_OUT:
        case PGRES_COPY_IN:
        case PGRES_COPY_BOTH:
          // libpq answers every later PQgetResult with the same COPY state
          // until the copy ends, which only its own copy calls do; the
          // connection is given up instead.
          failure =
              "COPY to or from the client (STDIN, STDOUT) is not supported: the statement was "
              "stopped and its connection closed; for a read, SELECT the rows instead";
          unusable_ = true;
          break;
        default:
          // A state these reads do not know may not end (pipeline states,
          // say): stop reading rather than ask again.
          if (!failure) {
            failure = fmt::format("unexpected answer: {}", PQresStatus(PQresultStatus(r)));
          }
          unusable_ = true;
      }
      PQclear(r);
      if (unusable_) break;
    }
    if (interrupted_) return Fail(*interrupted_);
    if (failure) return Fail(*failure);
    return {};
  }

  // Set when the connection was left where no further statement can run
  // on it (a copy under way): it must be closed, not reused.
  bool Unusable() const { return unusable_; }

 private:
  // Waits until a whole result is in. When the context ends or the server
  // stays silent, the statement is canceled and the wait goes on a little.
  Status awaitResult(const base::Context& ctx) {
    while (PQisBusy(c_)) {
      ASSIGN_OR_RETURN(Wake w, waitSocket(canceled_ ? base::Context::Background() : ctx,
                                          PQsocket(c_), false, until_));
      if (w == Wake::kReady) {
        if (!PQconsumeInput(c_)) return Fail(connError(c_));
        continue;
      }
      if (canceled_) return Fail("the server did not answer the cancel request");
      interrupted_ = w == Wake::kDone
                         ? ctx.Err()->Message()
                         : fmt::format("no answer from the server within {}",
                                       base::FormatDuration(limits_.timeout + kAnswerGrace));
      cancel();
    }
    return {};
  }

  void cancel() {
    canceled_ = true;
    until_ = Clock::now() + kAnswerGrace;
    if (PGcancel* pc = PQgetCancel(c_)) {
      char err[256];
      PQcancel(pc, err, sizeof err);
      PQfreeCancel(pc);
    }
  }

  void columns(const PGresult* r, sql::Rows* out) {
    if (!out->columns.empty()) return;
    for (int i = 0; i < PQnfields(r); ++i) out->columns.emplace_back(PQfname(r, i));
  }

  void addRow(const PGresult* r, sql::Rows* out) {
    columns(r, out);
    json::OrderedValue row = json::OrderedValue::array();
    for (int i = 0; i < PQnfields(r); ++i) {
      bytes_ += static_cast<size_t>(PQgetlength(r, 0, i));
      row.push_back(cell(r, 0, i));
    }
    out->rows.push_back(std::move(row));
  }

  static void command(const PGresult* r, sql::Rows* out) {
    out->command = PQcmdStatus(const_cast<PGresult*>(r));
    const char* n = PQcmdTuples(const_cast<PGresult*>(r));
    int64_t affected = 0;
    std::from_chars(n, n + std::strlen(n), affected);
    out->affected = affected;
  }

  PGconn* const c_;
  const sql::Limits limits_;
  bool unusable_ = false;
  Clock::time_point until_;
  size_t bytes_ = 0;
  bool canceled_ = false;
  std::optional<std::string> interrupted_;
};

// The statement inside its transaction. `sent` turns true once anything
// reached the server, so a failure before it may be retried elsewhere.
Result<sql::Rows> runInTransaction(const base::Context& ctx, PGconn* c,
                                   const std::string& statement,
                                   const std::vector<sql::Param>& params, const sql::Limits& limits,
                                   Mode mode, bool* begun, bool* unusable) {
  const auto until = Clock::now() + limits.timeout + kAnswerGrace;
  auto run = [&](const std::string& text, const std::vector<sql::Param>& values, sql::Rows* out,
                 bool cancel_past_cap) {
    Exchange ex(c, limits, until);
    Status s = ex.Run(ctx, text, values, out, cancel_past_cap);
    *unusable = *unusable || ex.Unusable();
    return s;
  };
  RETURN_IF_ERROR(run(mode == Mode::kRead ? "BEGIN READ ONLY" : "BEGIN", {}, nullptr, false));
  *begun = true;
  const int64_t ms = std::max<int64_t>(1, limits.timeout.count());
  RETURN_IF_ERROR(run(fmt::format("SET LOCAL statement_timeout = {}", ms), {}, nullptr, false));
  sql::Rows rows;
  Status s = run(statement, params, &rows, mode == Mode::kRead);
  // Closing the connection ends its transaction on the server.
  if (*unusable) return Fail(s.error());
  if (!s || mode == Mode::kRead) {
    // Ends the transaction whatever the statement did to it; a failure here
    // leaves the connection out of the pool.
    (void)Exchange(c, limits, Clock::now() + kAnswerGrace)
        .Run(base::Context::Background(), "ROLLBACK", {}, nullptr, false);
    if (!s) return Fail(s.error());
    return rows;
  }
  sql::Rows end;
  RETURN_IF_ERROR(run("COMMIT", {}, &end, false), "commit");
  if (end.command == "ROLLBACK") return Fail("commit: the server rolled the transaction back");
  return rows;
}

// Forgets the session's state; on failure the connection is not reused.
Status resetSession(PGconn* c) {
  // An answer that leaves the connection unusable is itself a failure.
  return Exchange(c, {}, Clock::now() + kAnswerGrace)
      .Run(base::Context::Background(), SessionResetSeam().Get()(), {}, nullptr, false);
}

}  // namespace

base::Replaceable<std::function<std::string()>>& SessionResetSeam() {
  static auto* seam = new base::Replaceable<std::function<std::string()>>(
      [] { return std::string(kSessionReset); });
  return *seam;
}

Pool::Pool(std::string url, size_t max) : url_(std::move(url)), max_(std::max<size_t>(1, max)) {}

Pool::~Pool() { Close(); }

void Pool::Close() {
  std::vector<PGconn*> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle.swap(idle_);
    open_ -= idle.size();
  }
  for (PGconn* c : idle) PQfinish(c);
}

size_t Pool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

Result<PGconn*> Pool::acquire(const base::Context& ctx, const LoginFn& login) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!idle_.empty()) {
        PGconn* c = idle_.back();
        idle_.pop_back();
        return c;
      }
      if (open_ < max_) break;
      if (ctx.Done()) return Fail(base::Error::Wrap(*ctx.Err(), "wait for a free connection"));
      freed_.wait_for(lock, kPollSlice);
    }
    ++open_;
  }
  Result<Login> l = login ? login(ctx) : Result<Login>(Login{});
  Result<PGconn*> c = l ? connect(ctx, url_, *l) : Result<PGconn*>(Fail(l.error()));
  if (!c) {
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
    freed_.notify_one();
  }
  return c;
}

void Pool::release(PGconn* c, bool usable) {
  bool healthy = usable && PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE;
  // What a statement left in the session (an advisory lock, a SET, a
  // prepared statement, a temporary table) must not reach the next caller.
  if (healthy) healthy = resetSession(c).has_value();
  if (!healthy) PQfinish(c);
  std::lock_guard<std::mutex> lock(mu_);
  if (healthy) {
    idle_.push_back(c);
  } else {
    --open_;
  }
  freed_.notify_one();
}

Result<sql::Rows> Pool::Run(const base::Context& ctx, const LoginFn& login,
                            const std::string& statement, const std::vector<sql::Param>& params,
                            const sql::Limits& limits, Mode mode) {
  // libpq ends each text at its first NUL: what ran would be shorter than
  // what was asked.
  if (statement.find('\0') != std::string::npos) {
    return Fail("the statement holds a NUL byte, which cannot be sent");
  }
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i] && params[i]->find('\0') != std::string::npos) {
      return Fail(fmt::format("parameter ${} holds a NUL byte, which cannot be sent", i + 1));
    }
  }
  // An idle connection the server has since closed fails before the
  // transaction begins; one more try then gets a fresh one.
  for (int attempt = 0;; ++attempt) {
    ASSIGN_OR_RETURN(PGconn * c, acquire(ctx, login));
    bool begun = false, unusable = false;
    Result<sql::Rows> r =
        runInTransaction(ctx, c, statement, params, limits, mode, &begun, &unusable);
    const bool lost = PQstatus(c) != CONNECTION_OK;
    release(c, !unusable);
    if (r || begun || !lost || attempt > 0) return r;
  }
}

}  // namespace kestrova::embedded::postgresql
