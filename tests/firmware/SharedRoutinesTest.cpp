// The routines every subsystem of the image shares, called in a loaded image copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "support/ImageFixture.h"
#include "Library/FirmwareServices.h"
#include "Protocol/SmmReadyToLock.h"

namespace {

// Fetches the image's shared routines by name and calls them directly, the way code inside the
// image would. Results are checked against plain buffers for the memory routines, and against the
// simulated platform's tables, pool, PCD protocols and events for the rest. The image is started
// once per test, before any routine is fetched, so the routines run with the globals that the
// entry point sets.
class SharedRoutines : public test::ImageFixture {
 protected:
  // A fatal failure here keeps the test body from running against an image that did not start.
  void SetUp() override { ASSERT_EQ(StartImage(), EFI_SUCCESS); }
};

// Source offset plus destination offset must not be negative, and the copy must end inside the
// 96-byte buffer. The furthest case writes bytes 43 to 65 (3 + 40, length 23).
struct CopyCase {
  const char* name;
  std::ptrdiff_t destinationOffset;  // relative to the source, in a shared buffer
  std::size_t sourceOffset;
  std::size_t length;
};

TEST_F(SharedRoutines, CopyBytesEqualsACopyThroughASeparateBuffer) {
  auto copy = IMAGE_FUNCTION(image(), CopyBytes);
  // Overlap makes the direction matter. With the destination one above the source, a forward byte
  // copy would read back what it had just written and fill bytes 9 to 24 with the value 9.
  const CopyCase cases[] = {
      {"destination one above source (backward)", 1, 8, 16}, {"destination one below source", -1, 8, 16},
      {"no overlap, odd addresses", 40, 3, 23},               {"length seven", 2, 5, 7},
      {"length zero", 1, 8, 0},                                {"same address", 0, 8, 16},
      {"destination at last source byte", 15, 8, 16},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 96> buffer;
    // The values 1 to 96 are all different, so a byte taken from the wrong place shows.
    std::iota(buffer.begin(), buffer.end(), 1);
    auto expected = buffer;
    std::vector<std::uint8_t> through(expected.begin() + c.sourceOffset,
                                      expected.begin() + c.sourceOffset + c.length);
    std::copy(through.begin(), through.end(), expected.begin() + c.sourceOffset + c.destinationOffset);
    copy(buffer.data() + c.sourceOffset + c.destinationOffset, buffer.data() + c.sourceOffset, c.length);
    // The whole buffer is compared, so a write outside the destination fails too.
    EXPECT_EQ(buffer, expected) << c.name;
  }
}

TEST_F(SharedRoutines, ZeroBytesClearsExactlyTheRangeAndReturnsIt) {
  auto zero = IMAGE_FUNCTION(image(), ZeroBytes);
  // Every short length, unit runs with and without single bytes after them, and long runs
  // (the string store) from every start within a cache line.
  const std::size_t lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 17, 63, 2047, 2048, 2049, 4100};
  for (std::size_t start : {1u, 8u, 37u, 64u}) {
    for (std::size_t length : lengths) {
      // The bytes before `start` and the 80 after the range are guards that must keep 0xEE; with
      // length 0 that is the whole buffer.
      std::vector<std::uint8_t> buffer(start + length + 80, 0xEE);
      EXPECT_EQ(zero(buffer.data() + start, length), buffer.data() + start);
      for (std::size_t i = 0; i < buffer.size(); ++i) {
        bool inside = i >= start && i < start + length;
        ASSERT_EQ(buffer[i], inside ? 0 : 0xEE) << "start " << start << " length " << length << " byte " << i;
      }
    }
  }
}

TEST_F(SharedRoutines, FindConfigurationTableMatchesWholeGuidsAndTakesTheFirst) {
  auto find = IMAGE_FUNCTION(image(), FindConfigurationTable);
  EFI_GUID wanted = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  EFI_GUID firstHalfOnly = wanted;
  // Only the last of the 16 bytes differs, so a comparison that stops early would take this entry
  // for the wanted one.
  firstHalfOnly.Data4[7] = 9;
  static int tableA, tableB;
  ASSERT_EQ(platform().tables().InstallConfigurationTable(firstHalfOnly, &tableB), EFI_SUCCESS);

  // Starts non-null so that the null below can only come from the routine.
  VOID* table = reinterpret_cast<VOID*>(1);
  EXPECT_EQ(find(&wanted, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);

  ASSERT_EQ(platform().tables().InstallConfigurationTable(wanted, &tableA), EFI_SUCCESS);
  EXPECT_EQ(find(&wanted, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &tableA);

  // Two entries with one GUID cannot be installed through the service; put one in by hand.
  auto* st = platform().SystemTable();
  std::vector<EFI_CONFIGURATION_TABLE> entries(st->ConfigurationTable, st->ConfigurationTable + st->NumberOfTableEntries);
  entries.push_back({wanted, &tableB});
  auto* saved = st->ConfigurationTable;
  auto savedCount = st->NumberOfTableEntries;
  st->ConfigurationTable = entries.data();
  st->NumberOfTableEntries = entries.size();
  EXPECT_EQ(find(&wanted, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &tableA) << "the lower index wins";
  // The array still holds two matches; the count alone must end the search, and the earlier result
  // must be cleared.
  st->NumberOfTableEntries = 0;
  EXPECT_EQ(find(&wanted, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  // The system table must not keep pointing into `entries`, which is destroyed when the test ends.
  // The checks above are non-fatal, so this is reached even when one fails.
  st->ConfigurationTable = saved;
  st->NumberOfTableEntries = savedCount;
}

TEST_F(SharedRoutines, PcdLookupsAreCachedOnceFound) {
  auto getToken = IMAGE_FUNCTION(image(), GetTokenPcd);
  auto getPi = IMAGE_FUNCTION(image(), GetPiPcd);
  TOKEN_PCD_PROTOCOL* token = getToken();
  ASSERT_EQ(token, platform().pcd().TokenProtocol());
  EXPECT_EQ(getPi(), platform().pcd().PiProtocol());
  EXPECT_EQ(IMAGE_GLOBAL(image(), mTokenPcd), token);
}

TEST_F(SharedRoutines, AllocateZeroedPoolClearsTheBlock) {
  auto allocate = IMAGE_FUNCTION(image(), AllocateZeroedPool);
  auto* block = static_cast<std::uint8_t*>(allocate(EfiRuntimeServicesData, 40));
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(std::all_of(block, block + 40, [](auto b) { return b == 0; }));
  // Looking the block up by address shows that the requested memory type reached the pool
  // allocator.
  auto pool = platform().memory().FindPool(reinterpret_cast<std::uint64_t>(block));
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->type, EfiRuntimeServicesData);
  // With no block to clear, the routine must return null and not write through it.
  platform().memory().FailNextPoolAllocations(1);
  EXPECT_EQ(allocate(EfiRuntimeServicesData, 40), nullptr);
}

// Global because the notify function is a plain function pointer and its context is expected to be
// null; the test resets it in case it is repeated in one process.
int gNotifyRuns = 0;
VOID EFIAPI CountNotify(EFI_EVENT, VOID* context) {
  EXPECT_EQ(context, nullptr);
  ++gNotifyRuns;
}

TEST_F(SharedRoutines, ReadyToLockNotifyRunsAtOnceAndAtEveryInstallation) {
  auto create = IMAGE_FUNCTION(image(), CreateReadyToLockNotify);
  gNotifyRuns = 0;
  VOID* registration = nullptr;
  EFI_EVENT event = create(CountNotify, &registration);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(gNotifyRuns, 1) << "signalled once before returning";
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(platform().handles().InstallProtocolInterface(&handle, gEfiDxeSmmReadyToLockProtocolGuid, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(gNotifyRuns, 2);
  EXPECT_EQ(platform().events().CloseEvent(event), EFI_SUCCESS);
}

}  // namespace
