// The read tools that look inside a cluster's objects: its TLS certificates
// (from the secrets its status names; dates and names only, never a key)
// and its instances' PostgreSQL logs.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/embedded/cnpg/internal.h"
#include "lib/base/base64.h"
#include "lib/base/clock.h"
#include "lib/base/timefmt.h"

namespace kestrova::embedded::cnpg {
namespace {

using base::Fail;
using base::Result;
using OValue = json::OrderedValue;

// The secret members that hold certificates; "tls.key" and "ca.key" are
// never read.
constexpr const char* kCertKeys[] = {"tls.crt", "ca.crt"};
// 1 MiB, checked before parsing. It also keeps the size within the int that BIO_new_mem_buf takes.
constexpr size_t kMaxCertificateBytes = 1u << 20;
constexpr int64_t kDefaultTailLines = 100;
// The range check, its error message and the tool's schema text all use this constant, so they
// change together.
constexpr int64_t kMaxTailLines = 5000;
// 1 MiB for each instance, not for the whole answer; a cluster with three instances can return up
// to three times this.
constexpr size_t kMaxLogBytes = 1u << 20;

// Writes the name in RFC 2253 form, such as CN=pg-server, into a memory BIO and copies it out.
std::string x509Name(const X509_NAME* n) {
  BIO* b = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(b, n, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  // The data pointer refers to the BIO's own buffer, so the copy has to be made before BIO_free.
  std::string s(data, static_cast<size_t>(len));
  BIO_free(b);
  return s;
}

Result<base::WallTime> asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return Fail("bad certificate time");
  // Certificate times are in UTC, hence timegm; mktime would shift them by the host's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

// Describes the first certificate in the text; further ones in a bundle are not looked at. The
// caller passes now, so that several certificates can be judged at the same instant.
Result<OValue> DescribeCertificate(const std::string& pem, base::WallTime now) {
  if (pem.size() > kMaxCertificateBytes) return Fail("certificate is too large");
  // The BIO reads pem in place without copying it, so pem must stay alive until the parse is done.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (x == nullptr) return Fail("not a PEM certificate");
  OValue out = OValue::object();
  out["subject"] = x509Name(X509_get_subject_name(x));
  out["issuer"] = x509Name(X509_get_issuer_name(x));
  OValue dns = OValue::array();
  // Null when the certificate has no alternative names, which leaves dnsNames an empty array.
  // Otherwise the list is a new allocation that must be freed here.
  if (auto* names = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      // Other kinds of name, such as IP addresses, are left out.
      if (g->type == GEN_DNS) {
        const ASN1_IA5STRING* s = g->d.dNSName;
        dns.push_back(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                  static_cast<size_t>(ASN1_STRING_length(s))));
      }
    }
    GENERAL_NAMES_free(names);
  }
  out["dnsNames"] = std::move(dns);
  // Both times are converted before X509_free, because the get0 calls return pointers into the
  // certificate.
  Result<base::WallTime> nb = asn1Time(X509_get0_notBefore(x));
  Result<base::WallTime> na = asn1Time(X509_get0_notAfter(x));
  X509_free(x);
  if (!nb || !na) return Fail("bad certificate dates");
  out["notBefore"] = base::FormatRFC3339(*nb);
  out["notAfter"] = base::FormatRFC3339(*na);
  // Rounds toward zero twice: 719 hours give 29 days, and a certificate that ran out five hours
  // ago gives 0. Read expired to tell that from one ending today.
  out["expiresInDays"] = std::chrono::duration_cast<std::chrono::hours>(*na - now).count() / 24;
  // The exact moment of notAfter already counts as expired.
  out["expired"] = *na <= now;
  return out;
}

namespace {

// Problems with a single secret or certificate become an error inside its entry, so one bad secret
// does not hide the others.
Result<mcp::CallToolResult> certificates(CNPGProvider& p, const base::Context& ctx, const Json& a) {
  ASSIGN_OR_REFUSE(ClusterRef c, ReadCluster(p, ctx, a));
  // The operator's defaults when the status names none.
  std::vector<std::pair<const char*, std::string>> roles = {
      {"serverCASecret", c.name + "-ca"},
      {"serverTLSSecret", c.name + "-server"},
      {"clientCASecret", c.name + "-ca"},
      {"replicationTLSSecret", c.name + "-replication"},
  };
  const base::WallTime now = base::SystemClock().Now();
  OValue out = OValue::array();
  std::set<std::string> seen;
  for (auto& [role, fallback] : roles) {
    std::string secret = Text(c.cluster, {"status", "certificates", role});
    // For a cluster pg the fallbacks are pg-ca, pg-server, pg-ca and pg-replication. Both CA roles
    // then name the same secret, and each keeps its own entry.
    if (secret.empty()) secret = fallback;
    OValue entry = OValue::object();
    entry["role"] = role;
    entry["secret"] = secret;
    Result<json::Value> s =
        c.client->Get(ctx, {.gvr = kSecrets, .namespace_ = c.ns, .name = secret});
    if (!s) {
      entry["error"] = s.error().Message();
      out.push_back(std::move(entry));
      continue;
    }
    OValue certs = OValue::array();
    for (const char* key : kCertKeys) {
      std::string b64 = Text(*s, {"data", key});
      // A member that is absent or empty is skipped; a secret with neither still gets an entry,
      // with an empty certificates array.
      if (b64.empty()) continue;
      OValue cert = OValue::object();
      cert["key"] = key;
      Result<std::string> pem = base::Base64Decode(b64);
      // A base64 error and a parse error end up in the same result, so the branch below handles
      // both.
      Result<OValue> d = pem ? DescribeCertificate(*pem, now) : Result<OValue>(Fail(pem.error()));
      if (d) {
        cert.update(*d);
      } else {
        cert["error"] = d.error().Message();
      }
      certs.push_back(std::move(cert));
    }
    entry["certificates"] = std::move(certs);
    out.push_back(std::move(entry));
  }
  OValue result = OValue::object();
  result["cluster"] = c.Ref();
  result["secrets"] = std::move(out);
  return JsonResult(result);
}

// The tail range is checked before the cluster is read, so a bad value costs no request.
Result<mcp::CallToolResult> logs(CNPGProvider& p, const base::Context& ctx, const Json& a) {
  int64_t tail = Integer(a, "tail_lines").value_or(kDefaultTailLines);
  if (tail < 1 || tail > kMaxTailLines) {
    return ErrorResult(fmt::format("tail_lines must be from 1 to {}", kMaxTailLines));
  }
  ASSIGN_OR_REFUSE(ClusterRef c, ReadCluster(p, ctx, a));
  ASSIGN_OR_REFUSE(std::vector<json::Value> pods, InstancePods(ctx, c));
  const std::string only = OptionalString(a, "instance").value_or("");
  OValue out = OValue::array();
  for (const auto& pod : pods) {
    const std::string name = Text(pod, {"metadata", "name"});
    // The requested name is only compared with the cluster's own pods. A pod outside the cluster
    // matches nothing and is reported after the loop.
    if (!only.empty() && name != only) continue;
    OValue entry = OValue::object();
    entry["pod"] = name;
    entry["role"] = InstanceRole(pod, c.cluster);
    std::string text;
    bool cut = false;
    lib::kube::QueryPairs q = {{"container", std::string(kPostgresContainer)},
                               {"tailLines", std::to_string(tail)}};
    if (Flag(a, "previous")) q.emplace_back("previous", "true");
    base::Status st = c.client->StreamGet(
        ctx, {.gvr = kPods, .namespace_ = c.ns, .name = name, .subresource = "log"}, q,
        [&](std::string_view chunk) {
          // Takes what still fits. text never grows past the limit, so the subtraction cannot
          // wrap. With 1,048,000 bytes held, a chunk of 1,000 adds 576 and sets cut.
          size_t take = std::min(chunk.size(), kMaxLogBytes - text.size());
          text.append(chunk.substr(0, take));
          // A log that ends exactly at the limit is not marked as cut; that takes at least one
          // more byte.
          cut = take < chunk.size();
          return !cut;
        });
    // When the stream fails, the part already received is dropped and the entry holds just the
    // error.
    if (!st) {
      entry["error"] = st.error().Message();
    } else {
      entry["log"] = text;
      if (cut) entry["truncated"] = fmt::format("log cut at {} bytes", kMaxLogBytes);
    }
    out.push_back(std::move(entry));
  }
  // Only a named instance can be missing. Without one, a cluster that has no pods gives an empty
  // list and no error.
  if (!only.empty() && out.empty()) {
    return ErrorResult(fmt::format("{} is not an instance of cluster {}", only, c.Ref()));
  }
  OValue result = OValue::object();
  result["cluster"] = c.Ref();
  result["instances"] = std::move(out);
  return JsonResult(result);
}

}  // namespace

// The tool's function holds a reference to p, so the provider must outlive any call made through
// it.
void RegisterCertificateTools(CNPGProvider& p) {
  RegisterTools(
      p, {
             {.Name = "get_cluster_certificates",
              .Description = "Show the TLS certificates of a cluster (server, CA, replication): "
                             "subject, issuer, DNS names and expiry. Keys are never read.",
              .InputSchema = ToolSchema({{"name", Prop("string", "Name of the Cluster")},
                                         {"namespace", Prop("string", "Namespace of the Cluster")}},
                                        {"name", "namespace"}),
              .ReadOnly = true,
              .Execute = [&p](const base::Context& ctx,
                              const Json& a) { return certificates(p, ctx, a); }},
         });
}

// Here too the function refers to p rather than owning it. The limits in the schema text are for
// the caller to read; logs enforces them.
void RegisterLogTools(CNPGProvider& p) {
  RegisterTools(
      p, {
             {.Name = "get_cluster_logs",
              .Description = "Read the PostgreSQL logs of a cluster's instances (the postgres "
                             "container of each pod), newest lines last.",
              .InputSchema = ToolSchema(
                  {{"name", Prop("string", "Name of the Cluster")},
                   {"namespace", Prop("string", "Namespace of the Cluster")},
                   {"instance", Prop("string", "Only this instance (pod)")},
                   {"tail_lines", Prop("integer", fmt::format("Lines per instance (default {}, at "
                                                              "most {})",
                                                              kDefaultTailLines, kMaxTailLines))},
                   {"previous", Prop("boolean", "The previous run of the container")}},
                  {"name", "namespace"}),
              .ReadOnly = true,
              .Execute = [&p](const base::Context& ctx, const Json& a) { return logs(p, ctx, a); }},
         });
}

}  // namespace kestrova::embedded::cnpg
