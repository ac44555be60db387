// The recorder at the lock points: the DXE lock closes and saves the script, SMM
// ready-to-lock hands the record to the SMM copy, and the runtime hand-off freezes the
// boot-time script in the vault.
#include <cstring>
#include <optional>
#include <vector>

#include "Protocol/SmmBootSignals.h"
#include "Protocol/SmmReadyToLock.h"
#include "RecorderFixture.h"

namespace test {
namespace {

constexpr UINT64 kRegister = 1ull << 24 | 0x4C;

class LockPointsTest : public RecorderFixture {
 protected:
  // A DXE image (index 0) and an SMM image (index 1), both started as the platform starts them.
  void StartBoth() {
    dxe_ = Bind();
    ASSERT_EQ(Init(dxe_), EFI_SUCCESS);
    smm_ = Bind();
    ASSERT_EQ(InitInSmm(smm_), EFI_SUCCESS);
  }
  BootScriptPrivateData& DxeRecord() { return *reinterpret_cast<BootScriptPrivateData*>(ScriptSetting()); }
  BootScriptPrivateData SmmCopy() {
    BootScriptPrivateData copy{};
    InSmm([&] { std::memcpy(&copy, reinterpret_cast<void*>(SmmScriptSetting()), sizeof copy); });
    return copy;
  }
  std::size_t Requests() { return platform().vault().Requests().size(); }
  std::optional<sim::VaultCopyView> Kept(const EFI_GUID& id) { return platform().vault().Find(id); }
  void InstallSmmLock() { ASSERT_EQ(platform().smm().InstallProtocol(gEfiSmmReadyToLockProtocolGuid), EFI_SUCCESS); }

  std::size_t dxe_ = 0;
  std::size_t smm_ = 0;
};

TEST_F(LockPointsTest, TheDxeLockClosesTheScriptAndSavesTheWholeAreaAndItsAddress) {
  StartBoth();
  EXPECT_FALSE(DxeRecord().Locked);  // the immediate signal at start-up found no lock
  EXPECT_EQ(Requests(), 0u);
  for (UINT32 i = 0; i < 5; ++i) {
    ASSERT_EQ(Record32(kRegister, i, dxe_), EFI_SUCCESS);
  }
  UINT32 used = DxeRecord().UsedLength;
  InstallDxeLock();
  EXPECT_TRUE(DxeRecord().Locked);

  auto table = Kept(ScriptDataVaultId);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->length, 16384u);
  EXPECT_EQ(table->attributes, VaultAttributeRestoreInPlace);
  EXPECT_EQ(table->savedFrom, DxeRecord().TableAddress);
  EXPECT_EQ(std::vector<std::uint8_t>(table->bytes.begin() + used, table->bytes.begin() + used + 3),
            (std::vector<std::uint8_t>{0xFF, 0x00, 0x03}));
  BootScriptTableHeader header;
  std::memcpy(&header, table->bytes.data(), sizeof header);
  EXPECT_EQ(header.ScriptLength, used + 3);

  auto address = Kept(ScriptAddressVaultId);
  ASSERT_TRUE(address);
  EXPECT_EQ(address->length, 8u);
  EXPECT_EQ(address->attributes, VaultAttributeRestoreInPlace);
  EXPECT_EQ(address->savedFrom, ScriptSetting() + OFFSET_OF(BootScriptPrivateData, TableAddress));
  UINT64 saved = 0;
  std::memcpy(&saved, address->bytes.data(), sizeof saved);
  EXPECT_EQ(saved, DxeRecord().TableAddress);
  EXPECT_EQ(Requests(), 4u);

  // A second installation finds the script closed and asks the vault nothing.
  InstallDxeLock();
  EXPECT_EQ(Requests(), 4u);
  EXPECT_EQ(Record32(kRegister, 9, dxe_), EFI_OUT_OF_RESOURCES);
}

TEST_F(LockPointsTest, ARecordLongerThanItsAreaIsLockedButNothingIsSavedThroughIt) {
  StartBoth();
  ASSERT_EQ(Record32(kRegister, 1, dxe_), EFI_SUCCESS);
  // As another image could leave it: one page named, nearly all of it in use.
  DxeRecord().PageCount = 1;
  DxeRecord().UsedLength = 4090;
  auto head = Bytes(DxeRecord().TableAddress, EFI_PAGE_SIZE);
  InstallDxeLock();
  EXPECT_TRUE(DxeRecord().Locked);
  EXPECT_EQ(Requests(), 0u) << "no area saved past what the record names";
  EXPECT_EQ(Bytes(DxeRecord().TableAddress, EFI_PAGE_SIZE), head) << "no terminator written";
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(LockPointsTest, ALockInstalledBeforeStartUpClosesTheNewRecordAtOnce) {
  InstallDxeLock();
  std::size_t index = Bind();
  ASSERT_EQ(Init(index), EFI_SUCCESS);
  ASSERT_NE(Active(index), nullptr);
  EXPECT_TRUE(Active(index)->Locked);
  // No table yet: the area's save is refused before sending, its attribute request is not,
  // and the address saved is 0.
  EXPECT_FALSE(Kept(ScriptDataVaultId));
  auto address = Kept(ScriptAddressVaultId);
  ASSERT_TRUE(address);
  EXPECT_EQ(address->bytes, std::vector<std::uint8_t>(8, 0));
  auto attributes = VaultRequests(VaultSetAttributesCommand);
  ASSERT_EQ(attributes.size(), 2u);
  EXPECT_TRUE(SameGuid(attributes[0].id, ScriptDataVaultId));
  EXPECT_EQ(attributes[0].status, EFI_NOT_FOUND);
  EXPECT_EQ(Record32(kRegister, 1, index), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(LockPointsTest, SmmReadyToLockHandsTheClosedRecordToTheSmmCopy) {
  StartBoth();
  ASSERT_EQ(Record32(kRegister, 1, dxe_), EFI_SUCCESS);
  InstallDxeLock();
  InstallSmmLock();
  BootScriptPrivateData copy = SmmCopy();
  BootScriptPrivateData expected = DxeRecord();
  expected.IsSmmCopy = TRUE;
  EXPECT_EQ(std::memcmp(&copy, &expected, sizeof copy), 0);
  EXPECT_EQ(reinterpret_cast<UINT64>(Active(smm_)), SmmScriptSetting());
  EXPECT_EQ(reinterpret_cast<UINT64>(Active(dxe_)), ScriptSetting());

  // A second call copies nothing.
  DxeRecord().UsedLength += 100;
  InSmm([&] { EXPECT_EQ(IMAGE_FUNCTION(image(smm_), OnSmmReadyToLock)(nullptr, nullptr, nullptr), EFI_SUCCESS); });
  EXPECT_EQ(SmmCopy().UsedLength, expected.UsedLength);

  // Only SMM code records now, and the vault copy follows.
  InSmm([&] { ASSERT_EQ(Record32(kRegister, 2, smm_), EFI_SUCCESS); });
  EXPECT_EQ(SmmCopy().UsedLength, expected.UsedLength + 23);
  EXPECT_EQ(VaultRequests(VaultUpdateCommand).size(), 2u);
}

TEST_F(LockPointsTest, AnImageWhoseSmmCopyIsFilledAlreadyOnlySwitches) {
  StartBoth();
  ASSERT_EQ(Record32(kRegister, 1, dxe_), EFI_SUCCESS);
  InstallDxeLock();
  InstallSmmLock();
  std::size_t late = Bind();
  ASSERT_EQ(InitInSmm(late), EFI_SUCCESS);
  BootScriptPrivateData before = SmmCopy();
  DxeRecord().UsedLength += 100;
  InSmm([&] { EXPECT_EQ(IMAGE_FUNCTION(image(late), OnSmmReadyToLock)(nullptr, nullptr, nullptr), EFI_SUCCESS); });
  BootScriptPrivateData after = SmmCopy();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(reinterpret_cast<UINT64>(Active(late)), SmmScriptSetting());
}

TEST_F(LockPointsTest, SmmReadyToLockBeforeTheDxeLockHasRunClosesTheScriptFirst) {
  StartBoth();
  ASSERT_EQ(Record32(kRegister, 1, dxe_), EFI_SUCCESS);
  // The DXE lock protocol is installed, but the notification has not run yet.
  EFI_TPL old = platform().events().RaiseTpl(TPL_NOTIFY);
  InstallDxeLock();
  EXPECT_FALSE(DxeRecord().Locked);
  InstallSmmLock();
  EXPECT_TRUE(SmmCopy().Locked);
  EXPECT_TRUE(SmmCopy().IsSmmCopy);
  EXPECT_TRUE(Kept(ScriptDataVaultId));
  std::size_t saves = VaultRequests(VaultSaveCommand).size();
  platform().events().RestoreTpl(old);
  EXPECT_EQ(VaultRequests(VaultSaveCommand).size(), saves);  // the late notification finds it closed
}

// SMM ready-to-lock follows DXE-SMM ready-to-lock: the SMM copy closes the script without
// asking a boot service, which SMM code may no longer call.
TEST_F(LockPointsTest, TheSmmLockClosesTheScriptWithoutCallingOutOfSmm) {
  StartBoth();
  ASSERT_EQ(Record32(kRegister, 1, dxe_), EFI_SUCCESS);
  InstallSmmLock();
  EXPECT_TRUE(SmmCopy().Locked);
  EXPECT_TRUE(SmmCopy().IsSmmCopy);
  EXPECT_TRUE(Kept(ScriptDataVaultId));
  for (const auto& fault : platform().faults().All()) {
    ADD_FAILURE() << fault.kind << ": " << fault.detail;
  }
}

TEST_F(LockPointsTest, TheRuntimeHandOffFreezesTheBootTimeScriptInTheVault) {
  StartBoth();
  for (UINT32 i = 0; i < 3; ++i) {
    ASSERT_EQ(Record32(kRegister, i, dxe_), EFI_SUCCESS);
  }
  InstallDxeLock();
  InstallSmmLock();
  InSmm([&] { ASSERT_EQ(Record32(kRegister, 0x77, smm_), EFI_SUCCESS); });
  UINT32 used = SmmCopy().UsedLength;
  // What reserved memory holds by now does not matter: the vault's table is put back first.
  std::memset(reinterpret_cast<void*>(DxeRecord().TableAddress + 13), 0xEE, 40);

  ASSERT_EQ(platform().smm().InstallProtocol(gSmmExitBootSignalProtocolGuid), EFI_SUCCESS);
  BootScriptPrivateData copy = SmmCopy();
  EXPECT_TRUE(copy.RuntimeEntered);
  EXPECT_FALSE(copy.RestorePending);
  EXPECT_EQ(copy.BootTimeLength, used + 3);

  auto saved = Kept(SmmScriptDataVaultId);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->length, 24u);
  EXPECT_EQ(saved->attributes, VaultAttributeRestoreInPlace);
  EXPECT_EQ(saved->savedFrom, SmmScriptSetting());
  BootScriptPrivateData inVault;
  std::memcpy(&inVault, saved->bytes.data(), sizeof inVault);
  EXPECT_TRUE(inVault.RuntimeEntered);
  EXPECT_TRUE(inVault.RestorePending);

  auto bootTime = Kept(BootTimeScriptVaultId);
  ASSERT_TRUE(bootTime);
  EXPECT_EQ(bootTime->length, used + 3);
  EXPECT_EQ(bootTime->attributes, 0u);
  auto table = Kept(ScriptDataVaultId);
  EXPECT_EQ(bootTime->bytes, std::vector<std::uint8_t>(table->bytes.begin(), table->bytes.begin() + used + 3));
  EXPECT_EQ(Bytes(DxeRecord().TableAddress, used + 3), bootTime->bytes);

  // The other signal, later, does nothing.
  std::size_t requests = Requests();
  ASSERT_EQ(platform().smm().InstallProtocol(gSmmLegacyBootSignalProtocolGuid), EFI_SUCCESS);
  EXPECT_EQ(Requests(), requests);
  EXPECT_TRUE(platform().faults().Empty());
}

}  // namespace
}  // namespace test
