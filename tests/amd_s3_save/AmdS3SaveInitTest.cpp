// AmdS3SaveInit: finds or creates the shared record and table by the two address settings,
// sizes the table, and reports every failure through its checkpoint.
#include <gtest/gtest.h>

#include "amd_s3_save/AmdS3Fixture.h"

namespace {

using test::AmdS3Fixture;
using test::ServicePatch;

// Runs the initialiser on simulated platforms and reads the result from the address settings, live
// pools, open events and the record. A zero address setting makes Init create and publish the
// block; a non-zero one makes it adopt what is there. Init goes through record, lock event,
// hand-off event and table in that order, so what a failure leaves behind shows how far it got.
// Most checkpoint tests run twice, because a checkpoint halts without a debugger but is recorded
// and passed when one is attached; each repeat needs a new platform and a new load.
constexpr std::uint64_t kLevel = 0x0004000000000000ull;

class AmdS3SaveInit : public AmdS3Fixture {};

TEST_F(AmdS3SaveInit, BothSettingsZeroCreatesPublishesAndAttachesRecordAndTable) {
  Load();
  ASSERT_EQ(Init(), EFI_SUCCESS);

  AmdS3LibPrivateData* record = Record();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Setting(AmdS3PrivateDataSetting), reinterpret_cast<std::uint64_t>(record));
  auto recordPool = platform().memory().FindPool(reinterpret_cast<std::uint64_t>(record));
  ASSERT_TRUE(recordPool.has_value());
  // Memory of this type is kept after ExitBootServices, so the record outlasts the boot services
  // that allocated it. The table below has the same type for the same reason.
  EXPECT_EQ(recordPool->type, EfiRuntimeServicesData);
  EXPECT_EQ(recordPool->size, 16u);
  EXPECT_EQ(record->BootScriptLocked, 0);
  EXPECT_EQ(record->TableClosed, 0);

  std::uint64_t table = Setting(AmdS3TableSetting);
  EXPECT_NE(table, 0u);
  EXPECT_EQ(record->TableAddress, table);
  auto tablePool = platform().memory().FindPool(table);
  ASSERT_TRUE(tablePool.has_value());
  EXPECT_EQ(tablePool->type, EfiRuntimeServicesData);

  EXPECT_NE(LockEvent(), nullptr);
  EXPECT_TRUE(platform().events().IsOpen(LockEvent()));
  EXPECT_NE(CloseTableEvent(), nullptr);
  EXPECT_TRUE(platform().events().IsOpen(CloseTableEvent()));
  // Covers the whole of Init: a checkpoint that is passed under a debugger would still show up
  // here as a code.
  EXPECT_EQ(ProbedCodes(), std::vector<std::uint32_t>{}) << "no checkpoint";
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(AmdS3SaveInit, SettingCombinationsDecideWhatIsCreated) {
  struct Case {
    bool recordPublished;
    bool tablePublished;
  };
  // The fourth combination, both settings zero, is the test above.
  for (Case c : {Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "record " << c.recordPublished << " table " << c.tablePublished);
    MakePlatform();
    Load();
    AmdS3LibPrivateData* foreignRecord = nullptr;
    std::uint64_t foreignTable = 0;
    if (c.recordPublished) {
      foreignRecord = ForeignPool<AmdS3LibPrivateData>(sizeof(AmdS3LibPrivateData));
      foreignRecord->TableAddress = 0x5A5A5A5A;  // whatever the owner left there
      SetSetting(AmdS3PrivateDataSetting, reinterpret_cast<std::uint64_t>(foreignRecord));
    }
    if (c.tablePublished) {
      foreignTable = reinterpret_cast<std::uint64_t>(ForeignPool<std::uint8_t>(0x4004));
      SetSetting(AmdS3TableSetting, foreignTable);
    }
    // Both counts are taken after the foreign blocks exist, so the differences below hold only
    // what Init itself made.
    std::size_t poolsBefore = platform().memory().LivePools().size();
    std::size_t eventsBefore = platform().events().OpenEventCount();

    ASSERT_EQ(Init(), EFI_SUCCESS);

    std::size_t poolsMade = platform().memory().LivePools().size() - poolsBefore;
    std::size_t eventsMade = platform().events().OpenEventCount() - eventsBefore;
    if (c.recordPublished) {
      EXPECT_EQ(Record(), foreignRecord);
      EXPECT_EQ(Setting(AmdS3PrivateDataSetting), reinterpret_cast<std::uint64_t>(foreignRecord));
      EXPECT_EQ(LockEvent(), nullptr);
      EXPECT_EQ(CloseTableEvent(), nullptr);
      EXPECT_EQ(eventsMade, 0u);
    } else {
      EXPECT_NE(Record(), nullptr);
      EXPECT_EQ(Setting(AmdS3PrivateDataSetting), reinterpret_cast<std::uint64_t>(Record()));
      // One event for the lock and one for the hand-off; both depend on owning the record, not on
      // owning the table.
      EXPECT_EQ(eventsMade, 2u);
    }
    if (c.tablePublished) {
      EXPECT_EQ(Setting(AmdS3TableSetting), foreignTable);
      // Init writes TableAddress only when it allocates the table itself. With an adopted table,
      // an adopted record keeps 0x5A5A5A5A and a new record keeps its initial 0.
      EXPECT_EQ(Record()->TableAddress, c.recordPublished ? 0x5A5A5A5Au : 0u) << "TableAddress left alone";
      EXPECT_EQ(poolsMade, c.recordPublished ? 0u : 1u);
    } else {
      EXPECT_NE(Setting(AmdS3TableSetting), 0u);
      EXPECT_EQ(Record()->TableAddress, Setting(AmdS3TableSetting)) << "the new table replaces the old address";
      // Only the case of an adopted record without a table gets here, so the one new pool is the
      // table.
      EXPECT_EQ(poolsMade, 1u);
    }
    EXPECT_TRUE(platform().faults().Empty());
  }
}

TEST_F(AmdS3SaveInit, BuildsTheEmptyTableAtItsSize) {
  struct Case {
    // The setting is raised to at least 0x4000, and the block gets 4 bytes more. So 0x3FFF gives
    // 0x4000 + 4 = 0x4004, and 0x8000 gives 0x8004.
    std::uint64_t sizeSetting;
    std::uint64_t blockSize;
    const char* message;
  } cases[] = {
      {0, 0x4004, "AmdS3LibTableHeader buffer size = 0x4000\n"},
      {0x3FFF, 0x4004, "AmdS3LibTableHeader buffer size = 0x4000\n"},
      {0x4000, 0x4004, "AmdS3LibTableHeader buffer size = 0x4000\n"},
      {0x8000, 0x8004, "AmdS3LibTableHeader buffer size = 0x8000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "size setting 0x" << c.sizeSetting);
    MakePlatform();
    Load();
    SetSetting(AmdS3TableSizeSetting, c.sizeSetting);
    std::size_t logMark = platform().debugOutput().Log().size();
    ASSERT_EQ(Init(), EFI_SUCCESS);

    auto pool = platform().memory().FindPool(Setting(AmdS3TableSetting));
    ASSERT_TRUE(pool.has_value());
    ASSERT_EQ(pool->size, c.blockSize);
    // Starting from zeros makes the comparison cover every byte: anything not set below must have
    // been cleared by Init, up to the end of the block.
    std::vector<std::uint8_t> expected(c.blockSize, 0);
    const std::uint8_t header[] = {0x41, 0x53, 0x33, 0x54, 1, 0, 0, 0};
    std::copy(std::begin(header), std::end(header), expected.begin());
    // Offsets are stored little-endian: 00 40 at 0x20 reads as 0x4000, and 30 00 at 0x28 reads as
    // 0x30.
    expected[0x20] = 0x00;
    expected[0x21] = 0x40;  // BoundaryOffset 0x4000
    expected[0x28] = 0x30;  // NextOffset 0x30
    const std::uint8_t mark[] = {0x44, 0x88, 0x55, 0x01};
    // The mark stays at 0x4000 even when the size setting is 0x8000, matching BoundaryOffset. In
    // the smallest block it fills exactly the 4 extra bytes, 0x4000 to 0x4003.
    std::copy(std::begin(mark), std::end(mark), expected.begin() + 0x4000);
    std::vector<std::uint8_t> actual(Table(), Table() + c.blockSize);
    EXPECT_EQ(actual, expected);

    auto messages = LogSince(logMark);
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.message), messages.end());
    // Unlike the message search above, this goes through the whole log, so messages from before
    // logMark must have this level too.
    for (const auto& entry : platform().debugOutput().Log()) {
      EXPECT_EQ(entry.level, kLevel) << entry.text;
    }
  }
}

TEST_F(AmdS3SaveInit, ATableThatCannotBeAllocatedLeavesTheSettingsAtZero) {
  // Too large for the platform, and so large that the block size overflows.
  for (std::uint64_t size : {0x100000000ull, 0xFFFFFFFFFFFFFFFDull, 0xFFFFFFFFFFFFFFFFull}) {
    SCOPED_TRACE(testing::Message() << std::hex << "size setting 0x" << size);
    MakePlatform();
    Load();
    // Adding the 4 extra bytes wraps for the last two sizes: 0xFFFFFFFFFFFFFFFD + 4 is 1 and
    // 0xFFFFFFFFFFFFFFFF + 4 is 3 in 64 bits. Without an overflow check Init would ask for a tiny
    // block and get it. The first size does not wrap and fails in the allocation itself.
    SetSetting(AmdS3TableSizeSetting, size);
    std::size_t poolsBefore = platform().memory().LivePools().size();
    EXPECT_EQ(Init(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Setting(AmdS3TableSetting), 0u);
    // The record is not rolled back when the table fails, so an error from Init does not mean that
    // nothing was published.
    ASSERT_NE(Record(), nullptr);
    EXPECT_EQ(Record()->TableAddress, 0u);
    EXPECT_EQ(platform().memory().LivePools().size(), poolsBefore + 1) << "the record only";
    EXPECT_TRUE(ProbedCodes().empty()) << "no checkpoint";
  }
}

TEST_F(AmdS3SaveInit, WithoutTokenPcdChangesNothing) {
  board.omit.insert("token_pcd");
  Load();
  std::size_t poolsBefore = platform().memory().LivePools().size();
  std::size_t eventsBefore = platform().events().OpenEventCount();
  EXPECT_EQ(Init(), EFI_UNSUPPORTED);
  EXPECT_EQ(Record(), nullptr);
  EXPECT_EQ(LockEvent(), nullptr);
  EXPECT_EQ(CloseTableEvent(), nullptr);
  EXPECT_EQ(platform().memory().LivePools().size(), poolsBefore);
  EXPECT_EQ(platform().events().OpenEventCount(), eventsBefore);
  EXPECT_EQ(platform().debugOutput().Log().size(), 1u) << "the failure is logged";
}

// --- checkpoints -------------------------------------------------------------------------

TEST_F(AmdS3SaveInit, MmioConfigWindowDisabledHaltsOrGoesOnUnderADebugger) {
  // Bit 0 of this MSR enables the window. The value carries a base address but has that bit clear,
  // so a check for non-zero alone would let it pass.
  board.msrs[0xC0010058] = 0xE0000020;
  Load();
  ExpectHaltedOn(0xA0876, [&] { (void)Init(); });

  // The changed MSR value in board also applies to the new platform, which is why the same code is
  // expected again.
  MakePlatform();
  Load();
  AttachDebugger();
  std::size_t logMark = platform().debugOutput().Log().size();
  EXPECT_EQ(Init(), EFI_SUCCESS);
  EXPECT_EQ(ProbedCodes(), std::vector<std::uint32_t>{0xA0876});
  EXPECT_NE(Setting(AmdS3TableSetting), 0u) << "goes on normally";
  EXPECT_EQ(LogSince(logMark).size(), 2u) << "allocation and size messages only";
}

TEST_F(AmdS3SaveInit, MmioConfigWindowIsCheckedAlsoWhenTheRecordExists) {
  board.msrs[0xC0010058] = 0;
  Load();
  AttachDebugger();
  auto* foreign = ForeignPool<AmdS3LibPrivateData>(sizeof(AmdS3LibPrivateData));
  SetSetting(AmdS3PrivateDataSetting, reinterpret_cast<std::uint64_t>(foreign));
  // Being non-zero is enough for adoption: the test allocates no block for this address, and Init
  // still succeeds.
  SetSetting(AmdS3TableSetting, 0x1000);
  EXPECT_EQ(Init(), EFI_SUCCESS);
  EXPECT_EQ(ProbedCodes(), std::vector<std::uint32_t>{0xA0876});
  // The list holds one entry, so the window register is read exactly once and no other MSR is
  // touched.
  EXPECT_EQ(platform().chipset().MsrReads(), std::vector<std::uint32_t>{0xC0010058});
}

TEST_F(AmdS3SaveInit, RecordAllocationFailureRaisesItsCheckpointAndPublishesNothing) {
  Load();
  // Set after Load so that the failure falls on the first allocation inside Init, which is the
  // record.
  platform().memory().FailNextPoolAllocations(1);
  ExpectHaltedOn(0xA0882, [&] { (void)Init(); });

  MakePlatform();
  Load();
  AttachDebugger();
  platform().memory().FailNextPoolAllocations(1);
  std::size_t eventsBefore = platform().events().OpenEventCount();
  EXPECT_EQ(Init(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ProbedCodes(), std::vector<std::uint32_t>{0xA0882});
  // A setting left non-zero here would make the next Init adopt a record that does not exist.
  EXPECT_EQ(Setting(AmdS3PrivateDataSetting), 0u);
  EXPECT_EQ(Setting(AmdS3TableSetting), 0u);
  EXPECT_EQ(Record(), nullptr);
  EXPECT_EQ(platform().events().OpenEventCount(), eventsBefore);
}

// Event services that fail on demand.
EFI_STATUS gCreateEventResult = EFI_SUCCESS;
EFI_CREATE_EVENT gRealCreateEvent = nullptr;
// Holds the platform's own service for OddCreateEventEx to call. It must be taken before the
// patch, or the wrapper would call itself, and again after each MakePlatform.
EFI_CREATE_EVENT_EX gRealCreateEventEx = nullptr;

// Leaves the event pointer untouched, so the image's lock event global keeps the value it had
// before the call.
EFI_STATUS EFIAPI FailingCreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT*) {
  return EFI_OUT_OF_RESOURCES;
}

// Fails with gCreateEventResult, or creates the event and then returns a warning.
EFI_STATUS EFIAPI OddCreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                                   const EFI_GUID* group, EFI_EVENT* event) {
  // EFI_ERROR is true only for codes with the top bit set, so a warning goes on to the real
  // service.
  if (EFI_ERROR(gCreateEventResult)) {
    *event = reinterpret_cast<EFI_EVENT>(0xBAD0BAD0);  // no promise about *Event on failure
    return gCreateEventResult;
  }
  EFI_STATUS status = gRealCreateEventEx(type, tpl, notify, context, group, event);
  // A real failure takes precedence over the staged result, so a warning is returned only when the
  // event exists.
  return status == EFI_SUCCESS ? gCreateEventResult : status;
}

TEST_F(AmdS3SaveInit, BootScriptLockEventFailure) {
  Load();
  EFI_BOOT_SERVICES* bs = platform().SystemTable()->BootServices;
  {
    ServicePatch<EFI_CREATE_EVENT> patch(bs->CreateEvent, FailingCreateEvent);
    ExpectHaltedOn(0xA0905, [&] { (void)Init(); });
  }

  // Under a debugger that gives up: the record stays published, nothing else exists.
  MakePlatform();
  Load();
  AttachDebugger();
  bs = platform().SystemTable()->BootServices;
  std::size_t eventsBefore = platform().events().OpenEventCount();
  {
    ServicePatch<EFI_CREATE_EVENT> patch(bs->CreateEvent, FailingCreateEvent);
    // The stub's EFI_OUT_OF_RESOURCES is not passed on; Init answers a missing event with its own
    // status.
    EXPECT_EQ(Init(), EFI_UNSUPPORTED);
  }
  EXPECT_EQ(ProbedCodes(), std::vector<std::uint32_t>{0xA0905});
  EXPECT_NE(Setting(AmdS3PrivateDataSetting), 0u);
  EXPECT_EQ(Record(), reinterpret_cast<AmdS3LibPrivateData*>(Setting(AmdS3PrivateDataSetting)));
  EXPECT_EQ(LockEvent(), nullptr);
  EXPECT_EQ(CloseTableEvent(), nullptr);
  EXPECT_EQ(platform().events().OpenEventCount(), eventsBefore);
  EXPECT_EQ(Setting(AmdS3TableSetting), 0u);
}

TEST_F(AmdS3SaveInit, BootScriptLockEventSuppliedByTheDebuggerLetsInitGoOn) {
  Load();
  AttachDebugger();
  EFI_BOOT_SERVICES* bs = platform().SystemTable()->BootServices;
  EFI_EVENT supplied = nullptr;
  // The action runs inside the checkpoint, after the failed create and before Init decides whether
  // to go on. Init then goes by the event global, not by the earlier status: null gave
  // EFI_UNSUPPORTED in the test above, while a supplied handle gives EFI_SUCCESS here.
  platform().chipset().SetDebuggerAction([&](std::uint32_t code) {
    if (code == 0xA0905) {
      // Uses the simulated event service directly, because the CreateEvent entry of the boot
      // services is patched to fail at this point.
      ASSERT_EQ(platform().events().CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                                IMAGE_FUNCTION_POINTER(CurrentImage(), OnBootScriptLock), nullptr, &supplied),
                EFI_SUCCESS);
      LockEvent() = supplied;
    }
  });
  {
    ServicePatch<EFI_CREATE_EVENT> patch(bs->CreateEvent, FailingCreateEvent);
    EXPECT_EQ(Init(), EFI_SUCCESS);
  }
  EXPECT_EQ(LockEvent(), supplied);
  EXPECT_NE(CloseTableEvent(), nullptr);
  EXPECT_NE(Setting(AmdS3TableSetting), 0u);
}

TEST_F(AmdS3SaveInit, CloseTableEventErrorAndWarning) {
  struct Case {
    EFI_STATUS result;
    EFI_STATUS expected;
  };
  // Both results raise the checkpoint, as neither is EFI_SUCCESS, but only the error makes Init
  // give up once the checkpoint is passed.
  for (Case c : {Case{EFI_OUT_OF_RESOURCES, EFI_UNSUPPORTED}, Case{EFI_WARN_UNKNOWN_GLYPH, EFI_SUCCESS}}) {
    SCOPED_TRACE(testing::Message() << std::hex << "CreateEventEx 0x" << c.result);
    MakePlatform();
    Load();
    EFI_BOOT_SERVICES* bs = platform().SystemTable()->BootServices;
    gCreateEventResult = c.result;
    gRealCreateEventEx = bs->CreateEventEx;
    {
      ServicePatch<EFI_CREATE_EVENT_EX> patch(bs->CreateEventEx, OddCreateEventEx);
      ExpectHaltedOn(0xA0922, [&] { (void)Init(); });
    }

    MakePlatform();
    Load();
    AttachDebugger();
    bs = platform().SystemTable()->BootServices;
    gRealCreateEventEx = bs->CreateEventEx;
    {
      ServicePatch<EFI_CREATE_EVENT_EX> patch(bs->CreateEventEx, OddCreateEventEx);
      EXPECT_EQ(Init(), c.expected);
    }
    EXPECT_EQ(ProbedCodes(), std::vector<std::uint32_t>{0xA0922});
    EXPECT_NE(Setting(AmdS3PrivateDataSetting), 0u);
    EXPECT_NE(LockEvent(), nullptr);
    EXPECT_TRUE(platform().events().IsOpen(LockEvent())) << "BootScriptLock stays registered";
    ASSERT_NE(Record(), nullptr) << "the record is reachable for the lock";
    if (EFI_ERROR(c.result)) {
      // The stub wrote 0xBAD0BAD0 through the event pointer, so null here shows that Init keeps no
      // handle from a failed call. A kept one would later reach CloseEvent in Fini.
      EXPECT_EQ(CloseTableEvent(), nullptr);
      EXPECT_EQ(Setting(AmdS3TableSetting), 0u);
      // The lock still reaches the record.
      InstallReadyToLock();
      EXPECT_EQ(Record()->BootScriptLocked, 1);
    } else {
      // With the warning the wrapper did create the event, so the handle must be a real, open one.
      EXPECT_TRUE(platform().events().IsOpen(CloseTableEvent()));
      EXPECT_EQ(Record()->TableAddress, Setting(AmdS3TableSetting));
      EXPECT_NE(Setting(AmdS3TableSetting), 0u);
    }
    EXPECT_TRUE(platform().faults().Empty());
  }
  // The variable outlives this test, so it is reset for whichever test uses the wrapper next.
  gCreateEventResult = EFI_SUCCESS;
}

}  // namespace
