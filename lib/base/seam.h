// Replaceable<Fn> is a package-level operating-system seam: a function value
// that production code calls and tests swap out for the length of a scope.
//
//   base::ScopedOverride env(base::LookupEnvSeam(), [](std::string_view) { return
//   std::optional<std::string>("x"); }); base::Getenv("HOME");   // "x" until `env` goes out of
//   scope
//
// Get() and Set() are thread-safe; an override is meant to be installed
// before the code under test starts its threads and removed after they end.
#ifndef KESTROVA_LIB_BASE_SEAM_H_
#define KESTROVA_LIB_BASE_SEAM_H_

#include <mutex>
#include <utility>

namespace kestrova::lib::base {

template <typename Fn>
class Replaceable {
 public:
  explicit Replaceable(Fn initial) : fn_(std::move(initial)) {}
  Replaceable(const Replaceable&) = delete;
  Replaceable& operator=(const Replaceable&) = delete;

  // A copy, so a call in progress is unaffected by a concurrent Set.
  Fn Get() const {
    std::lock_guard lock(mu_);
    return fn_;
  }
  // Installs fn and returns the value it replaced.
  Fn Set(Fn fn) {
    std::lock_guard lock(mu_);
    std::swap(fn_, fn);
    return fn;
  }

 private:
  mutable std::mutex mu_;
  Fn fn_;
};

// Installs a value for the life of this object, then restores the old one.
template <typename Fn>
class [[nodiscard]] ScopedOverride {
 public:
  template <typename F>
  ScopedOverride(Replaceable<Fn>& seam, F&& fn)
      : seam_(seam), previous_(seam.Set(Fn(std::forward<F>(fn)))) {}
  ~ScopedOverride() { seam_.Set(std::move(previous_)); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  Replaceable<Fn>& seam_;
  Fn previous_;
};

template <typename Fn, typename F>
ScopedOverride(Replaceable<Fn>&, F&&) -> ScopedOverride<Fn>;

}  // namespace kestrova::lib::base

#endif  // KESTROVA_LIB_BASE_SEAM_H_
