// Result<T> is a value or an Error; Status is Result<void>.
//
//   Result<Config> Load(std::string_view path);
//   ASSIGN_OR_RETURN(Config cfg, Load(path), "load settings");
//   RETURN_IF_ERROR(Save(cfg));
//
// The optional last argument of both macros wraps the error with that action
// text ("load settings: <cause>"); it may be any expression convertible to
// std::string_view, evaluated only on failure.
#ifndef KESTROVA_LIB_BASE_RESULT_H_
#define KESTROVA_LIB_BASE_RESULT_H_

#include <expected>
#include <string>
#include <utility>

#include "lib/base/error.h"

namespace kestrova::lib::base {

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline Status Ok() { return {}; }

namespace internal {
inline Error MaybeWrap(Error e) { return e; }
template <typename S>
Error MaybeWrap(Error e, S&& action) {
  return Error::Wrap(e, std::forward<S>(action));
}
}  // namespace internal

}  // namespace kestrova::lib::base

#define KESTROVA_CONCAT_INNER_(a, b) a##b
#define KESTROVA_CONCAT_(a, b) KESTROVA_CONCAT_INNER_(a, b)

#define RETURN_IF_ERROR(expr, ...)                                              \
  do {                                                                          \
    auto&& kestrova_status_ = (expr);                                           \
    if (!kestrova_status_.has_value()) {                                        \
      return std::unexpected<::kestrova::lib::base::Error>(                     \
          ::kestrova::lib::base::internal::MaybeWrap(                           \
              std::move(kestrova_status_).error() __VA_OPT__(, ) __VA_ARGS__)); \
    }                                                                           \
  } while (0)

#define ASSIGN_OR_RETURN(lhs, expr, ...)                                    \
  ASSIGN_OR_RETURN_IMPL_(KESTROVA_CONCAT_(kestrova_result_, __LINE__), lhs, \
                         expr __VA_OPT__(, ) __VA_ARGS__)

#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr, ...)                                      \
  auto tmp = (expr);                                                                     \
  if (!tmp.has_value()) {                                                                \
    return std::unexpected<::kestrova::lib::base::Error>(                                \
        ::kestrova::lib::base::internal::MaybeWrap(std::move(tmp).error() __VA_OPT__(, ) \
                                                       __VA_ARGS__));                    \
  }                                                                                      \
  lhs = std::move(tmp).value()

#endif  // KESTROVA_LIB_BASE_RESULT_H_
