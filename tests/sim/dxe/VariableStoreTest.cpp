// GetVariable and SetVariable through EFI_RUNTIME_SERVICES.
#include <gtest/gtest.h>

#include <vector>

#include "DxeFixture.h"

namespace dxetest {
namespace {

// Calls GetVariable and SetVariable through the runtime services table and checks the status,
// size, bytes and attributes that come back. SetUp makes a 34-byte value and gives it to the
// board, which seeds the setup variable the read tests look for. Two tests alter the board
// instead, and do so before their first rt() call. The size argument carries the buffer size in
// and the variable's size out, so the tests set it again before reusing it.
constexpr EFI_GUID kSetupGuid = {0x95FDEB3E, 0xB1C9, 0x4EB7, {0xA9, 0x36, 0x86, 0x15, 0x4A, 0x5F, 0xA7, 0x60}};
constexpr CHAR16 kSetupName[] = u"AmdPlatformSetup";

class VariableStoreTest : public DxeFixture {
 protected:
  // The bytes run from 0xA0 to 0xC1 and never equal 0xEE, the filler of the read buffers, so a
  // missed or extra write shows up.
  void SetUp() override {
    setup.resize(34);
    for (std::size_t i = 0; i < setup.size(); ++i) {
      setup[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    board.amdPlatformSetup = setup;
  }
  std::vector<std::uint8_t> setup;
};

TEST_F(VariableStoreTest, TheBoardSeedsTheSetupVariable) {
  std::vector<std::uint8_t> data(64, 0xEE);
  UINTN size = data.size();
  UINT32 attributes = 0;
  ASSERT_EQ(rt()->GetVariable(kSetupName, &kSetupGuid, &attributes, &size, data.data()), EFI_SUCCESS);
  EXPECT_EQ(size, 34u);
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.begin() + 34), setup);
  EXPECT_EQ(data[34], 0xEE);  // nothing written past the variable
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  // Attributes are optional.
  size = data.size();
  EXPECT_EQ(rt()->GetVariable(kSetupName, &kSetupGuid, nullptr, &size, data.data()), EFI_SUCCESS);
}

TEST_F(VariableStoreTest, ATooSmallBufferGetsTheNeededSize) {
  // One byte short of the 34 needed: the call must report 34 and leave the buffer as it was, with
  // no partial copy.
  std::vector<std::uint8_t> data(33, 0xEE);
  UINTN size = data.size();
  ASSERT_EQ(rt()->GetVariable(kSetupName, &kSetupGuid, nullptr, &size, data.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 34u);
  EXPECT_EQ(data, std::vector<std::uint8_t>(33, 0xEE));
  // A size of 0 with NULL data asks only for the size. NULL data with a size of 64 is an invalid
  // parameter instead, as RefusalsFollowUefi checks.
  size = 0;
  ASSERT_EQ(rt()->GetVariable(kSetupName, &kSetupGuid, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 34u);
}

TEST_F(VariableStoreTest, RefusalsFollowUefi) {
  std::vector<std::uint8_t> data(64);
  EFI_GUID otherVendor = kSetupGuid;
  // Turns the last GUID byte from 0x60 into 0x61, so a match that ignored even the final bit would
  // fail the "other vendor" case.
  otherVendor.Data4[7] ^= 1;
  struct Case {
    const char* what;
    const CHAR16* name;
    const EFI_GUID* vendor;
    bool withSize;
    bool withData;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"other name", u"AmdPlatformSetupX", &kSetupGuid, true, true, EFI_NOT_FOUND},
      {"other vendor", kSetupName, &otherVendor, true, true, EFI_NOT_FOUND},
      {"NULL name", nullptr, &kSetupGuid, true, true, EFI_INVALID_PARAMETER},
      {"NULL vendor", kSetupName, nullptr, true, true, EFI_INVALID_PARAMETER},
      {"NULL size", kSetupName, &kSetupGuid, false, true, EFI_INVALID_PARAMETER},
      {"NULL data, size large enough", kSetupName, &kSetupGuid, true, false, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Set anew for each case, because a call may overwrite it.
    UINTN size = data.size();
    EXPECT_EQ(rt()->GetVariable(c.name, c.vendor, nullptr, c.withSize ? &size : nullptr,
                                c.withData ? data.data() : nullptr),
              c.expected)
        << c.what;
  }
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(VariableStoreTest, SetVariableWritesReplacesAndDeletes) {
  const CHAR16 name[] = u"Scratch";
  std::uint8_t value[3] = {1, 2, 3};
  const UINT32 access = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  ASSERT_EQ(rt()->SetVariable(name, &kGuidA, access, sizeof(value), value), EFI_SUCCESS);
  std::uint8_t read[8] = {};
  UINTN size = sizeof(read);
  ASSERT_EQ(rt()->GetVariable(name, &kGuidA, nullptr, &size, read), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(read[2], 3);
  // An existing variable keeps its attributes; runtime access needs boot service access.
  EXPECT_EQ(rt()->SetVariable(name, &kGuidA, access | EFI_VARIABLE_NON_VOLATILE, 1, value), EFI_INVALID_PARAMETER);
  // No variable named "Other" exists, so the attributes alone cause this refusal.
  EXPECT_EQ(rt()->SetVariable(u"Other", &kGuidA, EFI_VARIABLE_RUNTIME_ACCESS, 1, value), EFI_INVALID_PARAMETER);
  // NULL data is refused for size 1 but accepted below for size 0, where there is nothing to copy.
  EXPECT_EQ(rt()->SetVariable(name, &kGuidA, access, 1, nullptr), EFI_INVALID_PARAMETER);
  // Size zero deletes.
  ASSERT_EQ(rt()->SetVariable(name, &kGuidA, access, 0, nullptr), EFI_SUCCESS);
  size = sizeof(read);
  EXPECT_EQ(rt()->GetVariable(name, &kGuidA, nullptr, &size, read), EFI_NOT_FOUND);
  // The variable is already gone, so a second delete finds nothing.
  EXPECT_EQ(rt()->SetVariable(name, &kGuidA, access, 0, nullptr), EFI_NOT_FOUND);
}

TEST_F(VariableStoreTest, AbsentVariableServicesAreUnsupportedWithoutAFault) {
  board.omit.insert("variables");
  std::vector<std::uint8_t> data(64);
  UINTN size = data.size();
  // The call still goes through the table, so the entry must stay callable when the services are
  // left out.
  EXPECT_EQ(rt()->GetVariable(kSetupName, &kSetupGuid, nullptr, &size, data.data()), EFI_UNSUPPORTED);
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(VariableStoreTest, NoBoardSetupMeansNoVariable) {
  // Drops the value SetUp stored. The services themselves remain, hence EFI_NOT_FOUND and not
  // EFI_UNSUPPORTED.
  board.amdPlatformSetup.reset();
  std::vector<std::uint8_t> data(64);
  UINTN size = data.size();
  EXPECT_EQ(rt()->GetVariable(kSetupName, &kSetupGuid, nullptr, &size, data.data()), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace dxetest
