// Writing a device policy file in place: through a temporary file in the
// same folder, synced and renamed over the old one, so a reader sees the
// old file or the new one and never a part.
//
//   RETURN_IF_ERROR(common::WritePolicyFileAtomically(dir, path, doc,
//                                                     ".requirements-XXXXXX.toml", 5, "policy"));
//
// The flush to stable storage goes through the seam below, so tests can fail it.
#ifndef KESTROVA_CLI_COMMON_POLICY_FILE_H_
#define KESTROVA_CLI_COMMON_POLICY_FILE_H_

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/base/seam.h"

namespace kestrova::cli::common {

// Seam: flushing a policy file to stable storage (an errno, 0 for success).
lib::base::Replaceable<std::function<int(int fd)>>& PolicyFileSyncSeam();

// Writes `data` to `path` (0644) through a temporary file made from
// `tmp_template` in `dir` ("XXXXXX" then a suffix of `suffix_len` bytes),
// synced and renamed over it; a failure leaves the old file and no temporary.
// Errors name `what` ("write <what>", "install <what>"); `create_hint` follows
// the failure to create the temporary file.
lib::base::Status WritePolicyFileAtomically(const std::string& dir, const std::string& path,
                                            std::string_view data, std::string_view tmp_template,
                                            int suffix_len, std::string_view what,
                                            std::string_view create_hint = "");

}  // namespace kestrova::cli::common

#endif  // KESTROVA_CLI_COMMON_POLICY_FILE_H_
