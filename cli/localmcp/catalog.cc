/*
 * Talks to the registry's catalogue of local providers, turning JSON replies into plain records
 * and records into JSON bodies. A caller takes a token and base URL from the credential function,
 * puts them in a CatalogClient, and its requests then pass through Do and their replies through
 * the Parse functions. Do builds the URL, caps the reply and turns a status outside 200-299 into
 * an error carrying the status and detail, which WriteInstallation reads back. The HTTP client and
 * the replaceable credential function are shared by the whole process.
 */
#include "cli/common/options.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "cli/localmcp/catalog.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/serve/serve.h"
#include "internal/auth/auth.h"
#include "internal/config/config.h"
#include "internal/toolrouter/client.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"
#include "lib/json/raw.h"
#include "lib/net/http_client.h"
#include "lib/platform/system.h"

namespace kestrova::cli::localmcp {

using common::loadConfig;
using lib::base::Context;
using lib::base::Error;
using lib::base::Result;

namespace json = ::kestrova::lib::json;
using lib::base::Fail;
using lib::base::Quote;
using lib::base::Wrap;

namespace {

// Replies come from the platform: nesting beyond this is refused before a
// value is built.
constexpr int kMaxReplyDepth = 256;

// The size test must come first, as std::equal here reads as many characters of b as a has. The
// casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A number in its shortest decimal form, as a loc element is printed.
std::string plainNumber(const json::Value& v) {
  if (v.is_number_integer()) return v.dump();
  // to_chars gives the shortest text that reads back to the same double, so 1.5 prints as "1.5"
  // and 1.0 as "1". That never nears 64 characters, so the buffer cannot run out.
  double d = v.get<double>();
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Joins validation errors into one line: loc ["body", "tools", 0] with msg "field required"
// becomes "body.tools.0: field required". It is all or nothing: one item of another shape gives
// nullopt, and catalogErrorDetail then shows the JSON text instead of a partial list. An empty
// array also gives nullopt.
std::optional<std::string> locMsgDetail(const json::Value& detail) {
  if (!detail.is_array() || detail.empty()) return std::nullopt;
  std::vector<std::string> items;
  for (const json::Value& item : detail) {
    if (!item.is_object()) return std::nullopt;
    auto loc = item.find("loc");
    auto msg = item.find("msg");
    if (loc == item.end() || !loc->is_array() || msg == item.end() || !msg->is_string()) {
      return std::nullopt;
    }
    std::vector<std::string> parts;
    for (const json::Value& l : *loc) {
      if (l.is_string()) {
        parts.push_back(l.get<std::string>());
      } else if (l.is_number()) {
        parts.push_back(plainNumber(l));
      } else {
        return std::nullopt;
      }
    }
    items.push_back(fmt::format("{}: {}", fmt::join(parts, "."), msg->get<std::string>()));
  }
  return fmt::format("{}", fmt::join(items, "; "));
}

// Member readers of a reply object: absent and null give the zero value, a
// member of another type fails.
Result<std::string> str(const json::Value& o, const char* key, std::string_view what) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("{}: {} is not a string", what, Quote(key)));
  return it->get<std::string>();
}

// Keeps a missing or null member (nullopt) apart from an empty string, which str cannot do.
Result<std::optional<std::string>> optStr(const json::Value& o, const char* key,
                                          std::string_view what) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Fail(fmt::format("{}: {} is not a string", what, Quote(key)));
  return std::optional<std::string>(it->get<std::string>());
}

Result<bool> boolean(const json::Value& o, const char* key, std::string_view what) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return false;
  if (!it->is_boolean()) return Fail(fmt::format("{}: {} is not a boolean", what, Quote(key)));
  return it->get<bool>();
}

// Unlike the readers above, a null member is not treated as absent: it yields the text "null".
// Only a missing key gives the empty string, which is what EncodeCatalogWrite tests before leaving
// a schema out.
Result<std::string> raw(const json::Value& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::string();
  return json::Marshal(*it);
}

// The depth check has to run on the text before Parse, since its purpose is to refuse deep nesting
// before a value is built.
Result<json::Value> parseReply(std::string_view body) {
  RETURN_IF_ERROR(json::CheckDepth(body, kMaxReplyDepth));
  return json::Parse(body);
}

Result<CatalogEntry> entryFrom(const json::Value& v) {
  constexpr std::string_view kWhat = "catalog entry";
  if (!v.is_object()) return Fail("catalog entry is not an object");
  CatalogEntry e;
  ASSIGN_OR_RETURN(e.ID, str(v, "id", kWhat));
  ASSIGN_OR_RETURN(e.Slug, str(v, "slug", kWhat));
  ASSIGN_OR_RETURN(e.Name, str(v, "name", kWhat));
  ASSIGN_OR_RETURN(e.Description, optStr(v, "description", kWhat));
  ASSIGN_OR_RETURN(e.RequiresAuth, boolean(v, "requires_auth", kWhat));
  ASSIGN_OR_RETURN(e.CredentialSchema, raw(v, "credential_schema"));
  ASSIGN_OR_RETURN(e.ConfigurationSchema, raw(v, "configuration_schema"));
  // A missing or null runtime is accepted and leaves RuntimeKind and RuntimeRef empty. FindByRef
  // passes over such an entry because its kind does not match.
  if (auto rt = v.find("runtime"); rt != v.end() && !rt->is_null()) {
    if (!rt->is_object()) return Fail("catalog entry: \"runtime\" is not an object");
    ASSIGN_OR_RETURN(e.RuntimeKind, str(*rt, "kind", "runtime"));
    ASSIGN_OR_RETURN(e.RuntimeRef, str(*rt, "ref", "runtime"));
    if (auto art = rt->find("artifact"); art != rt->end() && !art->is_null()) {
      if (!art->is_object()) return Fail("runtime: \"artifact\" is not an object");
      ASSIGN_OR_RETURN(e.ArtifactManifest, optStr(*art, "manifest", "artifact"));
    }
  }
  return e;
}

Result<Installation> installationFrom(const json::Value& v) {
  constexpr std::string_view kWhat = "installation";
  if (!v.is_object()) return Fail("installation is not an object");
  Installation i;
  ASSIGN_OR_RETURN(i.ID, str(v, "id", kWhat));
  ASSIGN_OR_RETURN(i.CatalogID, str(v, "catalog_id", kWhat));
  ASSIGN_OR_RETURN(i.Slug, str(v, "slug", kWhat));
  ASSIGN_OR_RETURN(i.Name, str(v, "name", kWhat));
  ASSIGN_OR_RETURN(i.Enabled, boolean(v, "enabled", kWhat));
  ASSIGN_OR_RETURN(i.Configuration, raw(v, "configuration"));
  ASSIGN_OR_RETURN(i.Availability, optStr(v, "availability", kWhat));
  return i;
}

// One malformed item fails the whole list, so callers never work from a list with entries silently
// dropped. An empty array is a success with no items.
template <typename T>
Result<std::vector<T>> listOf(std::string_view body, Result<T> (*one)(const json::Value&)) {
  ASSIGN_OR_RETURN(json::Value v, parseReply(body));
  if (!v.is_array()) return Fail("reply is not a JSON array");
  std::vector<T> out;
  for (const json::Value& item : v) {
    ASSIGN_OR_RETURN(T t, one(item));
    out.push_back(std::move(t));
  }
  return out;
}

// A raw member text as a value of the record being written.
Result<json::OrderedValue> rawValue(const std::string& text) { return json::ParseOrdered(text); }

}  // namespace

// Goes from the most readable form to the least: a string, then loc and msg items, then the JSON
// text of "detail". A body that is not JSON, is not an object or has no "detail" comes back
// trimmed, so a plain-text error page still reaches the user.
std::string catalogErrorDetail(std::string_view body) {
  const std::string trimmed(lib::base::TrimSpace(body));
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return trimmed;
  auto it = v->find("detail");
  if (it == v->end()) return trimmed;
  if (it->is_string()) return it->get<std::string>();
  if (auto items = locMsgDetail(*it)) return *items;
  // The raw text of "detail" as the reply spelled it.
  if (auto members = json::RawMembers(body)) {
    // Walks from the end so that the last of several "detail" members is the one shown.
    for (auto it2 = members->rbegin(); it2 != members->rend(); ++it2) {
      if (it2->first == "detail") return std::string(it2->second);
    }
  }
  return it->dump();
}

Result<std::string> CatalogClient::Do(const Context& ctx, std::string_view method,
                                      std::string_view suffix,
                                      const std::optional<std::string>& body) const {
  // Created on first use, shared by every CatalogClient and never deleted, so no destructor runs
  // for it at exit.
  static const lib::net::Client* client =
      new lib::net::Client(lib::net::ClientOptions{.timeout = kCatalogRequestTimeout});
  // The suffix is appended as it stands, so BasePath must suit the method called. FindByRef sends
  // an empty suffix and fits the default kCatalogPath; FindCatalog and the installation methods
  // add "/catalog" or "/installations" and need kLocalProvidersPath, or the path would end in
  // "/catalog/catalog".
  const std::string url =
      BaseURL + (BasePath.empty() ? std::string(kCatalogPath) : BasePath) + std::string(suffix);
  lib::net::Request req{.method = std::string(method), .url = url};
  req.headers = {{"Authorization", "Bearer " + Token}, {"Accept", "application/json"}};
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = *body;
  }
  std::string reply;
  bool cut = false;
  // The head callback accepts every status, because the body of a refusal is needed for its
  // detail.
  auto head = client->Stream(
      ctx, req, [](const lib::net::Response&) { return true; },
      [&](std::string_view chunk) {
        // The reply never grows past the limit, so this subtraction cannot wrap. With 8,388,000 of
        // the 8,388,608 bytes held, room is 608: a chunk of 1,000 adds 608 bytes and ends the
        // stream. A chunk of exactly 608 also ends it.
        const size_t room = kCatalogMaxReplyBytes - reply.size();
        reply.append(chunk.substr(0, room));
        if (chunk.size() >= room) cut = true;
        return !cut;
      });
  const std::string what = fmt::format("{} {}", method, url);
  if (!head) {
    const Error& err = head.error();
    // Drops the outermost layer of the transport error when it has a cause, then puts the method
    // and URL in front. No CatalogAPIError is attached here, as there was no reply status.
    return Fail(Wrap(err.Cause() ? *err.Cause() : err, what));
  }
  const int status = head->status;
  if (status >= 200 && status <= 299) return reply;
  const std::string detail = catalogErrorDetail(reply);
  const std::string action = Action.empty() ? std::string("publish") : Action;
  std::string message;
  // Redirect statuses that reach this point are reported as refusals too. With Action "install", a
  // 409 reads "registry rejected the install (409): " and the detail, while a 404 names the method
  // and URL, since a wrong path is a likely cause.
  switch (status) {
    case 401:
      message = fmt::format(
          "registry refused the credential (401 {}): sign in again, or check the Terraform "
          "provider credential has not been rotated or revoked",
          detail);
      break;
    case 403:
      message = fmt::format(
          "registry refused the {} (403 {}): the credential must be an admin of the organization "
          "(a Terraform provider credential is)",
          action, detail);
      break;
    case 404: message = fmt::format("{}: 404 {}", what, detail); break;
    default: message = fmt::format("registry rejected the {} ({}): {}", action, status, detail);
  }
  // The payload lets a caller test the status and detail without matching the message text.
  return Fail(Error::WithPayload(std::move(message), CatalogAPIError{status, detail}));
}

// No match is a success holding an empty optional; an error means the request or the parsing
// failed.
Result<std::optional<CatalogEntry>> CatalogClient::FindByRef(const Context& ctx,
                                                             std::string_view ref) const {
  ASSIGN_OR_RETURN(std::string body, Do(ctx, "GET", "", std::nullopt));
  ASSIGN_OR_RETURN(std::vector<CatalogEntry> list, ParseCatalogList(body), "parse catalog list");
  for (CatalogEntry& e : list) {
    if (e.RuntimeKind == kManagedLocalRuntime && e.RuntimeRef == ref) {
      return std::optional<CatalogEntry>(std::move(e));
    }
  }
  return std::optional<CatalogEntry>();
}

Result<CatalogEntry> CatalogClient::Write(const Context& ctx, std::string_view method,
                                          std::string_view suffix, const CatalogWrite& w) const {
  // Encoding comes first, so a schema text that is not valid JSON fails before anything is sent.
  ASSIGN_OR_RETURN(std::string body, EncodeCatalogWrite(w));
  ASSIGN_OR_RETURN(std::string reply, Do(ctx, method, suffix, body));
  ASSIGN_OR_RETURN(CatalogEntry e, ParseCatalogEntry(reply), "parse catalog response");
  return e;
}

Result<CatalogEntry> CatalogClient::FindCatalog(const Context& ctx, std::string_view text) const {
  ASSIGN_OR_RETURN(std::string body, Do(ctx, "GET", "/catalog", std::nullopt));
  ASSIGN_OR_RETURN(std::vector<CatalogEntry> list, ParseCatalogList(body), "parse catalog list");
  // Each key gets its own pass over the full list, so precedence does not depend on the reply's
  // order: if the first entry's slug equals the text and the fifth entry's id does, the fifth is
  // returned.
  for (const CatalogEntry& e : list) {
    if (equalFoldASCII(e.ID, text)) return e;
  }
  for (const CatalogEntry& e : list) {
    if (e.Slug == text) return e;
  }
  for (const CatalogEntry& e : list) {
    // Without the empty check, an empty text could match an entry that has no runtime. The runtime
    // kind is not compared here, unlike in FindByRef.
    if (!e.RuntimeRef.empty() && e.RuntimeRef == text) return e;
  }
  return Fail(fmt::format(
      "no catalog entry matches {} by id, slug or ref; publish it first ('kestrova local-mcp "
      "publish') or check the spelling",
      Quote(text)));
}

// The request carries no filter: the full list is fetched and narrowed here, and no match gives an
// empty vector.
Result<std::vector<Installation>> CatalogClient::ListInstallations(
    const Context& ctx, std::string_view catalog_id) const {
  ASSIGN_OR_RETURN(std::string body, Do(ctx, "GET", "/installations", std::nullopt));
  ASSIGN_OR_RETURN(std::vector<Installation> list, ParseInstallationList(body),
                   "parse installation list");
  std::vector<Installation> out;
  for (Installation& i : list) {
    if (equalFoldASCII(i.CatalogID, catalog_id)) out.push_back(std::move(i));
  }
  return out;
}

// The body arrives already encoded, so availability_sent must tell truthfully whether it holds
// that member; it decides whether a 422 may be explained as an unsupported option.
Result<Installation> CatalogClient::WriteInstallation(const Context& ctx, std::string_view method,
                                                      std::string_view suffix,
                                                      const std::string& body,
                                                      bool availability_sent) const {
  auto reply = Do(ctx, method, "/installations" + std::string(suffix), body);
  if (!reply) {
    const auto* api = reply.error().As<CatalogAPIError>();
    // The api pointer is null for failures without a status, such as a timeout. A 422 whose detail
    // does not mention availability is passed on unchanged, so other validation errors keep their
    // own wording.
    if (availability_sent && api && api->Status == 422 &&
        api->Detail.find("availability") != std::string::npos) {
      return Fail(Wrap(reply.error(),
                       "this platform version does not support --availability (it needs v2.53 "
                       "or newer); re-run without it"));
    }
    return Fail(reply.error());
  }
  ASSIGN_OR_RETURN(Installation i, ParseInstallation(*reply), "parse installation response");
  return i;
}

Result<std::string> EncodeCatalogWrite(const CatalogWrite& w) {
  json::OrderedValue o = json::OrderedValue::object();
  o["slug"] = w.Slug;
  o["name"] = w.Name;
  // A missing description is sent as an explicit null, while the schemas below are left out when
  // empty.
  o["description"] = w.Description ? json::OrderedValue(*w.Description) : json::OrderedValue();
  o["requires_auth"] = w.RequiresAuth;
  if (!w.CredentialSchema.empty()) {
    ASSIGN_OR_RETURN(o["credential_schema"], rawValue(w.CredentialSchema), "credential_schema");
  }
  if (!w.ConfigurationSchema.empty()) {
    ASSIGN_OR_RETURN(o["configuration_schema"], rawValue(w.ConfigurationSchema),
                     "configuration_schema");
  }
  json::OrderedValue rt = json::OrderedValue::object();
  rt["kind"] = kManagedLocalRuntime;
  rt["ref"] = w.Ref;
  rt["minimum_cli_version"] = w.MinimumCLIVersion;
  rt["artifact"] = w.Artifact.ToJSON();
  o["runtime"] = std::move(rt);
  json::OrderedValue tools = json::OrderedValue::array();
  for (const artifactpublish::Tool& t : w.Tools) {
    json::OrderedValue jt = json::OrderedValue::object();
    jt["name"] = t.Name;
    jt["description"] = t.Description;
    // The schema goes through text because the record being built uses a different value type from
    // the tool's own.
    ASSIGN_OR_RETURN(std::string schema, json::Marshal(t.InputSchema));
    ASSIGN_OR_RETURN(jt["input_schema"], rawValue(schema));
    tools.push_back(std::move(jt));
  }
  o["tools"] = std::move(tools);
  return json::Marshal(o);
}

Result<std::string> EncodeInstallationCreate(const InstallationCreate& c) {
  json::OrderedValue o = json::OrderedValue::object();
  o["catalog_id"] = c.CatalogID;
  o["slug"] = c.Slug;
  o["name"] = c.Name;
  o["enabled"] = c.Enabled;
  // A map: its keys sorted.
  ASSIGN_OR_RETURN(
      std::string config,
      json::Marshal(c.Configuration.is_null() ? json::Value::object() : c.Configuration));
  ASSIGN_OR_RETURN(o["configuration"], rawValue(config));
  if (c.Availability) o["availability"] = *c.Availability;
  return json::Marshal(o);
}

// The body names no installation, so the target has to come from the request path. Configuration
// is always sent, with "{}" standing in for an empty text, while an unset availability is omitted.
Result<std::string> EncodeInstallationUpdate(const InstallationUpdate& u) {
  json::OrderedValue o = json::OrderedValue::object();
  o["enabled"] = u.Enabled;
  ASSIGN_OR_RETURN(o["configuration"], rawValue(u.Configuration.empty() ? "{}" : u.Configuration),
                   "configuration");
  if (u.Availability) o["availability"] = *u.Availability;
  return json::Marshal(o);
}

Result<std::vector<CatalogEntry>> ParseCatalogList(std::string_view body) {
  return listOf<CatalogEntry>(body, &entryFrom);
}

Result<CatalogEntry> ParseCatalogEntry(std::string_view body) {
  ASSIGN_OR_RETURN(json::Value v, parseReply(body));
  return entryFrom(v);
}

Result<std::vector<Installation>> ParseInstallationList(std::string_view body) {
  return listOf<Installation>(body, &installationFrom);
}

Result<Installation> ParseInstallation(std::string_view body) {
  ASSIGN_OR_RETURN(json::Value v, parseReply(body));
  return installationFrom(v);
}

// The organisation becomes the first label of the host name, so a token that does not name exactly
// one stops here, before a request is made.
Result<std::string> publishBaseURL(const std::string& token, const std::string& mcp_domain) {
  auto org = toolrouter::OrgSlugFromJWT(token);
  if (!org) {
    return Fail(Error::WithCauses(
        fmt::format("the credential names no single organization ({})", org.error().Message()),
        {org.error()}));
  }
  return fmt::format("https://{}.{}", *org, mcp_domain);
}

// Returns a reference to the one shared function object, so assigning through it changes every
// later call in the process until it is put back.
CatalogCredentialsFunc& catalogCredentialsFunc() {
  static auto* f = new CatalogCredentialsFunc(
      [](const Context& ctx, const std::string& id_option,
         const std::string& secret_option) -> Result<CatalogCredentials> {
        ASSIGN_OR_RETURN(config::Config cfg, loadConfig());
        ASSIGN_OR_RETURN(
            serve::M2MCreds m2m,
            serve::resolveM2MCreds(id_option, secret_option, cfg.Auth.ClientID,
                                   [](std::string_view n) { return lib::platform::LookupEnv(n); }));
        auth::AuthManagerConfig ac{.RealmURL = cfg.Auth.KeycloakRealmURL};
        // A resolved client id and secret take precedence over the stored sign-in. CredPath is set
        // only in the other branch, where the stored credential for this product and environment
        // is used.
        if (m2m.on) {
          ac.ClientID = m2m.client_id;
          ac.ClientSecret = m2m.client_secret;
        } else {
          ac.ClientID = cfg.Auth.ClientID;
          ac.CredPath = config::CredentialPath(cfg.Product, cfg.Environment);
        }
        auto mgr = auth::NewAuthManager(ac);
        auto token = mgr->GetAccessTokenContext(ctx);
        if (!token) {
          // Advice to sign in would mislead someone using client credentials, so that failure gets
          // its own wording.
          if (m2m.on) return Fail(Wrap(token.error(), "client credentials login"));
          return Fail(Error::WithCauses(
              fmt::format("not signed in ({}); run 'kestrova auth login', or set "
                          "KESTROVA_CLIENT_ID and KESTROVA_CLIENT_SECRET to a Terraform "
                          "provider credential",
                          token.error().Message()),
              {token.error()}));
        }
        ASSIGN_OR_RETURN(std::string base, publishBaseURL(*token, cfg.Platform.MCPDomain));
        return CatalogCredentials{.Token = *token, .BaseURL = std::move(base)};
      });
  return *f;
}

}  // namespace kestrova::cli::localmcp
