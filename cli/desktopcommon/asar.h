// Reading Electron's asar archives: a 16-byte preamble, a JSON index of
// folders and files, then the files' bytes back to back. Files marked
// `unpacked` live beside the archive, in "<archive>.unpacked", under their
// path in the archive.
//
//   ASSIGN_OR_RETURN(std::string pkg, ReadAsarFile(asar, "package.json", 1 << 20));
//   RETURN_IF_ERROR(WalkClaudeDesktopAssetsArchive(asar, [](std::string_view js) { ... }));
//
// Nothing is cached: each call opens the archive, reads the index (at most
// 64 MiB, and never more than the file holds) and then only the members it
// needs, at their recorded positions. Every position and size in the index
// is checked against the archive's length before it is used, and an
// unpacked member whose path could leave "<archive>.unpacked" is refused.
// Thread-safe: calls share nothing.
#ifndef KESTROVA_CLI_DESKTOPCOMMON_ASAR_H_
#define KESTROVA_CLI_DESKTOPCOMMON_ASAR_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace kestrova::cli::desktopcommon {

// The largest JSON index an archive may declare (64 MiB).
inline constexpr uint64_t kMaxAsarHeaderBytes = 0x4000000;
// The largest single asset the walkers read into memory.
inline constexpr uint64_t kMaxAssetBytes = 256u << 20;

// Returned by a visit function to end a walk early; the walkers turn it into
// success.
extern const lib::base::Error kErrStopWalkingAssets;

// Called with the bytes of one ".js" asset.
using AssetVisit = std::function<lib::base::Status(std::string_view bytes)>;

// The bytes of one packed member ("/" between names). Folders, links and
// unpacked members are refused as "is not a packed file"; a member larger
// than `largest` as "is larger than N bytes" (exactly `largest` is fine).
lib::base::Result<std::string> ReadAsarFile(const std::string& archive, std::string_view member,
                                            uint64_t largest);

// Visits every ".js" file under assets/v1 of the archive, members in name
// order at each level, folders walked as they come.
lib::base::Status WalkClaudeDesktopAssetsArchive(const std::string& archive,
                                                 const AssetVisit& visit);

}  // namespace kestrova::cli::desktopcommon

#endif  // KESTROVA_CLI_DESKTOPCOMMON_ASAR_H_
