// SMRAM is out of reach outside SMM: an access from DXE code stops the process with
// SIGSEGV and a message naming the address, instead of passing quietly.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>

#include "Protocol/SmmReadyToLock.h"
#include "boot_script/RecorderFixture.h"
#include "sim/smm/Smm.h"

namespace {

const char* const kCaught = "SMRAM access from outside SMM at 0x";

TEST(SmramFaultDeathTest, AReadOfTheSmmSystemTableFromOutsideSmmIsCaught) {
  sim::FaultLog faults;
  sim::Smm smm(faults);
  const EFI_SMM_SYSTEM_TABLE2* smst = smm.SystemTable();
  UINT64 signature = 0;
  smm.RunInSmm([&] { signature = smst->Hdr.Signature; });
  EXPECT_EQ(signature, SMM_SMST_SIGNATURE);
  EXPECT_EXIT(
      {
        volatile UINT64 stray = smst->Hdr.Signature;
        (void)stray;
      },
      ::testing::KilledBySignal(SIGSEGV), kCaught);
}

class DriverSmramFaultDeathTest : public test::RecorderFixture {};

TEST_F(DriverSmramFaultDeathTest, TheSmmImageRecordingOutsideSmmIsCaught) {
  std::size_t dxe = Bind();
  ASSERT_EQ(Init(dxe), EFI_SUCCESS);
  std::size_t smm = Bind();
  ASSERT_EQ(InitInSmm(smm), EFI_SUCCESS);
  ASSERT_EQ(Record32(0x0100004C, 1, dxe), EFI_SUCCESS);
  InstallDxeLock();
  ASSERT_EQ(platform().smm().InstallProtocol(gEfiSmmReadyToLockProtocolGuid), EFI_SUCCESS);
  // Its active record is the SMM copy now: inside SMM it records, outside it touches SMRAM.
  InSmm([&] { EXPECT_EQ(Record32(0x0100004C, 2, smm), EFI_SUCCESS); });
  EXPECT_EXIT({ (void)Record32(0x0100004C, 1, smm); }, ::testing::KilledBySignal(SIGSEGV), kCaught);
}

}  // namespace
