// Assertions over Result<T> and Status that print the error's text.
//
//   ASSERT_OK(store.Save(record));
//   ASSERT_OK_AND_ASSIGN(Config cfg, config::Load(path));
//
// ASSERT_* return from the test function on failure, as gtest's own do, so
// ASSERT_OK_AND_ASSIGN can only be used in functions returning void.
#ifndef KESTROVA_LIB_TESTING_STATUS_MATCHERS_H_
#define KESTROVA_LIB_TESTING_STATUS_MATCHERS_H_

#include <gtest/gtest.h>

#include "lib/base/result.h"

#define KESTROVA_TESTING_CHECK_OK_(expr, fail)                          \
  do {                                                                  \
    auto&& kestrova_ok_ = (expr);                                       \
    if (!kestrova_ok_.has_value())                                      \
      fail() << #expr << " failed: " << kestrova_ok_.error().Message(); \
  } while (0)

#define ASSERT_OK(expr) KESTROVA_TESTING_CHECK_OK_(expr, FAIL)
#define EXPECT_OK(expr) KESTROVA_TESTING_CHECK_OK_(expr, ADD_FAILURE)

#define ASSERT_OK_AND_ASSIGN(lhs, expr) \
  ASSERT_OK_AND_ASSIGN_IMPL_(KESTROVA_CONCAT_(kestrova_assign_, __LINE__), lhs, expr)
#define ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, expr)                               \
  auto tmp = (expr);                                                             \
  ASSERT_TRUE(tmp.has_value()) << #expr << " failed: " << tmp.error().Message(); \
  lhs = std::move(tmp).value()

#endif  // KESTROVA_LIB_TESTING_STATUS_MATCHERS_H_
