// The exact platform work of one GetPciRom call: two 16-bit reads through the device's PCI I/O;
// through the root bridge three 8-bit and twenty-four 32-bit reads, and one 32-bit write per
// matched function; one boot script record per matched function; one or two strap reads per
// audio coprocessor; one pass over the firmware volumes for each enabled option ROM file;
// nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "support/GetPciRomCounts.h"
#include "sim/fv/BoardVolumes.h"

namespace {

using sim::ConfigPath;

// The devices that get a subsystem ID, as the design tables them (Device ID, Vendor ID).
constexpr std::uint16_t kSubsystemTable[][2] = {{0x1636, 0x1002}, {0x1637, 0x1002}, {0x15DF, 0x1022},
                                               {0x15E4, 0x1022}, {0x15E6, 0x1022}, {0x1641, 0x1022},
                                               {0x7901, 0x1022}, {0x7904, 0x1022}, {0x7916, 0x1022},
                                               {0x7917, 0x1022}, {0x15E2, 0x1022}};  // the last: audio

// Functions 0 to 7 of device 0 behind bridges 00:08.1 to 00:08.3 that the table knows, from the board.
std::size_t MatchedFunctions(const sim::Board& board) {
  std::size_t matched = 0;
  for (std::uint8_t bridge = 1; bridge <= 3; ++bridge) {
    const sim::PciFunctionConfig* b = nullptr;
    for (const auto& f : board.pci) {
      if (f.bus == 0 && f.device == 8 && f.function == bridge) b = &f;
    }
    if (b == nullptr) continue;
    for (const auto& f : board.pci) {
      if (f.bus != b->secondaryBus || f.device != 0) continue;
      for (const auto& row : kSubsystemTable) matched += (f.deviceId == row[0] && f.vendorId == row[1]) ? 1 : 0;
    }
  }
  return matched;
}

struct SectionReadSeen {
  const EFI_GUID* file;
  std::size_t volume;
  bool found;
};

struct Case {
  const char* name;
  std::function<void(sim::Board&)> change;
  std::size_t matched;    // also checked against the board's own devices
  std::size_t strapReads;
  std::vector<SectionReadSeen> sectionReads;  // in order
};

class GetPciRomContract : public ::testing::TestWithParam<Case> {};

TEST_P(GetPciRomContract, OneCallDoesExactlyTheDesignedWork) {
  const Case& c = GetParam();
  sim::Board board = sim::DefaultBoard();
  c.change(board);
  ASSERT_EQ(MatchedFunctions(board), c.matched) << "the case's count disagrees with its board";

  perf::GetPciRomWorld world(board);
  ASSERT_EQ(world.entryStatus, EFI_SUCCESS);
  EFI_HANDLE gpu = world.Handle(0x1002, 0x1636);
  ASSERT_NE(gpu, nullptr);
  std::size_t readsBefore = world.platform().volumes().SectionReads().size();
  perf::CallCounts counts = world.Count(gpu);
  EXPECT_EQ(counts.status, EFI_SUCCESS);

  EXPECT_EQ(counts.Config(ConfigPath::PciIo, false, 2), 2u);
  EXPECT_EQ(counts.Config(ConfigPath::RootBridgeIo, false, 1), 3u);
  EXPECT_EQ(counts.Config(ConfigPath::RootBridgeIo, false, 4), 24u);
  EXPECT_EQ(counts.Config(ConfigPath::RootBridgeIo, true, 4), c.matched);
  EXPECT_EQ(counts.ConfigTotal(), 2u + 3u + 24u + c.matched) << "no other configuration access";
  EXPECT_EQ(counts.scriptRecords, c.matched);
  EXPECT_EQ(counts.mmioReads, c.strapReads);
  EXPECT_EQ(counts.msrReads, 0u);
  EXPECT_EQ(counts.portAccesses, 0u);

  const auto& reads = world.platform().volumes().SectionReads();
  ASSERT_EQ(counts.sectionReads, c.sectionReads.size());
  for (std::size_t i = 0; i < c.sectionReads.size(); ++i) {
    const sim::SectionRead& read = reads[readsBefore + i];
    const SectionReadSeen& want = c.sectionReads[i];
    EXPECT_EQ(std::memcmp(&read.file, want.file, sizeof(EFI_GUID)), 0) << "read " << i;
    EXPECT_EQ(read.volume, want.volume) << "read " << i;
    EXPECT_EQ(read.status == EFI_SUCCESS, want.found) << "read " << i;
    EXPECT_EQ(read.sectionType, 0x19) << "read " << i;
  }
}

const EFI_GUID* kFirst = &sim::kFirstOptionRomFile;
const EFI_GUID* kSecond = &sim::kSecondOptionRomFile;

INSTANTIATE_TEST_SUITE_P(
    DefaultBoard, GetPciRomContract,
    ::testing::Values(
        // The first strap reads level 0, so the second one decides; the first file is in the
        // first volume, the second file in the second.
        Case{"AsBuilt", [](sim::Board&) {}, 11, 2, {{kFirst, 0, true}, {kSecond, 0, false}, {kSecond, 1, true}}},
        Case{"FirstStrapHigh", [](sim::Board& b) { b.mmio[0xFED8174C] = 0x00010000; }, 11, 1,
             {{kFirst, 0, true}, {kSecond, 0, false}, {kSecond, 1, true}}},
        Case{"SetupVariableAbsent", [](sim::Board& b) { b.amdPlatformSetup.reset(); }, 11, 2, {{kFirst, 0, true}}},
        Case{"NoAudioCoprocessor",
             [](sim::Board& b) { std::erase_if(b.pci, [](const auto& f) { return f.deviceId == 0x15E2; }); }, 10, 0,
             {{kFirst, 0, true}, {kSecond, 0, false}, {kSecond, 1, true}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
