/*
 * Keeps approvals as a JSON list on disk, each entry tying an installation ID to an executable
 * path and two digests. Load turns the file into a vector through Decode. Trust and Untrust call
 * Load, build a new vector without the given ID and pass it to Save, which replaces the file;
 * Lookup searches what Load returned. A read or decode error ends the call before Save, so a
 * damaged file is not overwritten.
 */
#include "internal/localapproval/store.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "fmt/format.h"
#include "internal/artifact/digest/digest.h"
#include "internal/config/config.h"
#include "internal/fsutil/fsutil.h"
#include "lib/json/json.h"

namespace kestrova::localapproval {

using lib::base::Error;
using lib::base::Fail;
using lib::base::Result;
using lib::base::Status;
using lib::base::Wrap;

namespace {

// Members appear in the file in the order they are set here, since OrderedValue keeps insertion
// order.
Status Save(const std::string& path, const std::vector<Approval>& approvals) {
  lib::json::OrderedValue list = lib::json::OrderedValue::array();
  for (const Approval& a : approvals) {
    lib::json::OrderedValue o = lib::json::OrderedValue::object();
    o["installation_id"] = a.InstallationID;
    o["sha256"] = a.SHA256;
    o["path"] = a.Path;
    o["manifest_sha256"] = a.ManifestSHA256;
    list.push_back(std::move(o));
  }
  lib::json::OrderedValue doc = lib::json::OrderedValue::object();
  doc["approvals"] = std::move(list);
  auto text = lib::json::MarshalIndent(doc);
  if (!text) return Fail(Wrap(text.error(), "marshal local approvals"));
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent and needs no folder.
  if (!dir.empty()) RETURN_IF_ERROR(fsutil::MkdirAll(dir, 0700), "create config dir");
  RETURN_IF_ERROR(fsutil::WriteFileAtomic(path, *text, 0600), "write local approvals");
  return {};
}

// Lenient reading: undeclared members are ignored, wrong types fail.
Result<std::vector<Approval>> Decode(const std::string& bytes) {
  ASSIGN_OR_RETURN(lib::json::Value doc, lib::json::Parse(bytes));
  std::vector<Approval> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(doc.type_name()) +
                " into Go value of type localapproval.document");
  }
  auto it = doc.find("approvals");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) {
    return Fail("json: cannot unmarshal " + std::string(it->type_name()) +
                " into Go struct field document.approvals of type []localapproval.Approval");
  }
  for (const lib::json::Value& item : *it) {
    // A null entry keeps its place as an Approval of four empty strings, and the next Save writes
    // it out as an object.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) {
      return Fail("json: cannot unmarshal " + std::string(item.type_name()) +
                  " into Go struct field document.approvals of type localapproval.Approval");
    }
    Approval a;
    // The pointers lead into this round's a, so writing through field fills it. An absent or null
    // member stays empty, while {"path": 5} fails with Approval.approvals.path in the message.
    for (auto [key, field] :
         {std::pair{"installation_id", &a.InstallationID}, std::pair{"sha256", &a.SHA256},
          std::pair{"path", &a.Path}, std::pair{"manifest_sha256", &a.ManifestSHA256}}) {
      auto f = item.find(key);
      if (f == item.end() || f->is_null()) continue;
      if (!f->is_string()) {
        return Fail(
            fmt::format("json: cannot unmarshal {} into Go struct field "
                        "Approval.approvals.{} of type string",
                        f->type_name(), key));
      }
      *field = f->get<std::string>();
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

std::string Path() {
  return (std::filesystem::path(config::DefaultConfigDir()) / "local-mcp-approvals.json").string();
}

Result<std::vector<Approval>> Load(const std::string& path) {
  auto bytes = fsutil::ReadRegularFile(path);
  if (!bytes) {
    // No file yet counts as no approvals, so the first Trust needs no setup.
    if (fsutil::IsNotExist(bytes.error())) return std::vector<Approval>{};
    return Fail(Wrap(bytes.error(), "read local approvals"));
  }
  // Zero bytes are not valid JSON, so this test must come before Decode.
  if (bytes->empty()) return std::vector<Approval>{};
  auto list = Decode(*bytes);
  if (!list) return Fail(Wrap(list.error(), "parse local approvals"));
  return list;
}

// Both digests are taken before the store is loaded, so a bad manifest or an unreadable executable
// fails with the file unchanged.
Result<Approval> Trust(const std::string& path, const std::string& installation_id,
                       const std::string& executable, const std::string& manifest) {
  if (installation_id.empty()) return Fail("installation ID is required");
  auto manifest_digest = artifact::digest::ManifestDigest(manifest);
  if (!manifest_digest) return Fail(Wrap(manifest_digest.error(), "installation manifest"));
  auto exe_digest = artifact::digest::DigestFile(executable);
  if (!exe_digest) return Fail(Wrap(exe_digest.error(), fmt::format("hash {}", executable)));
  std::error_code ec;
  // lexically_normal works on the text alone and resolves no symbolic links: ./bin/../srv, given
  // in /opt, becomes /opt/srv.
  std::string abs = std::filesystem::absolute(executable, ec).lexically_normal().string();
  if (ec) abs = executable;
  ASSIGN_OR_RETURN(std::vector<Approval> existing, Load(path));
  std::vector<Approval> next;
  // Drops every entry with this ID, duplicates included; the fresh one then goes last, so trusting
  // A in [A, B] gives [B, A].
  for (Approval& a : existing) {
    if (a.InstallationID != installation_id) next.push_back(std::move(a));
  }
  Approval fresh{installation_id, *exe_digest, abs, *manifest_digest};
  next.push_back(fresh);
  RETURN_IF_ERROR(Save(path, next));
  return fresh;
}

Result<bool> Untrust(const std::string& path, const std::string& installation_id) {
  ASSIGN_OR_RETURN(std::vector<Approval> existing, Load(path));
  std::vector<Approval> kept;
  for (Approval& a : existing) {
    if (a.InstallationID != installation_id) kept.push_back(std::move(a));
  }
  // Moving elements out leaves the length of existing unchanged, so equal sizes mean that nothing
  // matched and no write is needed.
  if (kept.size() == existing.size()) return false;
  if (auto s = Save(path, kept); !s) return Fail(s.error());
  return true;
}

// The first match wins. An unknown ID is a success without a value; errors come only from Load.
Result<std::optional<Approval>> Lookup(const std::string& path,
                                       const std::string& installation_id) {
  ASSIGN_OR_RETURN(std::vector<Approval> existing, Load(path));
  for (Approval& a : existing) {
    if (a.InstallationID == installation_id) return std::optional<Approval>(std::move(a));
  }
  return std::optional<Approval>();
}

}  // namespace kestrova::localapproval
