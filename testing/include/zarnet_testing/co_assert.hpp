#pragma once

// gtest's ASSERT_* end a function with `return`; in a coroutine body this records
// the failure and ends it with `co_return` instead.

#include <gtest/gtest.h>

#define CO_ASSERT(cond)                  \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (false)
