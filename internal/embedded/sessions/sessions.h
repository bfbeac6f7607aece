// The built-in provider "sessions": the session store offered to agents as
// seven tools (list, get, the current session, fork, compact, export, and
// the import of the host Claude Code state). Internal-only.
//
//   auto p = embedded::sessions::New(confirm_store);
//   p->CallTool(ctx, {.name = "session_list", .arguments = {{"limit", 5}}});
//
// The provider holds nothing: every call opens the store anew, reads without
// the lock and changes it only under the lock, so calls may run at once.
#ifndef KESTROVA_INTERNAL_EMBEDDED_SESSIONS_SESSIONS_H_
#define KESTROVA_INTERNAL_EMBEDDED_SESSIONS_SESSIONS_H_

#include <memory>

#include "internal/embedded/embedded.h"

namespace kestrova::embedded::sessions {

class Provider final : public BaseProvider {
 public:
  explicit Provider(std::shared_ptr<ConfirmationStore> confirm);

  base::Status Start(const base::Context& ctx) override;
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;
};

std::shared_ptr<Provider> New(std::shared_ptr<ConfirmationStore> confirm);

}  // namespace kestrova::embedded::sessions

#endif  // KESTROVA_INTERNAL_EMBEDDED_SESSIONS_SESSIONS_H_
