/*
 * Syncs the registry's inventory to disk: Sync gets a token, derives the host from its
 * organisation claim, fetches the bundle under a deadline, decodes it, filters the managed
 * installations and writes the cache file. A failure up to and including the write fails the sync;
 * executables and tool catalogues come afterwards, and their failures are only logged or counted.
 * DecodeReply chooses a strict or a lenient decoder by the reply's version, and both results pass
 * through AttachCredentials, which also validates the bundle. The catalogue step runs one thread
 * per remote server, with one mutex around the shared result and the log.
 */
#include "internal/sync/syncer.h"

#include <unistd.h>

#include <iostream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "fmt/ranges.h"
#include "internal/artifact/download.h"
#include "internal/artifact/manifest.h"
#include "internal/auth/credentials.h"
#include "internal/cache/config.h"
#include "internal/cache/runtime.h"
#include "internal/sync/internal.h"
#include "internal/toolrouter/client.h"
#include "lib/json/json.h"
#include "lib/json/strict.h"
#include "lib/net/http_client.h"

namespace kestrova::sync {

using lib::base::Fail;
using lib::base::Status;
using lib::base::Wrap;
using lib::json::Shape;
using lib::json::Value;

// Attached as a cause to the 401 failure, so callers can test for it with Is and need not match
// message text.
const Error ErrUnauthorized("unauthorized");

namespace {

// Used three ways: sent in the query, accepted without the version message in DecodeReply, and
// stamped on bundles rebuilt from version 2 replies.
constexpr int64_t kContract = 3;
// A bundle's deepest part is a tool or configuration schema; far past that
// is no bundle, and its values would be copied level by level.
constexpr int kMaxReplyDepth = 128;

using internal::Fetched;

// The reply's own members; the servers are read by the cache's decoder.
const Shape& ReplyShape() {
  // Built on first use and never deleted, so the returned reference stays valid until the process
  // ends.
  static const Shape* shape = new Shape(Shape::Record(
      "sync.syncBundleResponse",
      {{"version", Shape::Integer()},
       {"servers", Shape::Any()},
       {"credentials_by_slug",
        Shape::MapOf(Shape::Record("sync.syncBundleCredentials",
                                   {{"additional_fields", Shape::MapOf(Shape::String())}}))}}));
  return *shape;
}

// Gives no value when there is nothing to attach: not an object, no additional_fields, or an empty
// one. Members that are not strings are passed over, which matters for version 2 replies, since
// the contract 3 shape has already required strings.
std::optional<cache::CredentialBundle> CredentialsFrom(const Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto af = v.find("additional_fields");
  if (af == v.end() || !af->is_object() || af->empty()) return std::nullopt;
  cache::CredentialBundle c;
  for (auto it = af->begin(); it != af->end(); ++it) {
    if (it->is_string()) c.AdditionalFields[it.key()] = it->get<std::string>();
  }
  return c;
}

// Last step of both decoders. An entry in creds replaces what the server record itself carried;
// without a usable entry the record's own credentials stay. Servers are matched by slug, so
// entries for unknown slugs have no effect.
Status AttachCredentials(cache::ConfigBundle* b, const std::map<std::string, Value>& creds) {
  for (cache::ServerDef& s : b->Servers) {
    // A managed installation loses even the credentials inside its own server record, and the
    // continue keeps an entry under its slug from being attached.
    if (s.Runtime.Kind == "managed_local_mcp") {
      s.Credentials.reset();
      continue;
    }
    if (auto it = creds.find(s.Slug); it != creds.end()) {
      if (auto c = CredentialsFrom(it->second)) s.Credentials = *c;
    }
  }
  // Validation comes after the credentials are in place, so it judges the bundle as it will be
  // used.
  return b->Validate();
}

// Contract 3: the whole reply read strictly, servers by the cache's own
// strict decoder. Only decoding: the caller attaches credentials and validates.
Result<Fetched> DecodeContract3(const std::string& body, std::map<std::string, Value>* creds) {
  lib::json::StrictOptions opts;
  // The same cap as in Fetch, applied again because DecodeReply can be called with a body that
  // Fetch did not read.
  opts.max_bytes = cache::kMaxBundleBytes;
  opts.size_message = "sync bundle exceeds size limit";
  opts.trailing_message = "trailing sync bundle content";
  ASSIGN_OR_RETURN(Value reply, lib::json::DecodeStrict(body, ReplyShape(), opts));
  // Only version and servers go on to the cache's decoder; the credentials are handed back
  // separately through creds.
  Value bundle_json = Value::object();
  // A missing member is passed on as null, which leaves it to the cache's decoder to judge instead
  // of inventing a default here.
  bundle_json["version"] =
      reply.is_object() && reply.contains("version") ? reply["version"] : Value();
  bundle_json["servers"] =
      reply.is_object() && reply.contains("servers") ? reply["servers"] : Value();
  // Re-encoded without HTML escapes, so a reply within the cap stays within it.
  ASSIGN_OR_RETURN(std::string bundle_text, lib::json::Write(bundle_json, {.escape_html = false}));
  Fetched f;
  RETURN_IF_ERROR(cache::DecodeStrict(bundle_text, &f.bundle));
  if (reply.is_object()) {
    if (auto it = reply.find("credentials_by_slug"); it != reply.end() && it->is_object()) {
      for (auto c = it->begin(); c != it->end(); ++c) (*creds)[c.key()] = *c;
    }
  }
  return f;
}

// A missing member and one of another type both read as empty text, so in DecodeVersion2 a numeric
// id counts as no id and the server is skipped.
std::string TextOf(const Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Reads leniently: unknown members are ignored and a missing servers array yields no servers. Only
// remote servers with an id are rebuilt, from their id, slug, name and description; the others are
// named in skipped. For example, one remote and one embedded entry give a bundle of one server and
// one skipped slug.
Result<Fetched> DecodeVersion2(const std::string& body) {
  auto reply = lib::json::Parse(body);
  if (!reply) return Fail(Wrap(reply.error(), "parse version 2 sync-bundle"));
  Fetched f;
  f.fallback = true;
  // The rebuilt bundle claims the current contract, so everything after decoding handles it like a
  // contract 3 bundle.
  f.bundle.Version = kContract;
  std::map<std::string, Value> creds_in, creds;
  if (reply->is_object()) {
    if (auto it = reply->find("credentials_by_slug"); it != reply->end() && it->is_object()) {
      for (auto c = it->begin(); c != it->end(); ++c) creds_in[c.key()] = *c;
    }
  }
  // Points into reply, which outlives the loop; it stays null when servers is missing or is not an
  // array.
  const Value* servers = nullptr;
  if (reply->is_object()) {
    if (auto it = reply->find("servers"); it != reply->end() && it->is_array()) servers = &*it;
  }
  if (servers != nullptr) {
    for (const Value& v : *servers) {
      if (!v.is_object()) continue;
      std::string slug = TextOf(v, "slug");
      std::string id = TextOf(v, "id");
      if (TextOf(v, "type") != "remote" || id.empty()) {
        f.skipped.push_back(slug);
        continue;
      }
      cache::ServerDef s;
      s.Runtime.Kind = "remote";
      s.ID = id;
      s.Slug = slug;
      s.Name = TextOf(v, "name");
      s.Description = TextOf(v, "description");
      // This path reads no digest from the reply, so one is computed, after the fields above are
      // filled in.
      s.BindingDigest = s.Fingerprint();
      // Each server is first validated alone, in a bundle of one, so that a bad entry is skipped
      // here and does not fail the whole reply in AttachCredentials.
      cache::ConfigBundle one;
      one.Version = kContract;
      one.Servers = {s};
      if (!one.Validate()) {
        f.skipped.push_back(slug);
        continue;
      }
      f.bundle.Servers.push_back(s);
      // Looked at only for servers that were kept, so malformed credentials of a skipped server do
      // no harm.
      if (auto c = creds_in.find(slug); c != creds_in.end()) {
        const Value& cv = c->second;
        // Unlike a bad server entry, credentials of the wrong type fail the whole reply. Null is
        // accepted and attaches nothing.
        if (!cv.is_null() && !cv.is_object()) {
          return Fail(Wrap(Error("json: cannot unmarshal " + std::string(cv.type_name()) +
                                 " into Go value of type sync.syncBundleCredentials"),
                           fmt::format("parse version 2 credentials for {}", slug)));
        }
        if (cv.is_object()) {
          auto af = cv.find("additional_fields");
          if (af != cv.end() && !af->is_null() && !af->is_object()) {
            return Fail(Wrap(Error("json: cannot unmarshal " + std::string(af->type_name()) +
                                   " into Go struct field syncBundleCredentials.additional_fields "
                                   "of type map[string]string"),
                             fmt::format("parse version 2 credentials for {}", slug)));
          }
        }
        creds[slug] = cv;
      }
    }
  }
  RETURN_IF_ERROR(AttachCredentials(&f.bundle, creds));
  return f;
}

// Returns the decoded reply, or an error for a transport failure, a status other than 200 or a
// body over the cap. The deadline covers the headers and the body, because both arrive inside the
// one Stream call.
Result<Fetched> Fetch(const Context& parent, const std::string& url, const std::string& token,
                      std::chrono::milliseconds timeout) {
  // One client for the whole process, created by the first fetch and never deleted.
  static const lib::net::Client* client = new lib::net::Client();
  auto [ctx, cancel] = lib::base::WithTimeout(parent, timeout);
  // Cancels the derived context on every way out, including the early error returns.
  struct CancelOnReturn {
    lib::base::CancelFunc f;
    ~CancelOnReturn() { f(); }
  } end_fetch{cancel};
  lib::net::Request req{.method = "GET", .url = url};
  req.headers.push_back({"Authorization", "Bearer " + token});
  std::string body;
  int status = 0;
  bool too_large = false;
  auto head = client->Stream(
      ctx, req,
      [&](const lib::net::Response& h) {
        // Recorded before the body arrives, because the chunk callback decides by it whether to
        // keep reading.
        status = h.status;
        return true;
      },
      [&](std::string_view chunk) {
        // The body of any other status is not collected; stopping here still leads to the status
        // checks below.
        if (status != 200) return false;
        body.append(chunk);
        // Checked after the append, so a body of exactly the cap passes, and memory use exceeds
        // the cap by at most one chunk.
        if (body.size() > cache::kMaxBundleBytes) {
          too_large = true;
          return false;
        }
        return true;
      });
  // Transport errors, the deadline among them, are reported first. A stop requested by the chunk
  // callback is not such an error, which is why status and too_large are examined afterwards.
  if (!head) return Fail(Wrap(head.error(), "fetch sync-bundle"));
  if (status == 401) {
    return Fail(Error::WithCauses(
        "authentication failed (HTTP 401); run 'kestrova auth login': " + ErrUnauthorized.Message(),
        {ErrUnauthorized}));
  }
  if (status != 200) return Fail(fmt::format("fetch sync-bundle: HTTP {}", status));
  if (too_large) return Fail("sync bundle exceeds size limit");
  return internal::DecodeReply(body);
}

}  // namespace

namespace internal {

// Checks the nesting, peeks at the version, then decodes. The depth check must stay first, because
// the steps after it build and copy nested values.
Result<Fetched> DecodeReply(const std::string& body) {
  // Syntax errors keep their own message from the decoders below.
  if (auto deep = lib::json::CheckDepth(body, kMaxReplyDepth);
      !deep && deep.error().Message().ends_with("exceeded max depth")) {
    return Fail(
        fmt::format("parse sync-bundle: the reply nests deeper than {} levels", kMaxReplyDepth));
  }
  // Zero stands for no usable version: missing, null, not an integer, or a body that does not
  // parse. All of these go to the strict decoder, whose error then describes the problem.
  int64_t probed = 0;
  bool probe_ok = false;
  if (auto probe = lib::json::Parse(body); probe && probe->is_object()) {
    auto v = probe->find("version");
    if (v == probe->end() || v->is_null()) {
      probe_ok = true;
    } else if (v->is_number_integer()) {
      probe_ok = true;
      probed = v->get<int64_t>();
    }
  }
  if (probe_ok && probed == 2) return DecodeVersion2(body);
  std::map<std::string, Value> creds;
  auto f = DecodeContract3(body, &creds);
  if (!f) {
    // Consulted only once the strict decoder has failed. A refused reply with version 4 is then
    // reported as a contract mismatch, not as whatever member the decoder stumbled on; with
    // version 3 or none, the decoder's own error is kept.
    if (probed != 0 && probed != kContract) {
      return Fail(fmt::format("registry served sync contract version {}; this CLI needs version {}",
                              probed, kContract));
    }
    return Fail(Wrap(f.error(), "parse sync-bundle"));
  }
  RETURN_IF_ERROR(AttachCredentials(&f->bundle, creds));
  return f;
}

// Tests only that a manifest can be read. Signatures are not checked here but in DownloadBinaries,
// so an installation with a bad signature stays in the inventory.
std::vector<std::string> FilterManaged(cache::ConfigBundle* bundle,
                                       const std::function<void(const std::string&)>& log) {
  std::vector<std::string> skipped;
  std::vector<cache::ServerDef> kept;
  for (cache::ServerDef& s : bundle->Servers) {
    if (s.Runtime.Kind == "managed_local_mcp") {
      // An installation without an artifact is put to the parser as empty text.
      auto parsed = artifact::Parse(s.Runtime.Artifact ? s.Runtime.Artifact->Manifest : "");
      if (!parsed) {
        // An unknown field suggests a manifest newer than this CLI, so the message advises an
        // upgrade; other errors are reported as a rejection.
        std::string reason = parsed.error().Is(artifact::ErrUnknownManifestField)
                                 ? parsed.error().Message() + "; upgrade the Kestrova CLI"
                                 : "artifact manifest rejected: " + parsed.error().Message();
        log(fmt::format("[sync] skipping managed installation {}: {}", s.Slug, reason));
        skipped.push_back(s.Slug);
        continue;
      }
    }
    // Moves the entry out, so bundle->Servers holds emptied elements until the assignment after
    // the loop replaces it.
    kept.push_back(std::move(s));
  }
  bundle->Servers = std::move(kept);
  return skipped;
}

}  // namespace internal

Syncer::Syncer(std::string mcp_domain, TokenFunc token, std::string cache_path,
               std::optional<cache::ToolCache> tools)
    : mcp_domain_(std::move(mcp_domain)),
      token_(std::move(token)),
      cache_path_(std::move(cache_path)),
      tools_(std::move(tools)) {
  SetOutput(&std::cerr);
}

// Only the pointer is kept: the stream must outlive the Syncer and any copy made of it. Each line
// is flushed, so progress shows while a slow step runs.
void Syncer::SetOutput(std::ostream* out) {
  if (out == nullptr) {
    out_ = [](const std::string&) {};
    return;
  }
  out_ = [out](const std::string& line) { *out << line << '\n' << std::flush; };
}

// Takes no lock; the pre-fetch threads in Sync call it while holding their mutex, which keeps
// lines whole.
void Syncer::Log(const std::string& line) { out_(line); }

// Failures only log: the inventory is written already, and the gateway
// downloads what is missing when it prepares the installation.
void Syncer::DownloadBinaries(const Context& ctx, const cache::ConfigBundle& bundle,
                              SyncResult* result) {
  // Requires a manager to be set; Sync checks that before calling.
  const BinaryManager& mgr = *bin_mgr_;
  for (const cache::ServerDef& s : bundle.ServersByRuntimeKind("managed_local_mcp")) {
    if (!s.Runtime.Artifact) continue;
    const cache::SignedArtifact& a = *s.Runtime.Artifact;
    // Only what a trusted key signed is fetched.
    auto m = artifact::VerifyAndParse(a.KeyID, a.Manifest, a.Signature, mgr.builtin.get(),
                                      mgr.tenant.get());
    if (!m) {
      Log(fmt::format("[sync] not downloading {}: {}", s.Slug, m.error().Message()));
      continue;
    }
    auto platform = m->PlatformOnThisHost(mgr.os, mgr.arch);
    if (!platform) {
      Log(fmt::format("[sync] not downloading {}: no executable for {}/{}", s.Slug, mgr.os,
                      mgr.arch));
      continue;
    }
    // Looked up before fetching so that files already present are counted apart from new
    // downloads.
    if (artifact::CachedExecutable(mgr.cache_dir, *platform).found) {
      ++result->BinariesUpToDate;
      continue;
    }
    // A failed download raises neither counter; the log line is its only trace.
    auto path = artifact::EnsureExecutable(ctx, mgr.cache_dir, *platform);
    if (!path) {
      Log(fmt::format("[sync] warning: download {}: {}", s.Slug, path.error().Message()));
      continue;
    }
    ++result->BinariesDownloaded;
  }
}

// Returns an error only for steps up to the cache write. After that the result is returned even if
// every download or catalogue failed.
Result<SyncResult> Syncer::Sync(const Context& ctx) {
  // An empty token function means there is no sign-in at all; one that is set but fails is
  // reported separately below.
  if (!token_) return Fail("not authenticated — run 'kestrova auth login' first");
  auto token = token_();
  if (!token) {
    // After an unfinished re-key a new sign-in would not help.
    const char* fix = token.error().Is(auth::ErrRekeyInterrupted)
                          ? " — re-run 'kestrova rekey' to finish it"
                          : " — run 'kestrova auth login'";
    return Fail(
        Error::WithCauses("get auth token: " + token.error().Message() + fix, {token.error()}));
  }
  // The organisation becomes part of the host name, so a claim that is not a proper slug is
  // refused before any request is made.
  auto org = toolrouter::OrgSlugFromJWT(*token);
  if (!org) {
    return Fail(Wrap(Wrap(org.error(), "extract org slug from token"), "build sync-bundle URL"));
  }
  std::string base = "https://" + *org + "." + mcp_domain_ + "/api/registry/cli/sync-bundle";
  // Tool lists are left out of the reply; the remote ones are fetched from the tool router at the
  // end. The token travels in a header, so the logged URL does not contain it.
  std::string url = fmt::format("{}?include_tools=false&contract={}", base, kContract);
  Log("[sync] fetching authoritative server inventory from " + url);
  ASSIGN_OR_RETURN(Fetched fetched, Fetch(ctx, url, *token, fetch_timeout_));
  if (fetched.fallback) {
    Log(fmt::format(
        "[sync] the platform has not deployed sync contract version {} yet; syncing remote "
        "servers only",
        kContract));
    if (!fetched.skipped.empty()) {
      Log(fmt::format("[sync] skipped until the platform upgrades: {}",
                      fmt::join(fetched.skipped, ", ")));
    }
  }
  cache::ConfigBundle& bundle = fetched.bundle;
  // Set before the write and before ForBundle, so that the stored bundle and the one used to
  // choose the tool partition agree.
  ASSIGN_OR_RETURN(bundle.PrincipalScope, cache::ScopeFromToken(*token));

  SyncResult result;
  result.SkippedManaged = internal::FilterManaged(&bundle, out_);
  // The first change to the cache file. Any earlier failure leaves the previous inventory as it
  // was.
  RETURN_IF_ERROR(cache::WriteConfig(cache_path_, bundle), "write cache");

  // Counts what was written, after filtering; dropped installations appear only in SkippedManaged.
  // A kind not listed here raises ServerCount alone.
  for (const cache::ServerDef& s : bundle.Servers) {
    ++result.ServerCount;
    if (s.Runtime.Kind == "embedded") ++result.EmbeddedCount;
    if (s.Runtime.Kind == "managed_local_mcp") ++result.ManagedLocalMcpCount;
    if (s.Runtime.Kind == "local_cli") ++result.UnsupportedCount;
    if (s.Runtime.Kind == "remote") ++result.RemoteCount;
  }
  if (bin_mgr_) DownloadBinaries(ctx, bundle, &result);
  if (!tools_) return result;

  // Catalogue pre-fetch: failures only log, the inventory is written already.
  auto remotes = bundle.ServersByRuntimeKind("remote");
  if (remotes.empty()) return result;
  toolrouter::Client router("https://" + *org + "." + mcp_domain_ + "/narvex/api",
                            [t = token_]() { return t(); });
  // Taken from the final bundle, filtered and scoped, so a later reader that loads the file
  // reaches the same partition.
  cache::ToolCache partition = tools_->ForBundle(bundle);
  // Guards result and Log, which all the tasks share.
  std::mutex mu;
  std::vector<std::thread> tasks;
  for (const cache::ServerDef& s : remotes) {
    // Each task owns its slug; everything else is captured by reference and stays alive because
    // the threads are joined before Sync returns.
    tasks.emplace_back([&, slug = s.Slug] {
      auto list = router.List(ctx, slug);
      if (!list) {
        std::lock_guard lock(mu);
        ++result.RemoteToolsFailed;
        Log(fmt::format("[sync] warning: tool-router list for {}: {}", slug,
                        list.error().Message()));
        return;
      }
      std::vector<cache::ToolDef> defs;
      for (const toolrouter::ToolListItem& item : list->Result.Tools) {
        cache::ToolDef d;
        d.Name = item.ToolName;
        d.Description = item.ShortDescription;
        defs.push_back(std::move(d));
      }
      // Runs before the mutex is taken, so several threads can be storing at once and only the
      // counting and logging wait for each other.
      auto put = partition.Put(slug, defs);
      std::lock_guard lock(mu);
      if (!put) {
        ++result.RemoteToolsFailed;
        Log(fmt::format("[sync] warning: cache put for {}: {}", slug, put.error().Message()));
        return;
      }
      ++result.RemoteToolsCached;
    });
  }
  // Must precede the return: the tasks use locals of this function, and the counters are complete
  // only now.
  for (std::thread& t : tasks) t.join();
  return result;
}

}  // namespace kestrova::sync
