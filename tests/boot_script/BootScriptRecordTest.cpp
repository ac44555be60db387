// Recording PCI configuration writes into the S3 boot script: the bytes of the table and its
// entries, creation and growth before the lock, and the two regimes after it.
#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

#include "Protocol/SmmBootSignals.h"
#include "RecorderFixture.h"

namespace test {
namespace {

// Register 0x4C goes in the low bits and a 1 in bit 24, giving 0x0100004C. Stored as a 64-bit
// little-endian field it reads 4C 00 00 01 00 00 00 00, which the byte-level expectations below
// rely on.
constexpr UINT64 kBus1Register4C = 1ull << 24 | 0x4C;

// Binds and starts one image per test, so a test begins with an active record but no table:
// TableAddress stays 0 until the first successful Record call creates one.
class BootScriptRecordTest : public RecorderFixture {
 protected:
  void SetUp() override {
    Bind();
    ASSERT_EQ(Init(), EFI_SUCCESS);
    ASSERT_NE(Active(), nullptr);
  }

  // This is a reference to the live record, so edits reach the image and values change under the
  // caller. Tests that need a before/after comparison take a copy of the struct first.
  BootScriptPrivateData& Script() { return *Active(); }

  // Where the next allocation of `pages` below 4 GiB will land, and what those pages hold
  // now: the allocator is deterministic, so allocating and freeing finds the place.
  EFI_PHYSICAL_ADDRESS NextPages(UINTN pages) {
    // With AllocateMaxAddress the variable is both input and output: it goes in as the highest
    // address allowed and comes back as the start of the pages found. The prediction holds as long
    // as nothing else allocates before the call under test.
    EFI_PHYSICAL_ADDRESS address = 0xFFFFFFFF;
    EXPECT_EQ(platform().memory().AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, pages, &address),
              EFI_SUCCESS);
    EXPECT_EQ(platform().memory().FreePages(address, pages), EFI_SUCCESS);
    return address;
  }

  // Looks the address up in half-open ranges, so the first byte behind a range belongs to the next
  // one. EfiMaxMemoryType is the enum's bound and not a real type, so an address outside the map
  // fails a comparison with any expected type.
  EFI_MEMORY_TYPE TypeAt(std::uint64_t address) {
    for (const auto& range : platform().memory().MemoryMap()) {
      if (address >= range.start && address < range.start + range.pages * EFI_PAGE_SIZE) {
        return range.type;
      }
    }
    return EfiMaxMemoryType;
  }

  // Fills the table with 23-byte entries until UsedLength reaches `usedLength`.
  void RecordUpTo(UINT32 usedLength) {
    UINT32 value = 0;
    // The stop is exact when the target is 13 + n * 23 (13 header bytes plus whole entries);
    // another target is overshot by up to 22 bytes. A failed ASSERT returns from this helper, so a
    // refused record cannot leave the loop spinning.
    while (Active()->UsedLength < usedLength) {
      ASSERT_EQ(Record32(kBus1Register4C, value++), EFI_SUCCESS);
    }
  }
};

TEST_F(BootScriptRecordTest, TheFirstRecordCreatesTheTableWithTheExampleEntry) {
  EFI_PHYSICAL_ADDRESS expected = NextPages(BOOT_SCRIPT_NEW_TABLE_PAGES);
  // Must be read before the record is made: these are the stale contents of the pages, and the
  // last four header bytes are later compared with them to show that creation does not clear them.
  auto before = Bytes(expected, sizeof(BootScriptTableHeader));
  const std::uint8_t data[] = {0x78, 0x56, 0x34, 0x12};
  ASSERT_EQ(Record(EfiBootScriptWidthUint32, kBus1Register4C, data), EFI_SUCCESS);

  ASSERT_EQ(Script().TableAddress, expected);
  EXPECT_EQ(Script().PageCount, 4);
  // 13 header bytes plus one 23-byte entry: 3 bytes of opcode and length, 4 of width, 4 of count,
  // 8 of address and 4 of data.
  EXPECT_EQ(Script().UsedLength, 36u);
  EXPECT_EQ(TypeAt(expected), EfiReservedMemoryType);
  EXPECT_LT(expected + 4 * EFI_PAGE_SIZE, 0x100000000ull);
  auto table = Table(Script());
  const std::vector<std::uint8_t> header = {0xAA, 0x00, 0x0D, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(table.begin(), table.begin() + 9), header);
  // The reserved bytes keep what the pages held.
  EXPECT_EQ(std::vector<std::uint8_t>(table.begin() + 9, table.begin() + 13),
            std::vector<std::uint8_t>(before.begin() + 9, before.end()));
  // The third byte, 0x17, is the entry's own length, 23. Width 2 and count 1 follow as 32-bit
  // values, then the 64-bit address and the data in little-endian order.
  const std::vector<std::uint8_t> entry = {0x04, 0x00, 0x17, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x4C,
                                           0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(std::vector<std::uint8_t>(table.begin() + 13, table.begin() + 36), entry);
  // No terminator before the lock, and ScriptLength stays 0.
  EXPECT_NE(std::vector<std::uint8_t>(table.begin() + 36, table.begin() + 39),
            (std::vector<std::uint8_t>{0xFF, 0x00, 0x03}));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Record32(kBus1Register4C, i), EFI_SUCCESS);
  }
  BootScriptTableHeader written;
  std::memcpy(&written, table.data(), sizeof written);
  EXPECT_EQ(written.ScriptLength, 0u);
}

TEST_F(BootScriptRecordTest, EveryWidthButTheTwo64BitRepeatsIsRecordedWithItsDataSize) {
  const std::uint8_t data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  struct Case {
    UINT32 width;
    EFI_STATUS status;
    std::uint8_t length;  // 0 when refused
  };
  // The length is the 19-byte fixed part plus a data size chosen by the low two bits of the width:
  // 0 gives 1 byte (20), 1 gives 2 (21), 2 gives 4 (23), 3 gives 8 (27). So 12 counts as a
  // one-byte width and 0xFFFFFFFF as an eight-byte one; 7 and 11 are the two values refused.
  const Case cases[] = {
      {0, EFI_SUCCESS, 20},  {1, EFI_SUCCESS, 21},  {2, EFI_SUCCESS, 23},  {3, EFI_SUCCESS, 27},
      {4, EFI_SUCCESS, 20},  {5, EFI_SUCCESS, 21},  {6, EFI_SUCCESS, 23},  {7, EFI_INVALID_PARAMETER, 0},
      {8, EFI_SUCCESS, 20},  {9, EFI_SUCCESS, 21},  {10, EFI_SUCCESS, 23}, {11, EFI_INVALID_PARAMETER, 0},
      {12, EFI_SUCCESS, 20}, {0xFFFFFFFF, EFI_SUCCESS, 27},
  };
  // A refused width does not even create the table.
  EXPECT_EQ(Record(EfiBootScriptWidthFifoUint64, kBus1Register4C, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Script().TableAddress, 0u);
  // Creates the table up front, so that the loop can compare its bytes around refused widths. The
  // entries added below come to a few hundred bytes, so the table stays at four pages and does not
  // move.
  ASSERT_EQ(Record32(kBus1Register4C, 0), EFI_SUCCESS);
  for (const Case& c : cases) {
    UINT32 usedBefore = Script().UsedLength;
    // The whole area is captured, not just the used part, so that a refused width which wrote
    // behind UsedLength without advancing it would still be noticed.
    auto bytesBefore = Bytes(Script().TableAddress, 4 * EFI_PAGE_SIZE);
    ASSERT_EQ(Record(c.width, kBus1Register4C, data), c.status) << "width " << c.width;
    if (c.length == 0) {
      EXPECT_EQ(Script().UsedLength, usedBefore) << "width " << c.width;
      EXPECT_EQ(Bytes(Script().TableAddress, 4 * EFI_PAGE_SIZE), bytesBefore) << "width " << c.width;
      continue;
    }
    ASSERT_EQ(Script().UsedLength, usedBefore + c.length) << "width " << c.width;
    PciConfigWriteRecord written;
    std::memcpy(&written, Table(Script()).data() + usedBefore, sizeof written);
    EXPECT_EQ(written.OpCode, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE);
    EXPECT_EQ(written.Length, c.length);
    // The width is stored as the caller gave it, even for 12 and 0xFFFFFFFF; the reduction to a
    // data size affects the length alone.
    EXPECT_EQ(written.Width, c.width);
    EXPECT_EQ(written.Count, 1u);
    EXPECT_EQ(written.Address, kBus1Register4C);
    std::size_t dataBytes = c.length - sizeof(PciConfigWriteRecord);
    EXPECT_EQ(std::memcmp(Table(Script()).data() + usedBefore + sizeof written, data, dataBytes), 0);
  }
}

TEST_F(BootScriptRecordTest, WriteTerminatorClosesTheScriptBehindTheLastEntry) {
  // Fetches the function from the loaded image, so it can be called directly without going through
  // a lock.
  auto writeTerminator = IMAGE_FUNCTION(image(), WriteTerminator);
  writeTerminator();  // no table yet: nothing happens
  EXPECT_EQ(Script().TableAddress, 0u);
  RecordUpTo(13 + 3 * 23);
  UINT32 used = Script().UsedLength;
  writeTerminator();
  auto table = Table(Script());
  EXPECT_EQ(std::vector<std::uint8_t>(table.begin() + used, table.begin() + used + 3),
            (std::vector<std::uint8_t>{0xFF, 0x00, 0x03}));
  BootScriptTableHeader header;
  std::memcpy(&header, table.data(), sizeof header);
  // ScriptLength counts the terminator but UsedLength does not. With three entries UsedLength is
  // 82 and ScriptLength 85; keeping UsedLength at 82 means a later entry would start on top of the
  // terminator.
  EXPECT_EQ(header.ScriptLength, used + 3);
  EXPECT_EQ(Script().UsedLength, used);
}

// Growth starts well before the area is full, because two pages are kept spare. Four pages leave 2
// * 4096 = 8192 usable bytes: the 355th entry ends at 13 + 355 * 23 = 8178 and fits, while the
// 356th would end at 8201 and forces the move.
TEST_F(BootScriptRecordTest, The356thEntryMovesTheTableToSixPagesAndFreesTheOldFour) {
  RecordUpTo(13 + 354 * 23);
  ASSERT_EQ(Record32(kBus1Register4C, 354), EFI_SUCCESS);  // the 355th still fits
  UINT64 oldAddress = Script().TableAddress;
  ASSERT_EQ(Script().UsedLength, 13u + 355 * 23);
  ASSERT_EQ(Script().PageCount, 4);
  // Taken before the growth, because the old pages are freed by it and can no longer be relied on
  // to hold the script.
  auto inUse = Bytes(oldAddress, Script().UsedLength);

  ASSERT_EQ(Record32(kBus1Register4C, 355), EFI_SUCCESS);
  EXPECT_EQ(Script().PageCount, 6);
  EXPECT_NE(Script().TableAddress, oldAddress);
  EXPECT_EQ(Script().UsedLength, 13u + 356 * 23);
  EXPECT_EQ(Bytes(Script().TableAddress, inUse.size()), inUse);
  EXPECT_EQ(TypeAt(Script().TableAddress), EfiReservedMemoryType);
  EXPECT_EQ(TypeAt(oldAddress), EfiConventionalMemory);
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(BootScriptRecordTest, FailedAllocationsLeaveRecordAndTableAsTheyWere) {
  // One failure is queued, so it hits the creation of the table; the retry further down then gets
  // its pages without any reset.
  platform().memory().FailNextPageAllocations(1);
  EXPECT_EQ(Record32(kBus1Register4C, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Script().TableAddress, 0u);
  EXPECT_EQ(Script().UsedLength, 0u);
  ASSERT_EQ(Record32(kBus1Register4C, 1), EFI_SUCCESS);  // the next call tries again

  // Brings UsedLength to 8178, the last value that fits four pages with their two spare ones, so
  // the next entry has to allocate and meets the queued failure.
  RecordUpTo(13 + 355 * 23);
  BootScriptPrivateData before = Script();
  auto bytes = Bytes(before.TableAddress, 4 * EFI_PAGE_SIZE);
  platform().memory().FailNextPageAllocations(1);
  EXPECT_EQ(Record32(kBus1Register4C, 2), EFI_OUT_OF_RESOURCES);
  // Comparing the struct as raw bytes covers its full contents at once: a failed growth must not
  // leave a new address, page count or length behind.
  EXPECT_EQ(std::memcmp(&Script(), &before, sizeof before), 0);
  EXPECT_EQ(Bytes(before.TableAddress, 4 * EFI_PAGE_SIZE), bytes);
  EXPECT_EQ(TypeAt(before.TableAddress), EfiReservedMemoryType);
}

// Counts the page allocations the image asks for, and grants none.
std::vector<UINTN> gPagesAsked;
// Stands in for the boot service, so it keeps the EFIAPI calling convention the image uses.
// Because it refuses, the image gets no new area to copy into, which lets tests claim sizes the
// real table does not have.
EFI_STATUS EFIAPI RefuseAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN pages, EFI_PHYSICAL_ADDRESS*) {
  gPagesAsked.push_back(pages);
  return EFI_OUT_OF_RESOURCES;
}

TEST_F(BootScriptRecordTest, AGrowthPast65534PagesIsRefusedWithoutAnAllocation) {
  ASSERT_EQ(Record32(kBus1Register4C, 1), EFI_SUCCESS);
  // A copy of the services table with one entry replaced: the image's other boot services keep
  // working, and the platform's own table is left alone.
  EFI_BOOT_SERVICES spy = *platform().SystemTable()->BootServices;
  spy.AllocatePages = RefuseAllocatePages;
  IMAGE_GLOBAL(image(), mBootServices) = &spy;
  struct Case {
    UINT16 pageCount;
    std::vector<UINTN> asked;
  };
  // PageCount is 16 bits wide and grows by two. From 65532 the request for 65534 pages is still
  // made and refused by the spy; from 65534 the sum would be 65536, which wraps to 0 in 16 bits,
  // so the refusal must come before any request.
  for (const Case& c : {Case{65532, {65534}}, Case{65534, {}}}) {
    gPagesAsked.clear();
    // A table that is full up to its spare pages: the next entry needs a growth.
    Script().PageCount = c.pageCount;
    // Ten bytes are left before the spare pages, fewer than the 23 an entry needs. For 65532 pages
    // that is 65530 * 4096 - 10 = 268410870.
    Script().UsedLength = (c.pageCount - 2u) * EFI_PAGE_SIZE - 10;
    BootScriptPrivateData before = Script();
    EXPECT_EQ(Record32(kBus1Register4C, 2), EFI_OUT_OF_RESOURCES) << c.pageCount;
    EXPECT_EQ(gPagesAsked, c.asked) << c.pageCount;
    EXPECT_EQ(std::memcmp(&Script(), &before, sizeof before), 0) << c.pageCount;
  }
}

// A record adopted through the setting whose fields do not describe its table: refused like a
// failed allocation, before anything is written, copied or allocated through it.
struct BrokenRecord {
  const char* name;
  // Changes fields of a valid record in place. The tests restore the good record before each call,
  // so every case carries one kind of damage and they do not add up.
  std::function<void(BootScriptPrivateData&)> damage;
};

// Each row breaks one rule of a valid record: at least four pages, a page-aligned table that ends
// at or below 4 GiB, and a used length from the 13-byte header up to a value inside the area. In
// the last row 0xFFFFE000 plus four pages is 0x100002000, which is 0x2000 past the limit.
const BrokenRecord kBrokenRecords[] = {
    {"one page, nearly full", [](auto& r) { r.PageCount = 1; r.UsedLength = 4090; }},
    {"no pages", [](auto& r) { r.PageCount = 0; }},
    {"fewer pages than a new table", [](auto& r) { r.PageCount = 3; }},
    {"used length past the area", [](auto& r) { r.UsedLength = 4 * EFI_PAGE_SIZE; }},
    {"used length shorter than the header", [](auto& r) { r.UsedLength = 5; }},
    {"table not on a page", [](auto& r) { r.TableAddress += 1; }},
    {"area past 4 GiB", [](auto& r) { r.TableAddress = 0xFFFFE000; }},
};

using BootScriptRecordEachBuild = WithEachBuild<BootScriptRecordTest>;

TEST_P(BootScriptRecordEachBuild, ABrokenSharedRecordIsRefusedBeforeTheLock) {
  ASSERT_EQ(Record32(kBus1Register4C, 1), EFI_SUCCESS);
  const BootScriptPrivateData good = Script();
  const auto bytes = Bytes(good.TableAddress, 4 * EFI_PAGE_SIZE);
  // The spy notes any page request, so an attempt to escape a bad record by growing the table
  // shows up even though it would fail.
  EFI_BOOT_SERVICES spy = *platform().SystemTable()->BootServices;
  spy.AllocatePages = RefuseAllocatePages;
  IMAGE_GLOBAL(image(), mBootServices) = &spy;
  for (const BrokenRecord& c : kBrokenRecords) {
    SCOPED_TRACE(c.name);
    gPagesAsked.clear();
    Script() = good;
    c.damage(Script());
    const BootScriptPrivateData before = Script();
    EXPECT_EQ(Record32(kBus1Register4C, 2), EFI_OUT_OF_RESOURCES);
    // The terminator is written through the same record, so it has to be turned away too;
    // otherwise a bad UsedLength would place its three bytes and the new ScriptLength in the wrong
    // memory.
    IMAGE_FUNCTION(image(), WriteTerminator)();
    EXPECT_TRUE(gPagesAsked.empty()) << "no growth through a broken record";
    EXPECT_EQ(std::memcmp(&Script(), &before, sizeof before), 0);
    // Read through the good address, since the damaged record may name another place or a
    // different number of pages.
    EXPECT_EQ(Bytes(good.TableAddress, 4 * EFI_PAGE_SIZE), bytes);
  }
}

TEST_P(BootScriptRecordEachBuild, AfterTheLockInSmmABrokenRecordIsRefusedWithoutAVaultRequest) {
  ASSERT_EQ(Record32(kBus1Register4C, 1), EFI_SUCCESS);
  // Setting both flags by hand puts the record in the state of an SMM copy after the lock, without
  // running the two lock notifications.
  Script().Locked = TRUE;
  Script().IsSmmCopy = TRUE;
  const BootScriptPrivateData good = Script();
  const auto bytes = Bytes(good.TableAddress, 4 * EFI_PAGE_SIZE);
  std::vector<BrokenRecord> cases(std::begin(kBrokenRecords), std::end(kBrokenRecords));
  // A pending restore would put BootTimeLength bytes back into the table, so the length needs its
  // own check: 16385 is one byte more than the four pages hold.
  cases.push_back({"restore longer than the area", [](auto& r) {
                     r.RuntimeEntered = TRUE;
                     r.RestorePending = TRUE;
                     r.BootTimeLength = 4 * EFI_PAGE_SIZE + 1;
                   }});
  // A closed script contains at least the header and its 3-byte terminator; 2 is too short even
  // for the terminator, and subtracting that from it would go below zero.
  cases.push_back({"restore shorter than a closed script", [](auto& r) {
                     r.RuntimeEntered = TRUE;
                     r.RestorePending = TRUE;
                     r.BootTimeLength = 2;
                   }});
  for (const BrokenRecord& c : cases) {
    SCOPED_TRACE(c.name);
    Script() = good;
    c.damage(Script());
    const BootScriptPrivateData before = Script();
    InSmm([&] { EXPECT_EQ(Record32(kBus1Register4C, 2), EFI_OUT_OF_RESOURCES); });
    EXPECT_EQ(std::memcmp(&Script(), &before, sizeof before), 0);
    EXPECT_EQ(Bytes(good.TableAddress, 4 * EFI_PAGE_SIZE), bytes);
    EXPECT_TRUE(platform().vault().Requests().empty());
  }
}

INSTANTIATE_FOR_EACH_BUILD(BootScriptRecordEachBuild);

TEST_F(BootScriptRecordTest, AfterTheLockOutsideSmmNothingIsRecorded) {
  ASSERT_EQ(Record32(kBus1Register4C, 1), EFI_SUCCESS);
  // Locked is set but IsSmmCopy is not. The second attempt below shows that having the CPU in SMM
  // is not enough: the active record must also be the SMM copy.
  Script().Locked = TRUE;
  BootScriptPrivateData before = Script();
  auto bytes = Bytes(before.TableAddress, 4 * EFI_PAGE_SIZE);
  EXPECT_EQ(Record32(kBus1Register4C, 2), EFI_OUT_OF_RESOURCES);
  InSmm([&] { EXPECT_EQ(Record32(kBus1Register4C, 3), EFI_OUT_OF_RESOURCES); });
  EXPECT_EQ(std::memcmp(&Script(), &before, sizeof before), 0);
  EXPECT_EQ(Bytes(before.TableAddress, 4 * EFI_PAGE_SIZE), bytes);
  EXPECT_TRUE(platform().vault().Requests().empty());
}

// A DXE image and an SMM image through both locks: the SMM copy holds the closed record, the
// vault the table area as the DXE lock saved it.
class LockedSmmCopyTest : public RecorderFixture {
 protected:
  // The order matters. The DXE image creates the record and its entries, the DXE lock then closes
  // the script and saves it to the vault, and the SMM lock last copies the closed record. The
  // final assertion keeps tests from running against a record that was not handed over.
  void SetUp() override {
    dxe_ = Bind();
    ASSERT_EQ(Init(dxe_), EFI_SUCCESS);
    smm_ = Bind();
    ASSERT_EQ(InitInSmm(smm_), EFI_SUCCESS);
    for (UINT32 i = 0; i < EntriesBeforeLock(); ++i) {
      ASSERT_EQ(Record32(kBus1Register4C, i, dxe_), EFI_SUCCESS);
    }
    InstallDxeLock();
    ASSERT_EQ(platform().smm().InstallProtocol(gEfiSmmReadyToLockProtocolGuid), EFI_SUCCESS);
    ASSERT_TRUE(Script().Locked && Script().IsSmmCopy);
  }
  // Virtual so that a derived fixture can lock with no table at all. SetUp runs after
  // construction, so the override is already in effect there.
  virtual UINT32 EntriesBeforeLock() const { return 2; }
  // The SMM copy lives in SMRAM: read and changed with the CPU in SMM.
  BootScriptPrivateData Script() {
    BootScriptPrivateData copy{};
    InSmm([&] { std::memcpy(&copy, Active(smm_), sizeof copy); });
    return copy;
  }
  void Edit(const std::function<void(BootScriptPrivateData&)>& change) {
    InSmm([&] { change(*Active(smm_)); });
  }
  EFI_STATUS RecordInSmm(UINT32 value) {
    // Starts as a status that no test expects, so a body that did not run would fail the
    // comparison instead of passing as success.
    EFI_STATUS status = EFI_NOT_STARTED;
    InSmm([&] { status = Record32(kBus1Register4C, value, smm_); });
    return status;
  }
  // Needs the table to be in the vault already: the result of Find is dereferenced without a
  // check, so it does not suit a fixture that locks without a table.
  std::vector<std::uint8_t> VaultTable() { return platform().vault().Find(ScriptDataVaultId)->bytes; }
  // The request log grows at its end, so its size marks a point in time; Since returns a copy of
  // what was appended after it, leaving out the requests made by the locks in SetUp.
  std::size_t Mark() { return platform().vault().Requests().size(); }
  std::vector<sim::VaultRequestRecord> Since(std::size_t mark) {
    const auto& all = platform().vault().Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()};
  }
  std::vector<std::uint8_t> AllOfSmram() {
    auto view = platform().smm().smram().HostView(platform().smm().smram().Base(), platform().smm().smram().Size());
    return {view.begin(), view.end()};
  }
  // A second processor: `write` runs each time the vault is about to handle a request from SMM.
  void RaceEachSmmRequest(std::function<void(const sim::VaultRequestRecord&)> write) {
    // The registered handler wraps the vault's own: it runs the racing write first and then
    // forwards the untouched message, so the vault acts on memory as it is after the write. That
    // is the moment when data left in reserved memory would be picked up.
    platform().smm().RegisterHandler(VaultHandlerGuid, [this, write](std::span<std::uint8_t> message, bool fromSmm) {
      // The size is checked before the head is copied out, and requests from outside SMM are
      // passed on without a race.
      if (fromSmm && message.size() >= SMM_COMMUNICATE_HEADER_SIZE + sizeof(VaultRequestHead)) {
        VaultRequestHead head;
        std::memcpy(&head, message.data() + SMM_COMMUNICATE_HEADER_SIZE, sizeof head);
        sim::VaultRequestRecord request;
        // Just the command and the id are filled in; the other fields of the request keep their
        // defaults, so a callback cannot rely on the offset, length or buffer.
        request.command = head.Command;
        request.id = head.VaultId;
        write(request);
      }
      return platform().vault().Handle(message, fromSmm);
    });
  }
  bool InSmram(std::uint64_t address, std::uint64_t length) {
    return platform().smm().smram().Contains(address, length);
  }

  std::size_t dxe_ = 0;
  std::size_t smm_ = 0;
};

TEST_F(LockedSmmCopyTest, EachEntryIsBuiltInSmramTerminatedAndCopiedIntoTheVaultWithTwoUpdates) {
  // Two entries were recorded before the lock, so this is 13 + 2 * 23 = 59. The new entry goes to
  // 59, its terminator to 82, and ScriptLength becomes 85.
  UINT32 used = Script().UsedLength;
  std::size_t mark = Mark();
  ASSERT_EQ(RecordInSmm(0xCAFE), EFI_SUCCESS);
  EXPECT_EQ(Script().UsedLength, used + 23);
  auto table = Table(Script());
  EXPECT_EQ(std::vector<std::uint8_t>(table.begin() + used, table.begin() + used + 3),
            (std::vector<std::uint8_t>{0x04, 0x00, 0x17}));
  EXPECT_EQ(std::vector<std::uint8_t>(table.begin() + used + 23, table.begin() + used + 26),
            (std::vector<std::uint8_t>{0xFF, 0x00, 0x03}));
  BootScriptTableHeader header;
  std::memcpy(&header, table.data(), sizeof header);
  EXPECT_EQ(header.ScriptLength, used + 26);

  auto requests = Since(mark);
  // The entry goes out before the length. In between, the vault's ScriptLength is still the old
  // one, so it does not count bytes that have not arrived yet.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].command, VaultUpdateCommand);
  EXPECT_EQ(requests[0].offset, used);
  EXPECT_EQ(requests[0].length, 26u);  // the entry and its terminator
  EXPECT_EQ(requests[1].command, VaultUpdateCommand);
  EXPECT_EQ(requests[1].offset, 5u);   // ScriptLength
  EXPECT_EQ(requests[1].length, 4u);
  for (const auto& request : requests) {
    EXPECT_TRUE(SameGuid(request.id, ScriptDataVaultId));
    EXPECT_EQ(request.status, EFI_SUCCESS);
    EXPECT_TRUE(request.fromSmm);
    // The vault reads SMM's own copy, never reserved memory.
    EXPECT_TRUE(InSmram(request.buffer, request.length)) << std::hex << request.buffer;
  }
  // Compares the full four pages, which shows that the two small updates are enough to keep the
  // vault equal to the table.
  EXPECT_EQ(VaultTable(), std::vector<std::uint8_t>(table.begin(), table.end()));
  // Counted after one record has been made, so the second one must return to exactly this number
  // of blocks.
  const std::size_t blocks = platform().smm().smram().LiveBlocks();
  EXPECT_EQ(RecordInSmm(1), EFI_SUCCESS);
  EXPECT_EQ(platform().smm().smram().LiveBlocks(), blocks) << "the SMRAM copies are given back";
  EXPECT_TRUE(platform().faults().Empty());
}

// After the lock the table cannot grow, so the two spare pages are usable and the limit is the
// area itself, terminator included. From 16384 - 26 = 16358 the entry ends at 16381 and the
// terminator at 16384; starting one byte later would need 16385.
TEST_F(LockedSmmCopyTest, AnEntryThatExactlyFillsTheAreaFitsAndOneByteMoreDoesNot) {
  struct Case {
    UINT32 usedLength;
    EFI_STATUS status;
  };
  const UINT32 area = 4 * EFI_PAGE_SIZE;
  for (const Case& c : {Case{area - 26, EFI_SUCCESS}, Case{area - 25, EFI_OUT_OF_RESOURCES}}) {
    Edit([&](BootScriptPrivateData& r) { r.UsedLength = c.usedLength; });
    EXPECT_EQ(RecordInSmm(1), c.status) << c.usedLength;
    EXPECT_EQ(Script().UsedLength, c.status == EFI_SUCCESS ? area - 3 : c.usedLength);
    EXPECT_EQ(Script().PageCount, 4);
  }
  auto table = Table(Script());
  // The refused second case wrote nothing, so the last three bytes are still the terminator of the
  // entry that fitted.
  EXPECT_EQ(std::vector<std::uint8_t>(table.end() - 3, table.end()), (std::vector<std::uint8_t>{0xFF, 0x00, 0x03}));
}

// After the lock the record may have been changed through memory SMM does not own (the vault's
// copy of it, restored in place): SMM writes only into the area it held at the lock.
TEST_F(LockedSmmCopyTest, ARecordNamingAnotherAreaThanAtTheLockIsRefusedWithoutAWrite) {
  const BootScriptPrivateData good = Script();
  VOID* smramPages = nullptr;
  InSmm([&] { ASSERT_EQ(platform().smm().AllocatePool(EfiRuntimeServicesData, 6 * EFI_PAGE_SIZE, &smramPages), EFI_SUCCESS); });
  // Pool memory need not start on a page, so the address is rounded up: 0x1010 would become
  // 0x2000. Rounding costs less than one page, which leaves at least five of the six, enough for
  // the four the record claims.
  const std::uint64_t smramTable = (reinterpret_cast<std::uint64_t>(smramPages) + EFI_PAGE_SIZE - 1) & ~std::uint64_t{EFI_PAGE_SIZE - 1};
  EFI_PHYSICAL_ADDRESS other = 0xFFFFFFFF;
  // Memory of the same type and limit as a real table. It differs from the locked area just by its
  // address, so type and range checks alone would accept it.
  ASSERT_EQ(platform().memory().AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 6, &other), EFI_SUCCESS);
  struct Case {
    const char* name;
    UINT64 table;
    UINT16 pages;
  };
  const Case cases[] = {
      {"a table in SMRAM", smramTable, good.PageCount},
      {"the SMM system table's page", reinterpret_cast<std::uint64_t>(platform().smm().SystemTable()) & ~std::uint64_t{EFI_PAGE_SIZE - 1}, good.PageCount},
      {"other reserved pages", other, good.PageCount},
      {"the area grown by two pages", good.TableAddress, static_cast<UINT16>(good.PageCount + 2)},
  };
  const auto table = Bytes(good.TableAddress, 4 * EFI_PAGE_SIZE);
  const auto otherBytes = Bytes(other, 6 * EFI_PAGE_SIZE);
  // With a restore pending, the boot-time script would be written into the table before the new
  // entry. Running each case both ways shows that the area is checked ahead of that step as well;
  // the length used, 59 + 3 = 62, is a valid one, so it cannot be the cause of the refusal.
  for (bool pending : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pending ? ", restore pending" : ""));
      Edit([&](BootScriptPrivateData& r) {
        r = good;
        r.TableAddress = c.table;
        r.PageCount = c.pages;
        if (pending) {
          r.RuntimeEntered = TRUE;
          r.RestorePending = TRUE;
          r.BootTimeLength = good.UsedLength + 3;
        }
      });
      const BootScriptPrivateData before = Script();
      // Taken after Edit, so the planted change is part of the baseline and any difference comes
      // from the record call.
      const auto smram = AllOfSmram();
      const std::size_t mark = Mark();
      EXPECT_EQ(RecordInSmm(0x41414141), EFI_OUT_OF_RESOURCES);
      EXPECT_TRUE(AllOfSmram() == smram) << "no SMRAM byte changes";
      EXPECT_TRUE(Since(mark).empty());
      const BootScriptPrivateData after = Script();
      EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
      EXPECT_EQ(Bytes(good.TableAddress, 4 * EFI_PAGE_SIZE), table);
      EXPECT_EQ(Bytes(other, 6 * EFI_PAGE_SIZE), otherBytes);
    }
  }
  // Puts the good record back and records once more, which proves that the refusals came from the
  // changed area and not from a recorder that had stopped working.
  Edit([&](BootScriptPrivateData& r) { r = good; });
  EXPECT_EQ(RecordInSmm(1), EFI_SUCCESS) << "the area of the lock still takes entries";
  EXPECT_TRUE(platform().faults().Empty());
}

class LockedWithoutTableTest : public LockedSmmCopyTest {
  UINT32 EntriesBeforeLock() const override { return 0; }
};

// Creating a table needs pages from a boot service, which SMM code may not call after the lock, so
// a record that was handed over with address 0 stays without a table.
TEST_F(LockedWithoutTableTest, WithoutATableAtTheLockEveryReservationIsRefused) {
  ASSERT_EQ(Script().TableAddress, 0u);
  std::size_t mark = Mark();
  EXPECT_EQ(RecordInSmm(1), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Since(mark).empty());
  EXPECT_TRUE(platform().faults().Empty()) << "no boot service asked for pages from SMM";
}

TEST_F(LockedSmmCopyTest, APendingRestorePutsTheBootTimeScriptBackThroughSmramWhileReservedMemoryChanges) {
  // The boot-time script with its terminator, as the runtime hand-off saves it.
  ASSERT_EQ(platform().smm().InstallProtocol(gSmmExitBootSignalProtocolGuid), EFI_SUCCESS);
  // With two entries this is 59 + 3 = 62, the used length plus the terminator.
  const UINT32 bootTimeLength = Script().BootTimeLength;
  const auto bootTime = platform().vault().Find(BootTimeScriptVaultId)->bytes;
  ASSERT_EQ(bootTime.size(), bootTimeLength);
  // Entries recorded in SMM at runtime, then a record restored from the vault with
  // RestorePending set.
  for (UINT32 i = 0; i < 3; ++i) {
    ASSERT_EQ(RecordInSmm(0x100 + i), EFI_SUCCESS);
  }
  // The three runtime entries brought UsedLength to 59 + 3 * 23 = 128. Setting the flag makes the
  // next record go back to the boot-time script first, which discards them.
  Edit([](BootScriptPrivateData& r) { r.RestorePending = TRUE; });
  // Reserved memory is the operating system's: a second processor writes over the table
  // each time SMM is about to hand the vault a request.
  const std::uint64_t tableAddress = Script().TableAddress;
  unsigned raced = 0;
  RaceEachSmmRequest([&](const sim::VaultRequestRecord&) {
    // Overwrites the whole table, header included. If any step read the script back from reserved
    // memory, 0xEE bytes would end up in the vault.
    std::memset(reinterpret_cast<void*>(tableAddress), 0xEE, 4 * EFI_PAGE_SIZE);
    ++raced;
  });

  std::size_t mark = Mark();
  ASSERT_EQ(RecordInSmm(0xBEEF), EFI_SUCCESS);
  EXPECT_FALSE(Script().RestorePending);
  // The new entry replaces the terminator of the restored script, so it starts at 62 - 3 = 59 and
  // UsedLength becomes 82, not 128 + 23.
  const UINT32 entry = bootTimeLength - 3;
  EXPECT_EQ(Script().UsedLength, entry + 23);

  auto requests = Since(mark);
  // The sequence is: fetch the boot-time script into SMRAM, write those 62 bytes over the start of
  // the vault's table, add the entry with its terminator at 59, and update ScriptLength at offset
  // 5.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(raced, 4u);
  EXPECT_EQ(requests[0].command, VaultRestoreCommand);
  EXPECT_TRUE(SameGuid(requests[0].id, BootTimeScriptVaultId));
  EXPECT_EQ(requests[0].length, bootTimeLength);
  EXPECT_EQ(requests[1].command, VaultUpdateCommand);
  EXPECT_EQ(requests[1].offset, 0u);
  EXPECT_EQ(requests[1].length, bootTimeLength);
  EXPECT_EQ(requests[2].offset, entry);
  EXPECT_EQ(requests[3].offset, 5u);
  for (const auto& request : requests) {
    EXPECT_TRUE(InSmram(request.buffer, request.length)) << "request " << request.command;
  }
  // The vault holds the boot-time script and the new entry, none of the racing bytes.
  auto kept = VaultTable();
  // The comparison starts behind the 13-byte header because ScriptLength differs by design: 62 in
  // the boot-time script, 85 once the entry is added.
  EXPECT_EQ(std::vector<std::uint8_t>(kept.begin() + 13, kept.begin() + entry),
            std::vector<std::uint8_t>(bootTime.begin() + 13, bootTime.begin() + entry));
  PciConfigWriteRecord written;
  std::memcpy(&written, kept.data() + entry, sizeof written);
  EXPECT_EQ(written.OpCode, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE);
  EXPECT_EQ(written.Length, 23);
  EXPECT_EQ(written.Address, kBus1Register4C);
  UINT32 value = 0;
  std::memcpy(&value, kept.data() + entry + sizeof written, sizeof value);
  EXPECT_EQ(value, 0xBEEFu);
  EXPECT_EQ(std::vector<std::uint8_t>(kept.begin() + entry + 23, kept.begin() + entry + 26),
            (std::vector<std::uint8_t>{0xFF, 0x00, 0x03}));
  BootScriptTableHeader header;
  std::memcpy(&header, kept.data(), sizeof header);
  EXPECT_EQ(header.ScriptLength, entry + 26);
  EXPECT_TRUE(platform().faults().Empty());
}

}  // namespace
}  // namespace test
