// The report's ordered events: one order over every actor, each event inside the range of
// the phase it names, and the same records the report's tables list.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/report/BootReport.h"
#include "sim/report/TextReport.h"
#include "sim/scenario/BootSession.h"

namespace {

struct BootCase {
  const char* name;
  sim::BootOptions options;
};

std::vector<BootCase> Boots() {
  sim::BootOptions completed;
  completed.recordAfterResume = true;
  sim::BootOptions halted;
  halted.board.msrs[0xC0010058] = 0xE0000020;  // PCIe configuration window disabled
  sim::BootOptions faulted;
  faulted.board.msrs.clear();
  sim::BootOptions failed;
  failed.board.omit.insert("root_bridge_io");
  return {{"completed", completed}, {"halted", halted}, {"faulted", faulted}, {"failed", failed}};
}

const sim::EventReport* FirstOfKind(const sim::BootReport& report, const std::string& kind) {
  auto at = std::find_if(report.events.begin(), report.events.end(),
                         [&](const sim::EventReport& e) { return e.kind == kind; });
  return at == report.events.end() ? nullptr : &*at;
}

TEST(BootEvents, AreInOrderAndEachLiesInThePhaseItNames) {
  for (const auto& c : Boots()) {
    SCOPED_TRACE(c.name);
    sim::BootSession session(c.options);
    session.Run();
    const sim::BootReport report = session.TypedReport();
    ASSERT_FALSE(report.events.empty());
    ASSERT_FALSE(report.lifecycle.empty());
    for (std::size_t i = 1; i < report.events.size(); ++i) {
      EXPECT_LT(report.events[i - 1].sequence, report.events[i].sequence) << report.events[i].detail;
    }
    for (std::size_t i = 1; i < report.lifecycle.size(); ++i) {
      EXPECT_EQ(report.lifecycle[i - 1].endSequence, report.lifecycle[i].firstSequence);
    }
    for (const auto& e : report.events) {
      auto phase = std::find_if(report.lifecycle.begin(), report.lifecycle.end(),
                                [&](const sim::PhaseReport& p) { return p.phase == e.phase; });
      ASSERT_NE(phase, report.lifecycle.end()) << e.phase << ": " << e.detail;
      EXPECT_GE(e.sequence, phase->firstSequence) << e.detail;
      EXPECT_LT(e.sequence, phase->endSequence) << e.detail;
      EXPECT_TRUE(e.actor == "dxe" || e.actor == "smm" || e.actor == "chipset" || e.actor == "vault") << e.actor;
    }
    // The driver's entry comes before anything it caused.
    const auto* entry = FirstOfKind(report, "driver-entry");
    ASSERT_EQ(entry != nullptr, report.entryStatus.has_value());
    if (entry == nullptr) continue;
    EXPECT_EQ(entry->phase, "driver-entry");
    for (const auto& e : report.events) {
      if (e.kind != "driver-entry" && e.phase == "driver-entry") EXPECT_GT(e.sequence, entry->sequence) << e.detail;
    }
    // Two runs of the same boot number their events alike (addresses in platform memory differ).
    sim::BootSession again(c.options);
    again.Run();
    const auto second = again.TypedReport();
    ASSERT_EQ(second.events.size(), report.events.size());
    for (std::size_t i = 0; i < report.events.size(); ++i) {
      EXPECT_EQ(second.events[i].sequence, report.events[i].sequence);
      EXPECT_EQ(second.events[i].kind, report.events[i].kind);
      EXPECT_EQ(second.events[i].phase, report.events[i].phase);
    }
  }
}

// A report made for text only counts the events and the script entries it does not show; it
// counts those the full report lists, and renders the same text.
TEST(BootEvents, AReportForTextCountsTheEventsAFullReportLists) {
  for (const auto& c : Boots()) {
    SCOPED_TRACE(c.name);
    sim::BootSession session(c.options);
    session.Run();
    const sim::BootReport full = session.TypedReport();
    const sim::BootReport text = session.TypedReport(sim::ReportDetail::Text);
    ASSERT_TRUE(text.eventCount.has_value());
    EXPECT_EQ(*text.eventCount, full.events.size());
    EXPECT_TRUE(text.events.empty());
    if (full.bootScript) {
      ASSERT_TRUE(text.bootScript && text.bootScript->entryCount);
      EXPECT_EQ(*text.bootScript->entryCount, full.bootScript->entries.size());
      EXPECT_LE(text.bootScript->entries.size(), sim::kTextReportScriptEntries);
    }
    EXPECT_EQ(sim::RenderTextReport(text), sim::RenderTextReport(full));
  }
}

TEST(BootEvents, HoldTheRecordsTheTablesListInTheirOrder) {
  sim::BootSession session(sim::BootOptions{});
  session.Run();
  const sim::BootReport report = session.TypedReport();
  std::vector<sim::ConfigWriteReport> writes;
  std::vector<std::string> roms;
  std::size_t vault = 0, strapReads = 0;
  for (const auto& e : report.events) {
    if (e.kind == "config-write") {
      ASSERT_TRUE(e.bdf && e.offset && e.width && e.value) << e.detail;
      writes.push_back({*e.bdf, sim::HexText(e.offset->value), *e.width, sim::HexText(e.value->value)});
    }
    if (e.kind == "get-pci-rom") roms.push_back(*e.bdf);
    if (e.actor == "vault" && e.kind != "vault-restore-in-place") ++vault;
    if (e.kind == "mmio-read") ++strapReads;
  }
  ASSERT_EQ(writes.size(), report.pci.configWrites.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(nlohmann::json(writes[i]), nlohmann::json(report.pci.configWrites[i])) << i;
  }
  ASSERT_EQ(roms.size(), report.pci.romRequests.size());
  for (std::size_t i = 0; i < roms.size(); ++i) EXPECT_EQ(roms[i], report.pci.romRequests[i].bdf);
  EXPECT_GE(vault, report.vault->size());  // every copy was saved by a request
  EXPECT_GT(strapReads, 0u);
  // Every GetPciRom answer reads the straps while the bus driver enumerates.
  const auto* rom = FirstOfKind(report, "get-pci-rom");
  const auto* strap = FirstOfKind(report, "mmio-read");
  ASSERT_TRUE(rom && strap);
  EXPECT_EQ(strap->phase, "pci-enumeration");
  EXPECT_GT(strap->sequence, rom->sequence);
}

TEST(BootEvents, ResumeFiguresAndImageKindAreReported) {
  sim::BootSession session(sim::BootOptions{});
  session.Run();
  const sim::BootReport report = session.TypedReport();
  EXPECT_EQ(report.imageKind, "host");
  ASSERT_TRUE(report.figures.has_value());
  EXPECT_GT(report.figures->platformMemoryBytes, 0u);
  ASSERT_TRUE(report.s3Resume.has_value());
  ASSERT_FALSE(report.s3Resume->restored.empty());
  // The subsystem ID registers lose their value with power and get it back from the script.
  for (const auto& r : report.s3Resume->restored) {
    EXPECT_EQ(r.afterPowerOff, "0x0") << r.bdf << " " << r.offset;
    EXPECT_EQ(r.afterResume, r.beforeSuspend) << r.bdf << " " << r.offset;
  }
  // Platform time: the halted boot shows each display value for 2.5 s of PM timer time.
  sim::BootOptions halted;
  halted.board.msrs[0xC0010058] = 0xE0000020;
  sim::BootSession held(halted);
  held.Run();
  const auto heldReport = held.TypedReport();
  ASSERT_TRUE(heldReport.halt && heldReport.figures);
  EXPECT_GE(heldReport.figures->timeMs, 2500 * heldReport.halt->cycle.size());
  EXPECT_LT(report.figures->timeMs, 2500u);
  nlohmann::json json = report;
  EXPECT_EQ(json["s3_resume"]["restored"][0].count("after_power_off"), 1u);
  EXPECT_EQ(json["figures"].count("time_ms"), 1u);
  for (const auto& e : json["events"]) {
    if (e.contains("status")) EXPECT_TRUE(e.contains("status_name")) << e;
  }
}

}  // namespace

namespace {

// A configuration write's event says where, how wide and what, and says so when no function
// was there to take it.
TEST(BootEvents, ConfigurationWritesTellWhereWhatAndWhetherAFunctionTookThem) {
  struct Case {
    std::uint8_t bus, device, function;
    UINT64 reg;
    const char* detail;
  };
  const Case cases[] = {
      {0x01, 0x00, 0x5, 0x48, "configuration write 01:00.5 +0x48 width 4 = 0xC0DE5A"},
      {0x07, 0x1F, 0x2, 0x4C, "configuration write 07:1F.2 +0x4C width 4 = 0xC0DE5A (no function there: dropped)"},
  };
  for (const auto& c : cases) {
    sim::BootOptions options;
    options.untilPhase = "driver-entry";
    options.afterPhase = [&](sim::Platform& platform, std::string_view) {
      EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rb = platform.chipset().RootBridgeIo();
      UINT32 value = 0xC0DE5A;
      const UINT64 address = EFI_PCI_ADDRESS(c.bus, c.device, c.function, c.reg);
      ASSERT_EQ(rb->Pci.Write(rb, EfiPciWidthUint32, address, 1, &value), EFI_SUCCESS);
    };
    sim::BootSession session(std::move(options));
    session.Run();
    const sim::BootReport report = session.TypedReport();
    const auto event = std::find_if(report.events.rbegin(), report.events.rend(),
                                    [](const sim::EventReport& e) { return e.kind == "config-write"; });
    ASSERT_NE(event, report.events.rend()) << c.detail;
    EXPECT_EQ(event->detail, c.detail);
  }
}

}  // namespace
