/*
 * Checks how the process-wide registry turns adapter class names into new adapters. The TCP class
 * is present and default without any registration, a name can be registered only once, and a class
 * added later leaves the default alone.
 */
#include <gtest/gtest.h>

#include "korvan/adapters/KRAdapterRegistry.h"
#include "korvan/adapters/KRCommAdapterIndy.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"

namespace korvan {
namespace {

// Each test runs in its own process (CTest runs test cases one by one), so the process-wide
// registry starts with only the built-in class.

TEST(AdapterRegistry, TheTcpAdapterIsRegisteredAndDefaultBeforeAnyUse) {
  EXPECT_EQ(AdapterClassCount(), 1);
  const auto first = CreateDefaultAdapter();
  const auto second = CreateDefaultAdapter();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second) << "every call makes a new adapter";
  EXPECT_EQ(first->GetAdapterClassName(), "TKRCommAdapterIndy");
  EXPECT_NE(std::dynamic_pointer_cast<TKRCommAdapterIndy>(first), nullptr);
  EXPECT_FALSE(first->IsConnected());
  // With one class registered the valid index is 0, so 1 is the first one out of range.
  EXPECT_THROW((void)CreateAdapter(1), EArgumentOutOfRange);
}

TEST(AdapterRegistry, RegisteringTwiceIsRefusedAndTheFirstClassStaysDefault) {
  const TAdapterClass indy{
      "TKRCommAdapterIndy", [] {
        return std::shared_ptr<TKRAbstractCommAdapter>(std::make_shared<TKRCommAdapterIndy>());
      }};
  try {
    RegisterAdapterClass(indy);
    FAIL() << "no exception";
  } catch (const EMQException& e) {
    // The refusal names the class, and the count below shows that it left the registry unchanged.
    EXPECT_STREQ(e.what(), Format(SAdapterAlreadyRegistered, "TKRCommAdapterIndy").c_str());
  }
  EXPECT_EQ(AdapterClassCount(), 1);

  // The same factory is accepted under another name: the name alone makes a duplicate.
  RegisterAdapterClass({"TOtherAdapter", indy.Create});
  EXPECT_EQ(AdapterClassCount(), 2);
  EXPECT_EQ(CreateDefaultAdapter()->GetAdapterClassName(), "TKRCommAdapterIndy");
}

}  // namespace
}  // namespace korvan
