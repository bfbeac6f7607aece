// Where terraform keeps the state of a working folder: the backend its
// configuration declares (a `terraform { backend "local" { ... } }` or
// `cloud { ... }` block in a .tf or .tf.json file of the root module), the
// backend the last init recorded in the data folder, and the local files
// either would have terraform write or read.
//
//   ASSIGN_OR_RETURN(Backends b, ReadBackends(dir));
//   for (const Touched& t : TouchedFiles(b, dir, {.change = true})) Judge(t);
//
// The readers are bounded (file count, bytes, nesting) and fail on what they
// cannot read, so a backend is never missed: terraform refuses such a file
// as well. Stateless; safe from any thread.
#ifndef KESTROVA_INTERNAL_EMBEDDED_TERRAFORM_BACKEND_H_
#define KESTROVA_INTERNAL_EMBEDDED_TERRAFORM_BACKEND_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace kestrova::embedded::terraform::internal {

namespace base = ::kestrova::lib::base;

// Bounds of the configuration reader.
inline constexpr size_t kMaxConfigFiles = 4096;
inline constexpr size_t kMaxConfigBytes = size_t(64) << 20;  // all files together
inline constexpr int kMaxConfigNesting = 128;                // blocks, templates in expressions

// One attribute of a backend block: its texts when the value is one quoted
// text or a list of them, else `literal` is false (a reference, a template
// with an interpolation, a number...).
struct Attr {
  std::vector<std::string> texts;
  bool literal = true;
};

// One backend (or cloud) block; attributes of blocks nested in it are
// flattened into `attrs` by name.
struct Backend {
  std::string type;   // "local", "s3", "cloud", ...
  std::string where;  // the file that declares it, or the record's path; "" for the default
  std::map<std::string, Attr> attrs;
};

// The backend blocks of one file's text, in order. `file` names the file in
// errors. Native syntax for a name ending in ".json" is not assumed: the
// caller picks the reader.
base::Result<std::vector<Backend>> ReadBackendsHcl(std::string_view text, std::string_view file);
base::Result<std::vector<Backend>> ReadBackendsJson(std::string_view text, std::string_view file);

struct Backends {
  // Every block the configuration declares, override files last; the last
  // is the one terraform uses.
  std::vector<Backend> declared;
  // What the last init recorded in <data folder>/terraform.tfstate.
  std::optional<Backend> recorded;
  std::string data_dir;   // TF_DATA_DIR, else ".terraform", against the working folder
  std::string workspace;  // TF_WORKSPACE, else the data folder's environment file, else "default"
};

// Reads the configuration and record of the working folder `dir`.
base::Result<Backends> ReadBackends(const std::string& dir);

// The backend init would set up: the last declared block (or the default
// local one) with `backend_config` laid over its attributes.
Backend Effective(const Backends& b,
                  const std::vector<std::pair<std::string, std::string>>& backend_config);

// A local file terraform would write (`change`) or read.
struct Touched {
  std::string path;   // as terraform takes it: relative paths against the working folder
  std::string shown;  // what names it in a refusal: `backend "local" path in main.tf`
  bool change = false;
};

struct Use {
  bool change = false;    // the tool writes state or workspaces
  bool init = false;      // init: the effective backend, the record and the lock file are written
  std::string workspace;  // a workspace the tool creates, selects or deletes
  std::vector<std::pair<std::string, std::string>> backend_config;  // init's
};

// Every local file of the backends that a tool of `use` touches: the local
// backend's state, its backup and lock files and the workspaces folder;
// files another backend reads (a credentials file, a kubeconfig); the data
// folder. Fails for a local path that is not one quoted text.
base::Result<std::vector<Touched>> TouchedFiles(const Backends& b, const Use& use);

// The state file and workspaces folder of a local backend, made absolute
// against `dir`; empty for another type.
struct LocalFiles {
  std::string state;
  std::string workspaces;
};
std::optional<LocalFiles> LocalPaths(const Backend& b, const std::string& dir);

}  // namespace kestrova::embedded::terraform::internal

#endif  // KESTROVA_INTERNAL_EMBEDDED_TERRAFORM_BACKEND_H_
