// The text report renders every kind of boot, including the ones that end early.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/report/TextReport.h"
#include "sim/scenario/BootSession.h"

namespace {

TEST(TextReport, RendersCompletedHaltedFailedAndUnloadedBoots) {
  struct Case {
    const char* name;
    sim::BootOptions options;
    const char* outcomeLine;
  };
  sim::BootOptions halted;
  halted.board.msrs[0xC0010058] = 0xE0000020;  // PCIe configuration window disabled
  sim::BootOptions failed;
  failed.board.omit.insert("root_bridge_io");
  sim::BootOptions unloaded;
  unloaded.imagePath = "/nonexistent/PlatformPciDxe.so";
  const Case cases[] = {
      {"completed", {}, "(exit code 0)"},
      {"halted", halted, "(exit code 3)"},
      {"failed entry", failed, "(exit code 1)"},
      {"image not loaded", unloaded, "(exit code 2)"},
  };
  for (const auto& c : cases) {
    sim::BootSession session(c.options);
    session.Run();
    std::string text = sim::RenderTextReport(session.TypedReport());
    EXPECT_NE(text.find(c.outcomeLine), std::string::npos) << c.name << "\n" << text;
  }
}

}  // namespace

namespace {

// What a board names is shown, never obeyed: control characters come out as escapes.
TEST(TextReport, BoardStringsCannotDriveTheTerminal) {
  sim::BootOptions options;
  options.board.name = "evil\x1b[2J\rboard\n";
  sim::BootSession session(options);
  session.Run();
  std::string text = sim::RenderTextReport(session.TypedReport());
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("board 'evil\\x1B[2J\\rboard\\n'"), std::string::npos) << text.substr(0, 200);
}

// Lines that repeat (every scan reads the same sections again) are shown once with a count.
TEST(TextReport, RepeatedSectionReadsAreShownOnceWithTheirCount) {
  sim::BootReport report;
  report.optionRoms.emplace();
  for (int i = 0; i < 3; ++i) {
    report.optionRoms->sectionReads.push_back({"FILE", "main", 0x800000000000000Eull, 0, std::nullopt});
  }
  std::string text = sim::RenderTextReport(report);
  EXPECT_NE(text.find("FILE from 'main': EFI_NOT_FOUND (0x800000000000000E)  x3\n"), std::string::npos) << text;
}

}  // namespace

namespace {

// Configuration writes are compacted field by field: writes that differ in any one field are
// lines of their own, in order of first appearance; equal ones are one line with a count.
TEST(TextReport, ConfigurationWritesDifferingInAnyFieldAreLinesOfTheirOwn) {
  const sim::ConfigWriteReport base{"00:01.0", "0x4", 2, "0x6"};
  struct Case {
    const char* field;
    sim::ConfigWriteReport write;
    const char* line;
  };
  const Case cases[] = {
      {"bdf", {"00:01.1", "0x4", 2, "0x6"}, "    00:01.1 +0x4 (2 bytes) <- 0x6\n"},
      {"offset", {"00:01.0", "0x6", 2, "0x6"}, "    00:01.0 +0x6 (2 bytes) <- 0x6\n"},
      {"width", {"00:01.0", "0x4", 4, "0x6"}, "    00:01.0 +0x4 (4 bytes) <- 0x6\n"},
      {"value", {"00:01.0", "0x4", 2, "0x7"}, "    00:01.0 +0x4 (2 bytes) <- 0x7\n"},
  };
  for (const auto& c : cases) {
    sim::BootReport report;
    report.pci.configWrites = {base, c.write, base, base};
    const std::string text = sim::RenderTextReport(report);
    const std::string expected = std::string("  configuration writes (4 in all):\n") +
                                 "    00:01.0 +0x4 (2 bytes) <- 0x6  x3\n" + c.line;
    EXPECT_NE(text.find(expected), std::string::npos) << c.field << "\n" << text;
  }
}

// Registry entries and section reads as their lines read, the digest cut to 16 digits.
TEST(TextReport, RegistryEntriesAndSectionReadsReadWhole) {
  sim::BootReport report;
  report.optionRoms.emplace();
  report.optionRoms->registry = {{"ROMFILE", "0x1002", "0x1636", 512}, {"ROMFILE", "0x1002", "0x1636", 512}};
  report.optionRoms->sectionReads.push_back(
      {"ROMFILE", "main\n", 0, 512, std::string("0123456789abcdef0123456789abcdef")});
  const std::string text = sim::RenderTextReport(report);
  EXPECT_NE(text.find("\n  0x1002:0x1636 512 bytes from ROMFILE  x2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    ROMFILE from 'main\\n': 512 bytes, sha256 0123456789abcdef\n"), std::string::npos)
      << text;
}

// Section reads are compared field by field first, but what counts is the line: reads whose
// fields differ yet show the same line are one line with their count, in order of the first.
TEST(TextReport, SectionReadsShowingTheSameLineAreOneLine) {
  using Read = sim::SectionReadReport;
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string laterDigits = digest;
  laterDigits.back() = '0';
  struct Case {
    const char* difference;
    Read first, second;
    const char* line;
  };
  const Case cases[] = {
      {"the size of a refused read", {"F", "main", 0x800000000000000Eull, 0, std::nullopt},
       {"F", "main", 0x800000000000000Eull, 512, std::nullopt},
       "    F from 'main': EFI_NOT_FOUND (0x800000000000000E)  x3\n"},
      {"digits of the digest not shown", {"F", "main", 0, 512, digest}, {"F", "main", 0, 512, laterDigits},
       "    F from 'main': 512 bytes, sha256 0123456789abcdef  x3\n"},
      {"a control character and its escape", {"F", "a\n", 0, 8, std::nullopt}, {"F", "a\\n", 0, 8, std::nullopt},
       "    F from 'a\\n': 8 bytes  x3\n"},
  };
  for (const auto& c : cases) {
    sim::BootReport report;
    report.optionRoms.emplace();
    const Read other{"G", "main", 0, 4, std::nullopt};
    report.optionRoms->sectionReads = {c.first, other, c.second, c.first};
    const std::string text = sim::RenderTextReport(report);
    const std::string expected =
        std::string("  sections the volumes handed out:\n") + c.line + "    G from 'main': 4 bytes\n";
    EXPECT_NE(text.find(expected), std::string::npos) << c.difference << "\n" << text;
  }
}

// The report's hex and function-place text, against the format calls they stand for.
TEST(ReportFields, HexAndPlaceTextReadAsTheirFormats) {
  for (const std::uint64_t value : {0ull, 0x9ull, 0xAull, 0x4Cull, 0xABCDEFull, 0x800000000000000Eull, ~0ull}) {
    EXPECT_EQ(sim::HexText(value), fmt::format("0x{:X}", value));
  }
  for (const std::uint16_t id : {0x0, 0x9, 0xA, 0x1002, 0xABCD, 0xFFFF}) {
    EXPECT_EQ(sim::Hex16Text(id), fmt::format("0x{:04X}", id));
  }
  struct Place {
    unsigned bus, device, function;
  };
  for (const Place p : {Place{0, 0, 0}, Place{0x01, 0x1F, 7}, Place{0xAB, 0x0C, 0xF}, Place{0xFF, 0xFF, 0xF},
                        Place{0x100, 2, 3}, Place{1, 0x1A2, 3}, Place{1, 2, 0x10}}) {
    EXPECT_EQ(sim::BdfText(p.bus, p.device, p.function),
              fmt::format("{:02X}:{:02X}.{:X}", p.bus, p.device, p.function));
  }
}

}  // namespace
