// Bringing the user's own Claude Code state into governed sessions: each
// host transcript not imported before becomes a session whose Claude home
// holds a copy of it, and the shareable configuration (commands, agents,
// skills, project memory, ...) goes into the shared Claude folder from which
// every session home is seeded (seed.h). Credentials and other sensitive
// names are never taken.
//
//   ASSIGN_OR_RETURN(auto store, sessions::Open(sessions::StorePath()));
//   ASSIGN_OR_RETURN(ImportPlan plan, ScanHost(BuildImportedIndex(*store), opts));
//   LockedMutate(kLockTimeout, kLockInterval, [&](Store& s) {
//     ASSIGN_OR_RETURN(result, ApplyImport(plan, s, opts)); return base::Ok(); });
#ifndef KESTROVA_INTERNAL_SESSIONS_HOSTIMPORT_H_
#define KESTROVA_INTERNAL_SESSIONS_HOSTIMPORT_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sessions/sessions.h"

namespace kestrova::sessions {

struct ImportOptions {
  std::string HostDir;           // the host configuration folder; required
  std::string Workspace;         // only this workspace's transcripts and memory
  bool Update = false;           // re-import what changed since its import
  bool DryRun = false;           // ApplyImport does nothing
  bool Copy = false;             // afterwards, seed homes by copying
  bool IncludeSettings = false;  // also take settings.json, scrubbed
  bool SkipShared = false;
  bool SkipTranscripts = false;
};

struct HostArtifact {
  std::string Kind;  // "transcript", "shared", "memory" or "settings"
  std::string SrcPath;
  std::string RelPath;
  std::string HostSessionID;  // transcripts only
  std::string Workspace;      // transcripts only
  std::string Title;          // transcripts only
  std::string Digest;         // SHA-256, hex
};

struct ImportPlan {
  std::vector<HostArtifact> Transcripts;
  std::vector<HostArtifact> Shared;
  int SkippedExisting = 0;
};

struct ImportedMemory {
  std::string Workspace;  // the encoded project folder name
  std::string Name;       // "MEMORY.md"
  std::string Content;
};

struct ImportResult {
  std::vector<Session> SessionsCreated;
  std::vector<std::string> SharedCopied;
  std::vector<std::string> Skipped;
  std::vector<ImportedMemory> MemoryDigests;
};

// Host session id -> the digest recorded when it was imported.
using ImportIndex = std::map<std::string, std::string>;

// Reads only. Errors: "host config dir is required", "host config dir: …",
// "host config dir <p> is not a directory", and the scan's own.
base::Result<ImportPlan> ScanHost(const ImportIndex& index, const ImportOptions& opts);
// Carries the plan out on `store` (the caller holds the lock and saves).
// On failure the result holds what was done before it.
struct ApplyOutcome {
  ImportResult result;
  base::Status status;
};
ApplyOutcome ApplyImport(const ImportPlan& plan, Store& store, const ImportOptions& opts);
ImportIndex BuildImportedIndex(const Store& store);

// "/" and "." replaced by "-": /Users/ann/my.app -> -Users-ann-my-app.
std::string EncodeWorkspace(std::string_view path);
std::string SeedModePath();
// "copy" when the marker says so, else "symlink".
std::string SeedMode();

}  // namespace kestrova::sessions

#endif  // KESTROVA_INTERNAL_SESSIONS_HOSTIMPORT_H_
