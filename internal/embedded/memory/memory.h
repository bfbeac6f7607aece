// The built-in provider "memory": the sealed memory store offered to agents
// as memory_recall (read stored knowledge) and memory_save (change it).
// Internal-only: the gateway starts it during its bootstrap and its calls
// skip policy and data-loss scans.
//
//   auto p = embedded::memory::New(confirm_store);
//   RETURN_IF_ERROR(p->Start(ctx));   // opens ~/.kestrova/memory.sealed
//
// Every successful memory_save writes the file at once, through the store's
// lock-and-replay save, so a `memory` command or another gateway saving the
// same file in between loses nothing. Tool calls may run concurrently; the
// store guards itself. Start runs before calls are served.
#ifndef KESTROVA_INTERNAL_EMBEDDED_MEMORY_MEMORY_H_
#define KESTROVA_INTERNAL_EMBEDDED_MEMORY_MEMORY_H_

#include <memory>
#include <mutex>

#include "internal/embedded/embedded.h"
#include "internal/memory/memory.h"

namespace kestrova::embedded::memory {

using Store = ::kestrova::memory::Store;

class Provider final : public BaseProvider {
 public:
  explicit Provider(std::shared_ptr<ConfirmationStore> confirm);

  // Opens the store; on failure the status is "error" with the failure.
  base::Status Start(const base::Context& ctx) override;
  // Saves the store (only when something changed) and keeps it loaded.
  base::Status Stop(const base::Context& ctx) override;
  embedded::Manifest Manifest() const override;

  // The open store; null before a successful Start.
  std::shared_ptr<Store> GetStore() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Store> store_;
};

std::shared_ptr<Provider> New(std::shared_ptr<ConfirmationStore> confirm);

}  // namespace kestrova::embedded::memory

#endif  // KESTROVA_INTERNAL_EMBEDDED_MEMORY_MEMORY_H_
