// The Servers tab's rows. The companion does not judge whether a server
// will run here: it runs `kestrova list --json`, so the window says what
// the terminal says, and turns each listed server into a row with a level,
// a status word, a detail line and a hint. Rows that need attention come
// first and are counted.
//
//   ASSIGN_OR_RETURN(gui::ServersView view, gui::ListServers(*state));
//   WriteJSON(w, 200, view.ToJSON());   // {"Servers":[...],"Attention":2}
//
// Nothing is kept: every call of ListServers runs the listing afresh, on the
// caller's thread. The local server lists through one ServerLister, so
// concurrent requests share one child and never fill its request handlers.
#ifndef KESTROVA_INTERNAL_GUI_SERVER_LIST_H_
#define KESTROVA_INTERNAL_GUI_SERVER_LIST_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/gui/state.h"
#include "internal/serverstatus/serverstatus.h"
#include "lib/base/result.h"

namespace kestrova::gui {

// A listing that runs longer is killed.
inline constexpr std::chrono::seconds kListServersTimeout{30};

struct ServerRow {
  std::string Slug;
  std::string Name;
  std::string Kind;
  std::string KindLabel;
  int64_t Tools = 0;
  bool ToolsKnown = false;  // false while a remote server's tools are unknown
  std::string Level;        // "ok", "warn" or "error"
  std::string Status;
  std::string Detail;
  std::string Hint;
};

struct ServersView {
  std::vector<ServerRow> Servers;  // in display order
  int Attention = 0;               // rows whose Level is not "ok"
  nlohmann::ordered_json ToJSON() const;
};

// Runs `list --json` with the child environment given ("NAME=value"
// entries) and returns its standard output. Replaceable for tests; the
// default is RunListJSONWithin(env, kListServersTimeout).
extern std::function<lib::base::Result<std::string>(const std::vector<std::string>& env)>
    RunListJSON;
// The listing with a time limit after which the child is killed. A failure
// is a ManagedCLIError carrying the child's standard error.
lib::base::Result<std::string> RunListJSONWithin(const std::vector<std::string>& env,
                                                 std::chrono::nanoseconds limit);

// The product and environment the state shows, listed whatever KESTROVA_*
// the companion was started with. Without a sync cache: no rows, and no
// child is started.
lib::base::Result<ServersView> ListServers(State& state);

// What ServerLister::List fails with when kMaxListingWaiters requests
// already wait for a listing.
extern const lib::base::Error ErrListingBusy;
// Requests that may wait for listings at once; the local server's handler
// pool is larger, so the other routes always find a free handler.
inline constexpr size_t kMaxListingWaiters = 8;

// ListServers for many callers at once: a call while a listing of the same
// product and environment runs waits for that listing and gets its result,
// and one more than `max_waiters` waiting callers fails at once with
// ErrListingBusy. Threading: List may be called from any thread; it blocks
// for at most the listing's own time limit.
class ServerLister {
 public:
  explicit ServerLister(size_t max_waiters = kMaxListingWaiters) : max_waiters_(max_waiters) {}
  lib::base::Result<ServersView> List(State& state);
  // Callers inside List now, the one running the listing included.
  size_t WaitingForTesting();

 private:
  struct Run {
    bool done = false;
    lib::base::Result<ServersView> result = ServersView{};
  };
  const size_t max_waiters_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t waiting_ = 0;                                                           // guarded by mu_
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Run>> running_;  // guarded by mu_
};

// `list --json` output: one object whose "servers" member is read.
lib::base::Result<std::vector<serverstatus::Server>> DecodeServerList(std::string_view output);

ServersView BuildServersView(const std::vector<serverstatus::Server>& servers);
ServerRow DescribeServerRow(const serverstatus::Server& server);
// Level, Status, Detail and Hint of a managed local MCP row.
void DescribeLocalRow(ServerRow& row, const serverstatus::Local& local);

}  // namespace kestrova::gui

#endif  // KESTROVA_INTERNAL_GUI_SERVER_LIST_H_
