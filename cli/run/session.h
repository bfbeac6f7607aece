// The session record of a governed run: choosing it before the launch,
// deciding after it whether a launch that never started the agent leaves a
// ghost to delete, and what the session maintenance commands share
// (recovering folders the store lost, picking empty ghosts, retention
// durations).
#ifndef KESTROVA_CLI_RUN_SESSION_H_
#define KESTROVA_CLI_RUN_SESSION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/sessions/sessions.h"
#include "lib/base/result.h"

namespace kestrova::cli::run {

using Session = ::kestrova::sessions::Session;
using DidWorkFunc = std::function<bool(const std::string& id)>;

inline constexpr std::chrono::seconds kCoalesceWindow{120};

struct ResolvedSession {
  Session record;
  bool resumed = false;
};
// Picks the run's record under the store's lock and saves the store.
lib::base::Result<ResolvedSession> resolveSession(const std::string& workspace,
                                                  const std::string& agent,
                                                  const std::string& version,
                                                  const std::string& resume, bool cont, bool fresh);
Session newSession(const std::string& workspace, const std::string& agent,
                   const std::string& version);
// <session folder>/<sub>, created 0700.
lib::base::Result<std::string> ensureSessionDir(const std::string& id, const std::string& sub);
bool sessionDidWork(const std::string& id);
bool sessionDirExists(const std::string& id);
bool agentLaunched(const std::optional<lib::base::Error>& err);
bool shouldDiscardGhost(const std::optional<lib::base::Error>& err, bool resumed, bool did_work,
                        bool dir_exists);
std::string agentFromSessionDir(const std::string& dir);
// Records for the session folders below `root` that hold a transcript.
lib::base::Result<std::vector<Session>> discoverSessionsOnDisk(const std::string& root);
// Adds the recovered records the store lacks; returns those added.
std::vector<Session> reconcileSessions(sessions::Store& store, const std::vector<Session>& found);
std::optional<Session> coalescibleSession(const std::vector<Session*>& records,
                                          const std::string& agent, int64_t now,
                                          std::chrono::nanoseconds window,
                                          const DidWorkFunc& did_work);
std::vector<Session> prunableEmptySessions(const std::vector<Session*>& records, int64_t now,
                                           std::chrono::nanoseconds min_age,
                                           const DidWorkFunc& did_work);
// A duration written like 1m30s or 72h, or a whole number of days ("90d");
// positive only.
lib::base::Result<std::chrono::nanoseconds> parseRetentionDuration(const std::string& text);

}  // namespace kestrova::cli::run

#endif  // KESTROVA_CLI_RUN_SESSION_H_
