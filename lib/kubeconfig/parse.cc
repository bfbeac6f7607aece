// Reading kubeconfig documents with yaml-cpp, typed as kubectl types them:
// an unquoted 123 is a number and no token, a quoted "true" is a string and
// no flag. Errors read as kubectl's where it words them itself.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>

#include "lib/base/base64.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/kubeconfig/internal.h"
#include "lib/kubeconfig/kubeconfig.h"
#include "lib/yaml/aliases.h"

// RETURN_IF_ERROR for a call whose arguments hold lambdas that use it too.
#define NESTED_RETURN_IF_ERROR(expr)                                      \
  do {                                                                    \
    auto KESTROVA_CONCAT_(nested_status_, __LINE__) = (expr);             \
    if (!KESTROVA_CONCAT_(nested_status_, __LINE__).has_value())          \
      return std::unexpected<Error>(                                      \
          std::move(KESTROVA_CONCAT_(nested_status_, __LINE__)).error()); \
  } while (0)

namespace kestrova::lib::kubeconfig {
namespace {

using base::Fail;

// KindOf sorts nodes into these JSON-like kinds, and the readers below check against them rather
// than against yaml-cpp's node type, which has one Scalar type for booleans, numbers and strings
// alike.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// The words end up in error text built by TypeError and Parse, so changing one changes what users
// see.
std::string_view KindWord(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

// Decides by spelling alone whether a plain scalar is numeric; nothing is converted, so range and
// precision play no part. The argument is taken by value because the underscores are stripped from
// it.
bool IsNumber(std::string s) {
  // YAML 1.1 allows underscores as digit separators, so 1_000 is tested as 1000. A lone underscore
  // leaves nothing behind and is no number, which also makes the read of s[0] below valid.
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  if (s.empty()) return false;
  std::string lower = s;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view inf : {".inf", "+.inf", "-.inf", ".nan"})
    if (lower == inf) return true;
  // Skips one leading sign, and a sign with nothing after it is a string. For -0x1F the prefix
  // test below therefore looks at index 1 and the digits start at index 3.
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  // At least one character must follow the prefix. A bare 0x fails this size test, drops into the
  // decimal loop and is rejected there at the x, so it stays a string.
  if (s.size() > i + 2 && s[i] == '0' &&
      (lower[i + 1] == 'x' || lower[i + 1] == 'o' || lower[i + 1] == 'b')) {
    return std::all_of(s.begin() + static_cast<long>(i) + 2, s.end(),
                       [](unsigned char c) { return std::isxdigit(c); });
  }
  bool digits = false, dot = false, exp = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits = true;
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digits && !exp) {
      exp = true;
      // Clearing the flag makes the exponent need digits of its own. In 1e+5 the 1 sets it, the e
      // clears it, the sign is skipped and the 5 sets it again; 1e ends with it cleared and is a
      // string.
      digits = false;
      if (i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) ++i;
    } else {
      return false;
    }
  }
  return digits;
}

// How YAML 1.1 (as kubectl's reader) types a node.
Kind KindOf(const YAML::Node& n) {
  // Containers and nulls are settled by node type alone, so only scalars go on to the tests on tag
  // and spelling. An undefined node counts as null, which the readers take as an absent value.
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return Kind::kNull;
    case YAML::NodeType::Sequence: return Kind::kArray;
    case YAML::NodeType::Map: return Kind::kObject;
    case YAML::NodeType::Scalar: break;
  }
  // yaml-cpp tags a plain scalar "?" and a quoted one "!". This test has to come before the word
  // lists, or a quoted 'yes' or 'null' would lose its string type.
  if (n.Tag() != "?") return Kind::kString;  // quoted or explicitly tagged
  const std::string& s = n.Scalar();
  static const char* kNull[] = {"", "~", "null", "Null", "NULL"};
  for (const char* w : kNull)
    if (s == w) return Kind::kNull;
  // The match is on exact spelling, so yES is a string. A user name or namespace written as a bare
  // y, no or on is a bool, and Str then refuses it.
  static const char* kBool[] = {"y",  "Y",  "yes",  "Yes",  "YES",  "n",     "N",     "no",
                                "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE",
                                "on", "On", "ON",   "off",  "Off",  "OFF"};
  for (const char* w : kBool)
    if (s == w) return Kind::kBool;
  return IsNumber(s) ? Kind::kNumber : Kind::kString;
}

// Expects a scalar that KindOf has already typed as a bool. Anything outside the true list is
// taken for one of the false words, so a word added to kBool that means true must be added here as
// well.
bool BoolValue(const std::string& s) {
  static const char* kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                "True", "TRUE", "on",  "On",  "ON"};
  for (const char* w : kTrue)
    if (s == w) return true;
  return false;
}

// Where a member sits, in the words of kubectl's type errors: the record
// type and the JSON path ("Cluster.clusters.cluster.server").
struct Field {
  // A view that owns nothing: callers pass string literals or a view of one, and a new caller must
  // keep the text alive as long as the Field. The path is built at run time and so is owned.
  std::string_view type;
  std::string path;
};

// Aliases let a small document name one value many times; what is read is
// counted, so an expansion cannot take memory or time without bound.
constexpr size_t kMaxValues = 1 << 20;
// The limits come to 1,048,576 values and 16,777,216 bytes. Reaching a limit is still allowed;
// going one past it fails.
constexpr size_t kMaxValueBytes = 16 << 20;
struct Budget {
  size_t values = 0;
  size_t bytes = 0;
};
// Points at the running Parse call's budget, which lets the readers charge it without passing it
// through every signature. Being thread-local, it keeps parses on different threads from sharing a
// count.
thread_local Budget* tls_budget = nullptr;

// Charges one value and its bytes. Each visit counts, so a 1,000-byte string reached through 50
// aliases costs 50,000 bytes. With no budget installed, nothing is counted.
Status Spend(size_t bytes) {
  if (tls_budget == nullptr) return {};
  tls_budget->bytes += bytes;
  if (++tls_budget->values > kMaxValues || tls_budget->bytes > kMaxValueBytes)
    return Fail(
        fmt::format("kubeconfig expands beyond {} values or {} bytes", kMaxValues, kMaxValueBytes));
  return {};
}

// Joins type and path with a dot. An unquoted namespace: 42 gives "json: cannot unmarshal number
// into Go struct field Context.contexts.context.namespace of type string".
Error TypeError(Kind got, const Field& f, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                           KindWord(got), f.type, f.path, want));
}

Result<std::string> Str(const YAML::Node& n, const Field& f) {
  Kind k = KindOf(n);
  // The charge is made before the string is copied out, so an expansion past the limit stops
  // without making the next copy. Other kinds cost one value and no bytes.
  RETURN_IF_ERROR(Spend(k == Kind::kString ? n.Scalar().size() : 0));
  // Null reads as an empty string, so a key with no value ends up like an empty one and raises no
  // type error.
  if (k == Kind::kNull) return std::string();
  if (k != Kind::kString) return Fail(TypeError(k, f, "string"));
  return n.Scalar();
}

Result<bool> Bool(const YAML::Node& n, const Field& f) {
  Kind k = KindOf(n);
  if (k == Kind::kNull) return false;
  if (k != Kind::kBool) return Fail(TypeError(k, f, "bool"));
  return BoolValue(n.Scalar());
}

Result<std::string> Bytes(const YAML::Node& n, const Field& f) {
  Kind k = KindOf(n);
  // The budget is charged for the encoded text, which is longer than the bytes it decodes to. A
  // decoding failure is returned as Base64Decode words it, without the field path.
  RETURN_IF_ERROR(Spend(k == Kind::kString ? n.Scalar().size() : 0));
  if (k == Kind::kNull) return std::string();
  if (k != Kind::kString) return Fail(TypeError(k, f, "[]uint8"));
  return base::Base64Decode(n.Scalar());
}

Result<std::vector<std::string>> Strings(const YAML::Node& n, const Field& f) {
  std::vector<std::string> out;
  Kind k = KindOf(n);
  if (k == Kind::kNull) return out;
  if (k != Kind::kArray) return Fail(TypeError(k, f, "[]string"));
  for (const auto& item : n) {
    // Items follow the rules of Str: a null item becomes an empty string and a number fails the
    // whole list. The error carries the list's own path, with no index.
    ASSIGN_OR_RETURN(std::string s, Str(item, f));
    out.push_back(std::move(s));
  }
  return out;
}

// Calls fn(key, value) for each member of a mapping (none for null).
template <typename Fn>
Status Members(const YAML::Node& n, const Field& f, std::string_view want, Fn fn) {
  Kind k = KindOf(n);
  if (k == Kind::kNull) return {};
  if (k != Kind::kObject) return Fail(TypeError(k, f, want));
  for (const auto& kv : n) {
    // Every member is charged, even one whose key is skipped or unknown to fn, so repeated aliases
    // to mappings of ignored keys still run into the limit.
    RETURN_IF_ERROR(Spend(0));
    // Only scalar keys can name a field; a sequence or mapping used as a key is passed over. Keys
    // are matched by their text whatever their kind, so an unquoted 123 is accepted as a key.
    if (kv.first.Type() != YAML::NodeType::Scalar) continue;
    RETURN_IF_ERROR(fn(kv.first.Scalar(), kv.second));
  }
  return {};
}

// Extends the path by one key while the type becomes that of the enclosing record. For a name
// inside env, the path "users.user.exec.env" becomes "users.user.exec.env.name" under ExecEnvVar.
Field Sub(std::string_view type, const std::string& base, std::string_view key) {
  return {type, base + "." + std::string(key)};
}

// Fills c in place; keys outside the chain are ignored, and a null node leaves c as the caller
// made it. The field given to Members belongs to the parent record, so a cluster that is a plain
// string is reported as NamedCluster.clusters.cluster, while errors inside it name Cluster.
Status ReadCluster(const YAML::Node& n, Cluster& c) {
  const std::string base = "clusters.cluster";
  return Members(n, {"NamedCluster", "clusters.cluster"}, "api.Cluster",
                 [&](const std::string& key, const YAML::Node& v) -> Status {
                   Field f = Sub("Cluster", base, key);
                   if (key == "server") {
                     ASSIGN_OR_RETURN(c.server, Str(v, f));
                   } else if (key == "tls-server-name") {
                     ASSIGN_OR_RETURN(c.tls_server_name, Str(v, f));
                   } else if (key == "insecure-skip-tls-verify") {
                     ASSIGN_OR_RETURN(c.insecure_skip_tls_verify, Bool(v, f));
                   } else if (key == "certificate-authority") {
                     ASSIGN_OR_RETURN(c.certificate_authority, Str(v, f));
                   } else if (key == "certificate-authority-data") {
                     ASSIGN_OR_RETURN(c.certificate_authority_data, Bytes(v, f));
                   } else if (key == "proxy-url") {
                     ASSIGN_OR_RETURN(c.proxy_url, Str(v, f));
                   } else if (key == "disable-compression") {
                     ASSIGN_OR_RETURN(c.disable_compression, Bool(v, f));
                   }
                   return {};
                 });
}

Status ReadExec(const YAML::Node& n, ExecConfig& e) {
  const std::string base = "users.user.exec";
  return Members(n, {"AuthInfo", "users.user.exec"}, "api.ExecConfig",
                 [&](const std::string& key, const YAML::Node& v) -> Status {
                   Field f = Sub("ExecConfig", base, key);
                   if (key == "command") {
                     ASSIGN_OR_RETURN(e.command, Str(v, f));
                   } else if (key == "args") {
                     ASSIGN_OR_RETURN(e.args, Strings(v, f));
                   } else if (key == "apiVersion") {
                     ASSIGN_OR_RETURN(e.api_version, Str(v, f));
                   } else if (key == "installHint") {
                     ASSIGN_OR_RETURN(e.install_hint, Str(v, f));
                   } else if (key == "provideClusterInfo") {
                     ASSIGN_OR_RETURN(e.provide_cluster_info, Bool(v, f));
                   } else if (key == "interactiveMode") {
                     ASSIGN_OR_RETURN(e.interactive_mode, Str(v, f));
                   } else if (key == "env") {
                     Kind k = KindOf(v);
                     if (k == Kind::kNull) return {};
                     if (k != Kind::kArray) return Fail(TypeError(k, f, "[]v1.ExecEnvVar"));
                     for (const auto& item : v) {
                       // A fresh record for each item keeps a value from carrying over to the next
                       // one. A null item passes through Members without a call and is still
                       // appended, with its defaults.
                       ExecEnvVar var;
                       NESTED_RETURN_IF_ERROR(
                           Members(item, f, "v1.ExecEnvVar",
                                   [&](const std::string& ek, const YAML::Node& ev) -> Status {
                                     Field ef = Sub("ExecEnvVar", f.path, ek);
                                     if (ek == "name") {
                                       ASSIGN_OR_RETURN(var.name, Str(ev, ef));
                                     } else if (ek == "value") {
                                       ASSIGN_OR_RETURN(var.value, Str(ev, ef));
                                     }
                                     return {};
                                   }));
                       e.env.push_back(std::move(var));
                     }
                   }
                   return {};
                 });
}

Status ReadAuthInfo(const YAML::Node& n, AuthInfo& a) {
  const std::string base = "users.user";
  return Members(
      n, {"NamedAuthInfo", "users.user"}, "api.AuthInfo",
      [&](const std::string& key, const YAML::Node& v) -> Status {
        Field f = Sub("AuthInfo", base, key);
        if (key == "client-certificate") {
          ASSIGN_OR_RETURN(a.client_certificate, Str(v, f));
        } else if (key == "client-certificate-data") {
          ASSIGN_OR_RETURN(a.client_certificate_data, Bytes(v, f));
        } else if (key == "client-key") {
          ASSIGN_OR_RETURN(a.client_key, Str(v, f));
        } else if (key == "client-key-data") {
          ASSIGN_OR_RETURN(a.client_key_data, Bytes(v, f));
        } else if (key == "token") {
          ASSIGN_OR_RETURN(a.token, Str(v, f));
        } else if (key == "tokenFile") {
          ASSIGN_OR_RETURN(a.token_file, Str(v, f));
        } else if (key == "as") {
          ASSIGN_OR_RETURN(a.impersonate, Str(v, f));
        } else if (key == "as-uid") {
          ASSIGN_OR_RETURN(a.impersonate_uid, Str(v, f));
        } else if (key == "as-groups") {
          ASSIGN_OR_RETURN(a.impersonate_groups, Strings(v, f));
        } else if (key == "as-user-extra") {
          NESTED_RETURN_IF_ERROR(
              Members(v, f, "map[string][]string",
                      [&](const std::string& ek, const YAML::Node& ev) -> Status {
                        // The subscript creates the entry, so a key with a null value is kept with
                        // an empty list. Errors give the path of as-user-extra itself, not the key
                        // below it.
                        ASSIGN_OR_RETURN(a.impersonate_user_extra[ek], Strings(ev, f));
                        return {};
                      }));
        } else if (key == "username") {
          ASSIGN_OR_RETURN(a.username, Str(v, f));
        } else if (key == "password") {
          ASSIGN_OR_RETURN(a.password, Str(v, f));
        } else if (key == "exec") {
          // A null exec leaves a.exec untouched, while an empty mapping goes on and stores an
          // ExecConfig with its defaults. The two cases stay distinct for callers.
          if (KindOf(v) == Kind::kNull) return {};
          ExecConfig e;
          RETURN_IF_ERROR(ReadExec(v, e));
          // Stored only after the whole section has been read, so a.exec never holds a half-read
          // one.
          a.exec = std::move(e);
        } else if (key == "auth-provider") {
          if (KindOf(v) == Kind::kNull) return {};
          AuthProvider p;
          // Members of the section are reported under their own record type but keep the path so
          // far, as in AuthProviderConfig.users.user.auth-provider.name.
          Field pf{"AuthProviderConfig", f.path};
          NESTED_RETURN_IF_ERROR(
              Members(v, f, "api.AuthProviderConfig",
                      [&](const std::string& pk, const YAML::Node& pv) -> Status {
                        if (pk == "name") {
                          ASSIGN_OR_RETURN(p.name, Str(pv, Sub(pf.type, pf.path, pk)));
                        } else if (pk == "config") {
                          NESTED_RETURN_IF_ERROR(Members(
                              pv, Sub(pf.type, pf.path, pk), "map[string]string",
                              [&](const std::string& ck, const YAML::Node& cv) -> Status {
                                ASSIGN_OR_RETURN(p.config[ck], Str(cv, Sub(pf.type, pf.path, pk)));
                                return {};
                              }));
                        }
                        return {};
                      }));
          a.auth_provider = std::move(p);
        }
        return {};
      });
}

Status ReadContext(const YAML::Node& n, Context& c) {
  const std::string base = "contexts.context";
  return Members(n, {"NamedContext", "contexts.context"}, "api.Context",
                 [&](const std::string& key, const YAML::Node& v) -> Status {
                   Field f = Sub("Context", base, key);
                   if (key == "cluster") {
                     ASSIGN_OR_RETURN(c.cluster, Str(v, f));
                   } else if (key == "user") {
                     ASSIGN_OR_RETURN(c.user, Str(v, f));
                   } else if (key == "namespace") {
                     // The member has a trailing underscore because namespace is a C++ keyword.
                     ASSIGN_OR_RETURN(c.namespace_, Str(v, f));
                   }
                   return {};
                 });
}

// One named list ("clusters", "users", "contexts") into its map.
template <typename T, typename ReadFn>
Status ReadNamed(const YAML::Node& list, std::string_view list_name, std::string_view named_type,
                 std::string_view entry_key, std::string_view api_type,
                 std::map<std::string, T>& out, ReadFn read) {
  Field f{"Config", std::string(list_name)};
  Kind k = KindOf(list);
  if (k == Kind::kNull) return {};
  if (k != Kind::kArray) return Fail(TypeError(k, f, fmt::format("[]v1.{}", named_type)));
  for (const auto& item : list) {
    std::string name;
    // Name and value are collected first and stored after the item is read, so their order in the
    // document does not matter. An item without entry_key keeps this value-initialised T.
    T value{};
    // The formatted type name is a temporary that lives until the Members call has returned, which
    // is long enough for the view taken of it.
    NESTED_RETURN_IF_ERROR(Members(item, f, fmt::format("v1.{}", named_type),
                                   [&](const std::string& key, const YAML::Node& v) -> Status {
                                     if (key == "name") {
                                       ASSIGN_OR_RETURN(name, Str(v, Sub(named_type, f.path, key)));
                                     } else if (key == entry_key) {
                                       RETURN_IF_ERROR(read(v, value));
                                     }
                                     return {};
                                   }));
    // Has to run before the emplace, which would silently keep the first entry and drop the
    // second. A missing name counts as an empty one, so two unnamed items in a list clash too.
    if (out.contains(name))
      return Fail(
          fmt::format("error converting *[]{} into *map[string]*api.{}: duplicate name {} in list",
                      named_type, api_type, base::Quote(name)));
    out.emplace(std::move(name), std::move(value));
  }
  return {};
}

}  // namespace

const Error kErrNotExist = Error("no such file or directory");

Result<Config> Parse(std::string_view text) {
  Config cfg;
  // Empty text is a valid, empty config and not an error. A document that loads as null, such as
  // one holding only comments, gets the same answer further down.
  if (text.empty()) return cfg;
  if (text.size() > kMaxConfigBytes)
    return Fail(fmt::format("kubeconfig exceeds {} bytes", kMaxConfigBytes));
  // kubectl's reader refuses such documents too; they could not be written back.
  if (!base::IsValidUtf8(text)) return Fail("yaml: invalid UTF-8 in document");
  // Works on the raw text and must stay ahead of YAML::Load, so that a document it refuses is
  // never built into nodes.
  RETURN_IF_ERROR(yaml::CheckAliases(text));
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from zero, hence the + 1. This handler must come before the one for
    // std::exception, which is a base class of YAML::Exception and would otherwise catch it and
    // lose the line.
    return Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  }
  if (KindOf(root) == Kind::kNull) return cfg;
  Budget budget;
  // The pointer refers to a local, so it must be cleared on each way out, including the early
  // returns inside the macros. Reset is declared after budget and is therefore destroyed first.
  // Parse must not be called again on this thread while the readers run, since the inner call
  // would replace and then clear this budget.
  tls_budget = &budget;
  struct Reset {
    ~Reset() { tls_budget = nullptr; }
  } reset;
  if (KindOf(root) != Kind::kObject)
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type v1.Config",
                            KindWord(KindOf(root))));
  // yaml-cpp can also throw while nodes are being walked, not just while loading, so the readers
  // run under a handler of their own.
  try {
    for (const auto& kv : root) {
      // Non-scalar keys are skipped as in Members, and scalar keys not handled below, such as
      // apiVersion or kind, are ignored without an error.
      if (kv.first.Type() != YAML::NodeType::Scalar) continue;
      const std::string& key = kv.first.Scalar();
      if (key == "clusters") {
        RETURN_IF_ERROR(ReadNamed(kv.second, "clusters", "NamedCluster", "cluster", "Cluster",
                                  cfg.clusters, ReadCluster));
      } else if (key == "users") {
        RETURN_IF_ERROR(ReadNamed(kv.second, "users", "NamedAuthInfo", "user", "AuthInfo",
                                  cfg.users, ReadAuthInfo));
      } else if (key == "contexts") {
        RETURN_IF_ERROR(ReadNamed(kv.second, "contexts", "NamedContext", "context", "Context",
                                  cfg.contexts, ReadContext));
      } else if (key == "current-context") {
        ASSIGN_OR_RETURN(cfg.current_context, Str(kv.second, {"Config", "current-context"}));
      }
    }
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  // What parses is written without aliases, and must read back within the
  // same bound as any other document.
  if (Write(cfg).size() > kMaxConfigBytes)
    return Fail(
        fmt::format("kubeconfig exceeds {} bytes once its aliases are expanded", kMaxConfigBytes));
  return cfg;
}

// Reads and parses the file, then marks each entry with the path it came from. Parse on its own
// has no path and does not set the origin. Errors from either step are returned unchanged.
Result<Config> LoadFile(const std::string& path) {
  ASSIGN_OR_RETURN(std::string data, internal::ReadRegularFile(path, kMaxConfigBytes));
  ASSIGN_OR_RETURN(Config cfg, Parse(data));
  // The entries are bound by reference so that the stored ones are changed. The path is recorded
  // just as the caller gave it, so a relative path stays relative.
  for (auto& [_, c] : cfg.clusters) c.location_of_origin = path;
  for (auto& [_, u] : cfg.users) u.location_of_origin = path;
  for (auto& [_, c] : cfg.contexts) c.location_of_origin = path;
  return cfg;
}

}  // namespace kestrova::lib::kubeconfig
