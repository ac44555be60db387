// Recorder start-up and shutdown: the first image creates and publishes the records, later
// images adopt them, each finaliser releases only what its own image allocated, and a
// record that cannot be found or made leaves the recorder refusing instead of failing.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Protocol/SmmBootSignals.h"
#include "Protocol/SmmReadyToLock.h"
#include "RecorderFixture.h"

namespace test {
namespace {

// Runs the recorder's start-up and shutdown in driver images loaded one after another, and
// compares what each image holds in its globals with the simulated platform's PCD settings, memory
// map, SMRAM and SMM registrations. The images meet only through the record addresses in those
// settings, so the order of the Init calls decides which image creates a record and which adopts
// it. Finalisers run adopter first, which leaves the record alive for the check that the adopter
// did not free it. Tests that loop over cases set up the board, build a new platform and only then
// bind an image, so that no state passes between cases.
class RecorderStartupTest : public RecorderFixture {
 protected:
  EFI_MEMORY_TYPE TypeAt(std::uint64_t address) {
    // Ranges are half open: the address just past the last page belongs to the next range.
    for (const auto& range : platform().memory().MemoryMap()) {
      if (address >= range.start && address < range.start + range.pages * EFI_PAGE_SIZE) {
        return range.type;
      }
    }
    // An address in no range yields this end-of-enum value, which differs from the types the tests
    // expect, so an unmapped address fails the comparison.
    return EfiMaxMemoryType;
  }
  // Fills the next free page below 4 GiB with non-zero bytes, so that a clear shows.
  void DirtyNextPage() {
    // For AllocateMaxAddress the variable is the highest acceptable address on entry and the
    // allocated page on return. 0xFFFFFFFF is the last byte below 4 GiB.
    EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
    ASSERT_EQ(platform().memory().AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &address),
              EFI_SUCCESS);
    std::memset(reinterpret_cast<void*>(address), 0x5A, EFI_PAGE_SIZE);
    // The pattern stays in the page when it is freed, so the zero check on the record has force
    // when the allocator hands out this same page next.
    ASSERT_EQ(platform().memory().FreePages(address, 1), EFI_SUCCESS);
  }
  std::vector<std::uint8_t> SmramBytes(std::uint64_t address, std::size_t length) {
    std::vector<std::uint8_t> bytes;
    // The bytes are copied out while in SMM, so the caller can compare them after SMM has been
    // left.
    InSmm([&] { bytes = Bytes(address, length); });
    return bytes;
  }
};

TEST_F(RecorderStartupTest, TheFirstImageCreatesTheDxeRecordAndALaterOneAdoptsIt) {
  DirtyNextPage();
  std::size_t creator = Bind();
  ASSERT_EQ(Init(creator), EFI_SUCCESS);
  UINT64 record = ScriptSetting();
  ASSERT_NE(record, 0u);
  // The end of the record's page must also lie below 4 GiB: a record at 0xFFFFF000 gives exactly
  // 0x100000000 and fails.
  EXPECT_LT(record + EFI_PAGE_SIZE, 0x100000000ull);
  EXPECT_EQ(TypeAt(record), EfiReservedMemoryType);
  // Vectors of different length are unequal, so the literal 24 also pins the size of the
  // structure, not just its zero content.
  EXPECT_EQ(Bytes(record, sizeof(BootScriptPrivateData)), std::vector<std::uint8_t>(24, 0));
  EXPECT_EQ(reinterpret_cast<UINT64>(Active(creator)), record);
  EXPECT_TRUE(IMAGE_GLOBAL(image(creator), mDxeScriptDataAllocated));
  EXPECT_EQ(IMAGE_GLOBAL(image(creator), mSmmScriptData), nullptr);  // not in SMM
  EXPECT_EQ(IMAGE_GLOBAL(image(creator), mSmmSystemTable), nullptr);

  // Taken before the second Bind, so neither loading nor initialising the adopter may change the
  // number of ranges in the map.
  auto mapBefore = platform().memory().MemoryMap().size();
  std::size_t adopter = Bind();
  ASSERT_EQ(Init(adopter), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<UINT64>(Active(adopter)), record);
  EXPECT_FALSE(IMAGE_GLOBAL(image(adopter), mDxeScriptDataAllocated));
  EXPECT_EQ(platform().memory().MemoryMap().size(), mapBefore);
  // Only the creator watches the DXE lock.
  EXPECT_NE(IMAGE_GLOBAL(image(creator), mReadyToLockEvent), nullptr);
  EXPECT_EQ(IMAGE_GLOBAL(image(adopter), mReadyToLockEvent), nullptr);

  Fini(adopter);
  EXPECT_EQ(ScriptSetting(), record);
  EXPECT_EQ(TypeAt(record), EfiReservedMemoryType);

  // The handle is read before the finaliser runs, so that the later check asks about the very
  // event the creator opened.
  EFI_EVENT event = IMAGE_GLOBAL(image(creator), mReadyToLockEvent);
  Fini(creator);
  EXPECT_EQ(ScriptSetting(), 0u);
  EXPECT_EQ(TypeAt(record), EfiConventionalMemory);
  EXPECT_FALSE(platform().events().IsOpen(event));
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(RecorderStartupTest, TheFirstSmmImageCreatesTheSmmCopyAndALaterOneAdoptsIt) {
  // A DXE image goes first so that the SMM images find a DXE record already published and have
  // only the SMM copy left to create.
  std::size_t dxe = Bind();
  ASSERT_EQ(Init(dxe), EFI_SUCCESS);
  std::size_t creator = Bind();
  ASSERT_EQ(InitInSmm(creator), EFI_SUCCESS);
  UINT64 copy = SmmScriptSetting();
  ASSERT_TRUE(platform().smm().smram().Contains(copy, sizeof(BootScriptPrivateData)));
  EXPECT_EQ(SmramBytes(copy, sizeof(BootScriptPrivateData)), std::vector<std::uint8_t>(24, 0));
  EXPECT_EQ(reinterpret_cast<UINT64>(IMAGE_GLOBAL(image(creator), mSmmScriptData)), copy);
  EXPECT_EQ(IMAGE_GLOBAL(image(creator), mSmmSystemTable), platform().smm().SystemTable());
  EXPECT_TRUE(IMAGE_GLOBAL(image(creator), mSmmScriptDataAllocated));
  // The SMM image adopts the DXE record of the first image.
  EXPECT_EQ(Active(creator), Active(dxe));
  EXPECT_FALSE(IMAGE_GLOBAL(image(creator), mDxeScriptDataAllocated));

  std::size_t adopter = Bind();
  ASSERT_EQ(InitInSmm(adopter), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<UINT64>(IMAGE_GLOBAL(image(adopter), mSmmScriptData)), copy);
  EXPECT_FALSE(IMAGE_GLOBAL(image(adopter), mSmmScriptDataAllocated));

  // The creator watches both boot signals; every SMM image watches SMM ready-to-lock.
  sim::Smm& smm = platform().smm();
  EXPECT_EQ(smm.LiveRegistrations(gSmmExitBootSignalProtocolGuid), 1u);
  EXPECT_EQ(smm.LiveRegistrations(gSmmLegacyBootSignalProtocolGuid), 1u);
  EXPECT_EQ(smm.LiveRegistrations(gEfiSmmReadyToLockProtocolGuid), 2u);

  InSmm([&] { Fini(adopter); });
  EXPECT_EQ(SmmScriptSetting(), copy);
  // A block size is reported only while the pool block is allocated, so this shows that the copy
  // outlives its adopter; the same query after the creator's finaliser must come back empty.
  EXPECT_TRUE(smm.smram().BlockSize(copy).has_value());
  EXPECT_EQ(smm.LiveRegistrations(gEfiSmmReadyToLockProtocolGuid), 1u);
  EXPECT_EQ(smm.LiveRegistrations(gSmmExitBootSignalProtocolGuid), 1u);

  // Marks the end of the log so far, which keeps the registrations and the adopter's own removal
  // out of the order check below.
  std::size_t logMark = smm.NotifyLog().size();
  InSmm([&] { Fini(creator); });
  EXPECT_EQ(SmmScriptSetting(), 0u);
  EXPECT_FALSE(smm.smram().BlockSize(copy).has_value());
  EXPECT_NE(ScriptSetting(), 0u);  // the DXE record belongs to the first image
  // Registrations are undone exit-boot first, SMM ready-to-lock last.
  std::vector<EFI_GUID> undone;
  for (std::size_t i = logMark; i < smm.NotifyLog().size(); ++i) {
    const auto& event = smm.NotifyLog()[i];
    EXPECT_FALSE(event.registered);
    EXPECT_EQ(event.status, EFI_SUCCESS);
    undone.push_back(event.guid);
  }
  ASSERT_EQ(undone.size(), 3u);
  EXPECT_TRUE(SameGuid(undone[0], gSmmExitBootSignalProtocolGuid));
  EXPECT_TRUE(SameGuid(undone[1], gSmmLegacyBootSignalProtocolGuid));
  EXPECT_TRUE(SameGuid(undone[2], gEfiSmmReadyToLockProtocolGuid));
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(RecorderStartupTest, ADriverEntryThatFailsReturnsTheSettingsToZero) {
  // The omission has to be in the board before LoadImage. It is what makes the entry fail after
  // the record has been made.
  board.omit.insert("root_bridge_io");
  // The image is unloaded after the failure: its record's page is seen in the memory map.
  auto reservedPages = [&] {
    std::uint64_t pages = 0;
    for (const auto& range : platform().memory().MemoryMap()) {
      // Pages are summed rather than ranges counted, because neighbouring reserved pages may share
      // one range.
      pages += range.type == EfiReservedMemoryType ? range.pages : 0;
    }
    return pages;
  };
  sim::DriverImage& image = LoadImage();
  // Taken after the image is loaded, so that only pages reserved by the entry itself can make a
  // difference.
  const std::uint64_t before = reservedPages();
  std::uint64_t during = 0;
  // The allocation hook serves as a probe: it returns false, so no allocation fails, but each pool
  // request made by the entry samples the reserved pages. The maximum keeps the peak even if later
  // samples are lower.
  platform().memory().FailPoolAllocationsWhere([&](EFI_MEMORY_TYPE, UINTN) {
    during = std::max(during, reservedPages());  // the record's page while the entry runs
    return false;
  });
  EFI_STATUS status = image.Start();
  EXPECT_TRUE(EFI_ERROR(status));
  EXPECT_EQ(ScriptSetting(), 0u);
  EXPECT_EQ(during, before + 1) << "the entry created a record";
  EXPECT_EQ(reservedPages(), before) << "and freed it again";
}

TEST_F(RecorderStartupTest, WithoutADxeRecordEveryOperationRefuses) {
  struct Case {
    const char* what;
    const char* omit;  // component left out, or nullptr
    bool failPage;
  };
  for (const Case& c : {Case{"no page for the record", nullptr, true}, Case{"no EFI_PCD_PROTOCOL", "pi_pcd", false}}) {
    board = sim::DefaultBoard();
    if (c.omit != nullptr) {
      board.omit.insert(c.omit);
    }
    MakePlatform();
    std::size_t index = Bind();
    // Armed after Bind, so that loading the image cannot use up the single failure meant for the
    // record's page.
    if (c.failPage) {
      platform().memory().FailNextPageAllocations(1);
    }
    // A missing record is no start-up error: Init succeeds and the refusal shows only when
    // something is recorded.
    ASSERT_EQ(Init(index), EFI_SUCCESS) << c.what;
    EXPECT_EQ(ScriptSetting(), 0u) << c.what;
    EXPECT_EQ(Active(index), nullptr) << c.what;
    EXPECT_FALSE(IMAGE_GLOBAL(image(index), mDxeScriptDataAllocated)) << c.what;
    EXPECT_EQ(Record32(0x0100004C, 1, index), EFI_OUT_OF_RESOURCES) << c.what;
    EXPECT_EQ(IMAGE_FUNCTION(image(index), ReserveBootTimeEntry)(23), nullptr) << c.what;
    // The terminator, the lock handler and the finaliser return nothing to compare. They run here
    // with a null record, and the empty fault log afterwards is the evidence that they left memory
    // alone.
    IMAGE_FUNCTION(image(index), WriteTerminator)();
    IMAGE_FUNCTION(image(index), OnDxeSmmReadyToLock)(nullptr, nullptr);
    Fini(index);
    EXPECT_TRUE(platform().faults().Empty()) << c.what;
  }
}

TEST_F(RecorderStartupTest, WithoutAnSmmCopyTheSmmImageKeepsItsDxeRecord) {
  struct Case {
    const char* what;
    const char* omit;
    bool failPool;
  };
  for (const Case& c : {Case{"no SMM pool", nullptr, true}, Case{"no TokenPcdProtocol", "token_pcd", false}}) {
    board = sim::DefaultBoard();
    if (c.omit != nullptr) {
      board.omit.insert(c.omit);
    }
    MakePlatform();
    std::size_t index = Bind();
    if (c.failPool) {
      // One failure, armed after Bind, so it falls on the first SMM pool request that Init makes.
      platform().smm().FailNextPoolAllocations(1);
    }
    ASSERT_EQ(InitInSmm(index), EFI_SUCCESS) << c.what;
    EXPECT_EQ(SmmScriptSetting(), 0u) << c.what;
    EXPECT_EQ(IMAGE_GLOBAL(image(index), mSmmScriptData), nullptr) << c.what;
    EXPECT_FALSE(IMAGE_GLOBAL(image(index), mSmmScriptDataAllocated)) << c.what;
    EXPECT_NE(Active(index), nullptr) << c.what;
    EXPECT_EQ(platform().smm().LiveRegistrations(gEfiSmmReadyToLockProtocolGuid), 0u) << c.what;
    // The handler is called directly because nothing registered it. With no SMM copy to switch to,
    // it must succeed and leave the active pointer on the DXE record.
    EXPECT_EQ(IMAGE_FUNCTION(image(index), OnSmmReadyToLock)(nullptr, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Active(index), reinterpret_cast<BootScriptPrivateData*>(ScriptSetting())) << c.what;
    InSmm([&] { Fini(index); });
    EXPECT_TRUE(platform().faults().Empty()) << c.what;
  }
}

TEST_F(RecorderStartupTest, OutsideSmmTheSmmBranchIsSkipped) {
  // With EFI_SMM_BASE2_PROTOCOL missing or reporting outside SMM, no SMM copy is made.
  for (bool withBase2 : {false, true}) {
    board = sim::DefaultBoard();
    if (!withBase2) {
      board.omit.insert("smm_base2");
    }
    MakePlatform();
    std::size_t index = Bind();
    // Init runs outside InSmm in both passes, so when the protocol is present it reports that the
    // processor is not in SMM.
    ASSERT_EQ(Init(index), EFI_SUCCESS);
    EXPECT_EQ(IMAGE_GLOBAL(image(index), mSmmSystemTable), nullptr);
    EXPECT_EQ(IMAGE_GLOBAL(image(index), mSmmScriptData), nullptr);
    EXPECT_EQ(SmmScriptSetting(), 0u);
    EXPECT_NE(Active(index), nullptr);
  }
}

}  // namespace
}  // namespace test
