// The two PCD protocols over one store, and how the platform publishes them.
#include <gtest/gtest.h>

#include "DxeFixture.h"

namespace dxetest {
namespace {

// Reaches both PCD protocols through LocateProtocol, as a driver does, and checks that they read
// and write the same values. A value is found by token space GUID and token number, and calls
// without a GUID use the default token space. Gets and sets are logged with the protocol they came
// through, while unsupported services are refused and recorded as faults. Tests that change the
// board do so before their first lookup, because seeds and omissions take effect when the platform
// is built.
constexpr EFI_GUID kScriptSpace = {0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};

class PcdStoreTest : public DxeFixture {
 protected:
  // Looks the protocol up again on each call. Lookups do not count as PCD accesses, so the log
  // holds only the value calls made through the result.
  EFI_PCD_PROTOCOL* Pi() {
    VOID* found = nullptr;
    EXPECT_EQ(bs()->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &found), EFI_SUCCESS);
    return static_cast<EFI_PCD_PROTOCOL*>(found);
  }
  TOKEN_PCD_PROTOCOL* Token() {
    VOID* found = nullptr;
    EXPECT_EQ(bs()->LocateProtocol(&gTokenPcdProtocolGuid, nullptr, &found), EFI_SUCCESS);
    return static_cast<TOKEN_PCD_PROTOCOL*>(found);
  }
};

TEST_F(PcdStoreTest, BoardSeedsReachBothProtocols) {
  // The text form of kScriptSpace. Both have to name the same GUID, or the first read below would
  // miss the seed.
  board.pcds.push_back({std::string("{A1AFF049-FDEB-442A-B320-13AB4CB72BBC}"), 0x30000, 0x1122334455667788});
  board.pcds.push_back({std::nullopt, 565, 0xCAFE0000});
  EXPECT_EQ(Pi()->Get64(&kScriptSpace, 0x30000), 0x1122334455667788u);
  EXPECT_EQ(Token()->Get64(565), 0xCAFE0000u);
  EXPECT_EQ(Token()->Get64(566), 0u);  // never set
  // Token numbers alone live in the default token space, which the PI protocol also reaches.
  EXPECT_EQ(Pi()->Get64(&sim::PcdStore::DefaultTokenSpace(), 565), 0xCAFE0000u);
  // The same number in another token space is a different token, and an unset one reads as 0.
  EXPECT_EQ(Pi()->Get64(&kScriptSpace, 565), 0u);
}

TEST_F(PcdStoreTest, SetThenGetAndEveryAccessIsRecorded) {
  ASSERT_EQ(Pi()->Set64(&kScriptSpace, 0x30000, 0xABCD), EFI_SUCCESS);
  ASSERT_EQ(Token()->Set64(678, 0x1234), EFI_SUCCESS);
  EXPECT_EQ(Pi()->Get64(&kScriptSpace, 0x30000), 0xABCDu);
  EXPECT_EQ(Token()->Get64(678), 0x1234u);
  // Entries are in call order: two sets, then two gets. Entry 3 is therefore the read of token
  // 678, and a get is logged with the value it returned.
  const auto& accesses = platform().pcd().Accesses();
  ASSERT_EQ(accesses.size(), 4u);
  EXPECT_TRUE(accesses[0].isSet);
  EXPECT_STREQ(accesses[0].protocol, "EFI_PCD_PROTOCOL");
  EXPECT_TRUE(accesses[0].tokenSpace == kScriptSpace);
  EXPECT_EQ(accesses[0].token, 0x30000u);
  EXPECT_EQ(accesses[0].value, 0xABCDu);
  EXPECT_TRUE(accesses[1].isSet);
  EXPECT_STREQ(accesses[1].protocol, "TokenPcdProtocol");
  EXPECT_TRUE(accesses[1].tokenSpace == sim::PcdStore::DefaultTokenSpace());
  EXPECT_FALSE(accesses[3].isSet);
  EXPECT_EQ(accesses[3].value, 0x1234u);
}

TEST_F(PcdStoreTest, NarrowAccessorsShareTheStore) {
  ASSERT_EQ(Token()->Set64(10, 0x1122334455667788), EFI_SUCCESS);
  // Narrow reads keep the low bits: of 0x1122334455667788, 32 bits leave 0x55667788 and 8 bits
  // leave 0x88.
  EXPECT_EQ(Token()->Get32(10), 0x55667788u);
  EXPECT_EQ(Token()->Get16(10), 0x7788u);
  EXPECT_EQ(Token()->Get8(10), 0x88u);
  EXPECT_EQ(Token()->GetBool(10), TRUE);
  // A narrow write replaces the whole value and not just its low byte: the 64-bit read gives 0x5A,
  // not 0x112233445566775A.
  ASSERT_EQ(Token()->Set8(10, 0x5A), EFI_SUCCESS);
  EXPECT_EQ(Token()->Get64(10), 0x5Au);
  ASSERT_EQ(Pi()->Set16(&kScriptSpace, 1, 0xBEEF), EFI_SUCCESS);
  EXPECT_EQ(Token()->Get64Ex(&kScriptSpace, 1), 0xBEEFu);
  ASSERT_EQ(Token()->Set64Ex(&kScriptSpace, 1, 7), EFI_SUCCESS);
  EXPECT_EQ(Pi()->Get32(&kScriptSpace, 1), 7u);
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(PcdStoreTest, OtherServicesAreRefusedAndRecorded) {
  // The first two calls can report a refusal only as a null pointer and a size of 0, which a
  // caller may take for real answers. The fault list is what tells them apart.
  EXPECT_EQ(Pi()->GetPtr(&kScriptSpace, 1), nullptr);
  EXPECT_EQ(Token()->GetSize(1), 0u);
  const EFI_GUID* space = nullptr;
  EXPECT_EQ(Token()->GetNextTokenSpace(&space), EFI_UNSUPPORTED);
  EXPECT_EQ(FaultKinds(),
            (std::vector<std::string>{"unsupported-service", "unsupported-service", "unsupported-service"}));
  EXPECT_EQ(Pi()->Set64(nullptr, 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(HasFault("bad-pcd-guid"));
}

TEST_F(PcdStoreTest, BothProtocolsShareOneHandle) {
  auto pi = platform().handles().HandlesWith(gEfiPcdProtocolGuid);
  auto token = platform().handles().HandlesWith(gTokenPcdProtocolGuid);
  ASSERT_EQ(pi.size(), 1u);
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(pi[0], token[0]);
}

TEST_F(PcdStoreTest, OmittedProtocolsAreNotInstalled) {
  // Has to come before the first use of bs(), since an omission keeps the protocol from being
  // installed and does not remove it later.
  board.omit = {"token_pcd"};
  VOID* found = nullptr;
  EXPECT_EQ(bs()->LocateProtocol(&gTokenPcdProtocolGuid, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_NE(Pi(), nullptr);
}

TEST(PlatformTest, TheNewestPlatformIsActiveUntilItGoes) {
  auto outer = std::make_unique<sim::Platform>(sim::Board{});
  EXPECT_EQ(&sim::Platform::Active(), outer.get());
  {
    sim::Platform inner{sim::Board{}};
    EXPECT_EQ(&sim::Platform::Active(), &inner);
    EXPECT_FALSE(inner.ram().Contains(outer->ram().Base(), 1));
    // Services reach the active platform.
    VOID* buffer = nullptr;
    // Boot services take no argument that names a platform, so they work on whichever one is
    // active, even when called through a particular table.
    ASSERT_EQ(inner.SystemTable()->BootServices->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_SUCCESS);
    EXPECT_TRUE(inner.memory().FindPool(reinterpret_cast<std::uint64_t>(buffer)).has_value());
    EXPECT_FALSE(outer->memory().FindPool(reinterpret_cast<std::uint64_t>(buffer)).has_value());
  }
  EXPECT_EQ(&sim::Platform::Active(), outer.get());
  // Out of order: the outer one goes first, the newer one stays active.
  auto newer = std::make_unique<sim::Platform>(sim::Board{});
  // Destroying the older platform may take only itself out of the order. Going back to a
  // remembered predecessor here would make the wrong one active.
  outer.reset();
  EXPECT_EQ(&sim::Platform::Active(), newer.get());
}

TEST(PlatformTest, AMalformedTokenSpaceIsRejected) {
  sim::Board board;
  board.pcds.push_back({std::string("not-a-guid"), 1, 1});
  // The GUID text is parsed while the platform is built, so a bad seed fails at once and not at
  // the first read.
  EXPECT_THROW(sim::Platform{board}, std::invalid_argument);
}

}  // namespace
}  // namespace dxetest
