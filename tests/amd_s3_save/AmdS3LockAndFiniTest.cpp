// The lock mark at DXE-SMM ready-to-lock, and the finaliser that closes what the initialiser
// created: never an event twice, a checkpoint for each close that fails.
#include <gtest/gtest.h>

#include "amd_s3_save/AmdS3Fixture.h"

namespace {

using test::AmdS3Fixture;
using test::ServicePatch;

// Drives an initialised image through ready-to-lock, ready-to-boot and the finaliser, then reads
// the record bytes and the open events to see who acted. Order matters: a lock installed before
// Init is found during registration, while one installed later arrives as a signal. A record whose
// address was in its setting before Init belongs to someone else, so the image registers no events
// for it and leaves nothing for Fini. Failing closes are staged by patching CloseEvent in the boot
// services table.
class AmdS3Lock : public AmdS3Fixture {};

TEST_F(AmdS3Lock, MarksTheRecordAtTheLockAndClosesItsEvent) {
  Load();
  ASSERT_EQ(Init(), EFI_SUCCESS);
  EFI_EVENT lock = LockEvent();
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(Record()->BootScriptLocked, 0) << "the run at registration found no lock";

  // Signalled again before the lock: nothing changes.
  ASSERT_EQ(platform().SystemTable()->BootServices->SignalEvent(lock), EFI_SUCCESS);
  // The notification acts on the installed protocol, not on being signalled, so a bare signal must
  // leave both the mark and the event as they were.
  EXPECT_EQ(Record()->BootScriptLocked, 0);
  EXPECT_TRUE(platform().events().IsOpen(lock));

  InstallReadyToLock();
  EXPECT_EQ(Record()->BootScriptLocked, 1);
  EXPECT_EQ(Record()->TableClosed, 0);
  EXPECT_FALSE(platform().events().IsOpen(lock));

  // A second installation reaches no event any more.
  InstallReadyToLock();
  // The notification has already closed the lock event, so only the hand-off event is left for
  // Fini.
  Fini();
  EXPECT_TRUE(ProbedCodes().empty());
  EXPECT_TRUE(platform().faults().Empty()) << "the lock event is not closed a second time";
}

TEST_F(AmdS3Lock, LockAlreadyInstalledAtRegistrationMarksAtOnceAndLeavesNothingToClose) {
  Load();
  InstallReadyToLock();
  ASSERT_EQ(Init(), EFI_SUCCESS);
  EXPECT_EQ(Record()->BootScriptLocked, 1);
  EXPECT_EQ(LockEvent(), nullptr);
  EXPECT_TRUE(ProbedCodes().empty()) << "a closed event is no failure to create one";

  Fini();
  EXPECT_TRUE(ProbedCodes().empty());
  EXPECT_FALSE(platform().events().IsOpen(CloseTableEvent()));
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(AmdS3Lock, AnAdoptedRecordIsMarkedByItsOwnerNotByThisImage) {
  Load();
  auto* foreign = ForeignPool<AmdS3LibPrivateData>(sizeof(AmdS3LibPrivateData));
  SetSetting(AmdS3PrivateDataSetting, reinterpret_cast<std::uint64_t>(foreign));
  ASSERT_EQ(Init(), EFI_SUCCESS);
  InstallReadyToLock();
  EXPECT_EQ(foreign->BootScriptLocked, 0);
}

class AmdS3Fini : public AmdS3Fixture {};

TEST_F(AmdS3Fini, ClosesBothEventsSoThatNeitherLockNorHandOffHappens) {
  Load();
  InstallCommunication();
  ASSERT_EQ(Init(), EFI_SUCCESS);
  EFI_EVENT lock = LockEvent();
  EFI_EVENT close = CloseTableEvent();
  std::uint64_t table = Setting(AmdS3TableSetting);

  Fini();

  EXPECT_FALSE(platform().events().IsOpen(lock));
  EXPECT_FALSE(platform().events().IsOpen(close));
  EXPECT_EQ(LockEvent(), lock) << "the globals keep their values";
  EXPECT_EQ(CloseTableEvent(), close);
  // Both signals come after Fini on purpose: unchanged record bytes and an empty call list show
  // that the closes took effect in the platform.
  InstallReadyToLock();
  ReadyToBoot();
  EXPECT_EQ(Record()->BootScriptLocked, 0);
  EXPECT_EQ(Record()->TableClosed, 0);
  EXPECT_TRUE(communication_.calls.empty());
  EXPECT_TRUE(PoolLive(table)) << "record and table stay allocated and published";
  EXPECT_EQ(Setting(AmdS3TableSetting), table);
  EXPECT_TRUE(ProbedCodes().empty());
  EXPECT_TRUE(platform().faults().Empty());
}

// Reports an error and closes nothing, so each close that Fini tries counts as failed.
EFI_STATUS EFIAPI RefusingCloseEvent(EFI_EVENT) { return EFI_INVALID_PARAMETER; }

TEST_F(AmdS3Fini, EachFailingCloseRaisesItsCheckpointAndTheNextStillRuns) {
  Load();
  ASSERT_EQ(Init(), EFI_SUCCESS);
  // With a debugger attached the checkpoint returns, which lets Fini reach the second close.
  // Without one, the run at the end of this test halts at 0xA0970.
  AttachDebugger();
  EFI_BOOT_SERVICES* bs = platform().SystemTable()->BootServices;
  {
    ServicePatch<EFI_CLOSE_EVENT> patch(bs->CloseEvent, RefusingCloseEvent);
    Fini();
  }
  EXPECT_EQ(ProbedCodes(), (std::vector<std::uint32_t>{0xA0970, 0xA0975}));

  MakePlatform();
  Load();
  ASSERT_EQ(Init(), EFI_SUCCESS);
  // The new platform has its own boot services table, so the pointer must be fetched again before
  // patching.
  bs = platform().SystemTable()->BootServices;
  ServicePatch<EFI_CLOSE_EVENT> patch(bs->CloseEvent, RefusingCloseEvent);
  ExpectHaltedOn(0xA0970, [&] { Fini(); });
}

TEST_F(AmdS3Fini, NothingToCloseForAnAdoptedRecord) {
  Load();
  auto* foreign = ForeignPool<AmdS3LibPrivateData>(sizeof(AmdS3LibPrivateData));
  SetSetting(AmdS3PrivateDataSetting, reinterpret_cast<std::uint64_t>(foreign));
  ASSERT_EQ(Init(), EFI_SUCCESS);
  // Counted after Init, so an equal count afterwards means Fini closed no event at all.
  std::size_t eventsBefore = platform().events().OpenEventCount();
  Fini();
  EXPECT_EQ(platform().events().OpenEventCount(), eventsBefore);
  EXPECT_TRUE(platform().faults().Empty());
}

}  // namespace
