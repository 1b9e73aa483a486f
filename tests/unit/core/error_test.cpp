/*
 * Checks that wrapping an error prefixes its message and keeps the cause, and that isError looks
 * through the causes for one particular error value, not for equal text.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace mossgate::core {
namespace {

TEST(ErrorTest, WrapKeepsTheCause) {
  Error cause("connection refused");
  Error wrapped = Error::wrap(cause, "frpc verify");
  EXPECT_EQ(wrapped.message(), "frpc verify: connection refused");
  EXPECT_TRUE(wrapped.cause().sameAs(cause));

  Error own("request failed", cause);
  EXPECT_EQ(own.message(), "request failed");
  EXPECT_TRUE(own.cause().sameAs(cause));

  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().message(), "");
}

TEST(ErrorTest, IsErrorFollowsTheWholeChainByIdentity) {
  const Error target("device disabled");
  Error chain = Error::wrap(Error::wrap(target, "sync"), "agent");
  EXPECT_TRUE(isError(target, target));
  EXPECT_TRUE(isError(chain, target));
  EXPECT_FALSE(isError(chain, Error("device disabled")));  // same text, other value
  EXPECT_FALSE(isError(Error::wrap(Error("x"), "sync"), target));
  EXPECT_FALSE(isError(Error(), target));
  // An empty target matches nothing, so running off the end of a chain can't pass for a hit.
  EXPECT_FALSE(isError(chain, Error()));
}

}  // namespace
}  // namespace mossgate::core
