// Boards from real machines: what the lspci and sysfs readers accept and refuse, and the board
// built from a capture powers on with the bytes the machine showed.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/ScratchDirectory.h"
#include "sim/board/BoardJson.h"
#include "sim/board/MachineImport.h"
#include "sim/chipset/Chipset.h"
#include "sim/chipset/PciConfigSpace.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A function's configuration bytes with IDs, class and header type; the rest a pattern, so that
// a byte moved to another offset shows.
Bytes Config(std::uint16_t vendor, std::uint16_t device, std::uint32_t classCode, std::uint8_t headerType,
             std::size_t size = 256) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    // Offset times 7 plus 3, cut to a byte: offset 0x10 holds 0x73. As 7 is odd, no two offsets
    // within a 256-byte block share a value.
    bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  // Multi-byte fields are little-endian, so vendor 0x8086 is stored as 86 80. The class code goes
  // the same way into 0x09 to 0x0B, which puts the base class, 0x06 of 0x060000, last.
  bytes[0] = static_cast<std::uint8_t>(vendor);
  bytes[1] = static_cast<std::uint8_t>(vendor >> 8);
  bytes[2] = static_cast<std::uint8_t>(device);
  bytes[3] = static_cast<std::uint8_t>(device >> 8);
  bytes[0x09] = static_cast<std::uint8_t>(classCode);
  bytes[0x0A] = static_cast<std::uint8_t>(classCode >> 8);
  bytes[0x0B] = static_cast<std::uint8_t>(classCode >> 16);
  bytes[0x0E] = headerType;
  return bytes;
}

// The bytes as lspci prints them: 16 a line, offsets in lower-case hex of at least 2 digits.
std::string HexLines(const Bytes& bytes) {
  std::string out;
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    // Two digits are only the minimum width: the offsets run 00, 10 up to f0, then 100 up to ff0
    // for a 4096-byte space.
    out += fmt::format("{:02x}:", line);
    for (std::size_t i = line; i < line + 16 && i < bytes.size(); ++i) {
      out += fmt::format(" {:02x}", bytes[i]);
    }
    out += "\n";
  }
  return out;
}

const Bytes kHostBridge = Config(0x8086, 0x0D57, 0x060000, 0x80);
const Bytes kNic = Config(0x1AF4, 0x1041, 0x020000, 0x00);

// The second argument is the source name that the refusals quote, which is why the expected
// fragments below contain dump.txt.
sim::MachineCapture Parse(const std::string& text) { return sim::ParseLspciDump(text, "dump.txt"); }

TEST(MachineImport, LspciDumpsInEveryPrintedFormGiveTheSameFunctions) {
  const std::string plain = "00:00.0 Host bridge: Intel\n" + HexLines(kHostBridge) + "\n00:03.0 Ethernet\n" +
                            HexLines(kNic) + "\n";
  struct Form {
    const char* name;
    std::string text;
  };
  // Each line feed becomes CR LF and the other characters are copied, so this form differs from
  // plain in its line ends alone.
  std::string crlf;
  for (char c : plain) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  const Form forms[] = {
      {"lspci -xxx", plain},
      {"lspci -D -xxx", "0000:00:00.0 Host bridge: Intel\n" + HexLines(kHostBridge) + "\n0000:00:03.0 Ethernet\n" +
                            HexLines(kNic)},
      {"lspci -v -xxx", "00:00.0 Host bridge: Intel\n\tFlags: fast devsel\n\tKernel driver in use: x\n" +
                            HexLines(kHostBridge) + "\n00:03.0 Ethernet\n\tFlags: bus master\n" + HexLines(kNic)},
      {"no blank line between functions, reversed order",
       "00:03.0 Ethernet\n" + HexLines(kNic) + "00:00.0 Host bridge: Intel\n" + HexLines(kHostBridge)},
      {"CRLF line ends", crlf},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    auto capture = Parse(form.text);
    // Fatal, because the next line indexes the second function.
    ASSERT_EQ(capture.functions.size(), 2u);
    // The NIC is expected at index 1 in the reversed dump too, so the result is ordered by
    // location and not by position in the text.
    const auto& nic = capture.functions[1];
    // A location printed without a domain counts as segment 0.
    EXPECT_EQ(nic.segment, 0u);
    EXPECT_EQ(nic.device, 3);
    // An exact match: neither the indented lines of the -v form nor the carriage return of the
    // CRLF form may end up in the description.
    EXPECT_EQ(nic.description, "Ethernet");
    EXPECT_EQ(nic.config, kNic);
    EXPECT_EQ(capture.functions[0].config, kHostBridge);
  }
}

TEST(MachineImport, LspciDumpsKeepExtendedSpaceShortDumpsAndSegments) {
  const Bytes extended = Config(0x10DE, 0x2204, 0x030000, 0x00, 4096);
  const Bytes header = Config(0x8086, 0x1234, 0x010802, 0x00, 64);
  // The function in segment 0x10000 is printed first but expected second, since segment 0 sorts
  // before it. Its five-digit domain does not fit in 16 bits.
  auto capture = Parse("10000:e1:1f.7 VGA\n" + HexLines(extended) + "\n0000:00:1f.0 NVMe\n" + HexLines(header));
  ASSERT_EQ(capture.functions.size(), 2u);
  EXPECT_EQ(capture.functions[0].config, header);
  const auto& far = capture.functions[1];
  EXPECT_EQ(far.segment, 0x10000u);
  EXPECT_EQ(far.bus, 0xE1);
  EXPECT_EQ(far.device, 0x1F);
  EXPECT_EQ(far.function, 7);
  EXPECT_EQ(far.config, extended);
}

TEST(MachineImport, MalformedLspciTextIsRefusedWithTheLineAndTheReason) {
  const std::string head = "00:00.0 Host bridge\n";
  // One complete 16-byte line. The cases use substr(3) to drop its "00:" and put another offset in
  // front of the same bytes.
  const std::string line00 = "00: 86 80 57 0d 00 00 00 00 00 00 00 06 00 00 00 00\n";
  const std::string full = HexLines(kHostBridge);
  struct Case {
    const char* name;
    std::string text;
    // Only a part of the message has to match, so a case can pin the line number and the reason
    // without repeating the full text.
    const char* fragment;
  };
  const Case cases[] = {
      {"empty", "", "dump 'dump.txt': no PCI functions"},
      {"plain lspci without bytes", head + "00:01.0 Ethernet\n" + full,
       "dump.txt line 1: function 00:00.0 has 0 configuration bytes; at least the 64-byte header"},
      {"half a header", head + line00 + "10:" + line00.substr(3),
       "dump.txt line 1: function 00:00.0 has 32 configuration bytes"},
      {"bytes before any header", line00 + head, "dump.txt line 1: configuration bytes before a function header"},
      {"indented text before any header", "\tFlags: x\n" + head + full, "line 1: indented text outside a function"},
      {"not a header", "hello world\n", "line 1: not a function header (location BB:DD.F or DDDD:BB:DD.F"},
      {"device out of range", "00:20.0 X\n" + full, "line 1: not a function header (location BB:DD.F or "
                                                    "DDDD:BB:DD.F, then a description): device 0x20 is out of range"},
      {"function out of range", "00:1f.8 X\n" + full, "line 1: not a function header (location BB:DD.F or "
                                                      "DDDD:BB:DD.F, then a description): function 8 is out of range"},
      {"short domain", "00:00:1f.0 X\n" + full, "line 1: not a function header (location BB:DD.F or "
                                                "DDDD:BB:DD.F, then a description): '00' is not a PCI domain"},
      {"bad byte", head + "00: 86 80 zz 0d 00 00 00 00 00 00 00 06 00 00 00 00\n",
       "line 2: byte 2 is not two hex digits after a space (at ' zz 0d 0')"},
      {"three-digit byte", head + "00: 86 80 570 0d 00 00 00 00 00 00 00 06 00 00 00\n",
       "line 2: byte 2 is not two hex digits"},
      {"15 bytes", head + "00: 86 80 57 0d 00 00 00 00 00 00 00 06 00 00 00\n", "line 2: 15 bytes where a line holds 16"},
      {"17 bytes", head + "00: 86 80 57 0d 00 00 00 00 00 00 00 06 00 00 00 00 00\n", "line 2: more than 16 bytes"},
      {"gap", head + line00 + "20:" + line00.substr(3), "line 3: offset 0x20 where function 00:00.0 continues at 0x10"},
      {"unaligned offset", head + "08:" + line00.substr(3), "line 2: offset 0x8 is not a multiple of 16"},
      {"offset in letters", head + "0g:" + line00.substr(3), "line 2: '0g' is not a hex offset"},
      {"beyond 4 KiB", head + HexLines(Bytes(4096)) + "1000:" + line00.substr(3),
       "line 258: offset 0x1000 is beyond the 4 KiB configuration space"},
      {"two functions at one location", head + full + "\n00:00.0 Again\n" + full,
       "line 19: a second function 00:00.0 (the first is at line 1)"},
  };
  for (const auto& c : cases) {
    try {
      Parse(c.text);
      // Reached only if Parse did not throw. The failure is non-fatal, so the remaining cases
      // still run, and the name tells which one was accepted.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const sim::MachineImportError& error) {
      EXPECT_NE(std::string(error.what()).find(c.fragment), std::string::npos) << c.name << ": " << error.what();
    }
  }
}

class SysfsDir : public ::testing::Test {
 protected:
  test::ScratchDirectory scratch_;
  // A reference into scratch_, which must therefore be declared first and live as long as dir_.
  const std::filesystem::path& dir_ = scratch_.path();
  // Lays out one entry as sysfs does: a directory named after the location, with the raw bytes in
  // a file called config.
  void Function(const std::string& name, const Bytes& config) {
    std::filesystem::create_directories(dir_ / name);
    // Binary mode keeps the bytes unchanged. The stream is a temporary, so it is closed at the end
    // of this statement and the file is complete before a reader opens it.
    std::ofstream(dir_ / name / "config", std::ios::binary)
        .write(reinterpret_cast<const char*>(config.data()), static_cast<std::streamsize>(config.size()));
  }
};

TEST_F(SysfsDir, EveryEntryIsReadWithAllItsBytes) {
  const Bytes extended = Config(0x8086, 0x0D57, 0x060000, 0x00, 4096);
  // Linux gives a reader without privileges only the first 64 bytes of config, so such a short
  // file has to be accepted as it is.
  const Bytes unprivileged = Config(0x1AF4, 0x1041, 0x020000, 0x00, 64);
  // Created out of order on purpose of the checks below: the result must come sorted by segment,
  // bus, device and function.
  Function("0000:00:03.0", unprivileged);
  Function("0000:00:00.0", extended);
  Function("0001:02:1f.7", kNic);
  auto capture = sim::ReadSysfsPciDevices(dir_);
  ASSERT_EQ(capture.functions.size(), 3u);
  EXPECT_EQ(capture.functions[0].config, extended);
  EXPECT_EQ(capture.functions[1].device, 3);
  EXPECT_EQ(capture.functions[1].config, unprivileged);
  EXPECT_EQ(capture.functions[2].segment, 1u);
  EXPECT_EQ(capture.functions[2].bus, 2);
  EXPECT_EQ(capture.functions[2].function, 7);
}

TEST_F(SysfsDir, WhatCannotBeReadIsRefusedWithThePath) {
  struct Case {
    const char* name;
    // Deferred, because the loop empties the directory before each case and the entry has to be
    // made after that.
    std::function<void()> make;
    std::string fragment;
  };
  // The two size cases lie outside the accepted range of 64 to 4096 bytes: 16 is less than a
  // header, and 4097 is one byte too many.
  const Case cases[] = {
      {"empty directory", [] {}, "sysfs directory '" + dir_.string() + "': no PCI functions"},
      {"entry that is no location", [&] { Function("pci0000:00", kNic); }, "pci0000:00': not a PCI function entry"},
      {"entry without its domain", [&] { Function("00:03.0", kNic); }, "00:03.0': not a PCI function entry"},
      {"device out of range", [&] { Function("0000:00:20.0", kNic); }, "device 0x20 is out of range"},
      {"no config file", [&] { std::filesystem::create_directories(dir_ / "0000:00:01.0"); },
       "cannot read '" + (dir_ / "0000:00:01.0" / "config").string() + "'"},
      {"config shorter than the header", [&] { Function("0000:00:01.0", Bytes(16)); }, "has 16 configuration bytes"},
      {"config longer than 4 KiB", [&] { Function("0000:00:01.0", Bytes(4097)); }, "4097 bytes, more than the 4 KiB"},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty directory; an entry left by the case before could cause the
    // refusal instead.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    c.make();
    try {
      sim::ReadSysfsPciDevices(dir_);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const sim::MachineImportError& error) {
      EXPECT_NE(std::string(error.what()).find(c.fragment), std::string::npos) << c.name << ": " << error.what();
    }
  }
  // The directory exists here but has no such child, so this covers a path that is missing
  // altogether.
  EXPECT_THROW(sim::ReadSysfsPciDevices(dir_ / "missing"), sim::MachineImportError);
}

sim::CapturedFunction Captured(std::uint32_t segment, std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                               Bytes config) {
  sim::CapturedFunction f;
  f.segment = segment;
  f.bus = bus;
  f.device = device;
  f.function = function;
  f.config = std::move(config);
  return f;
}

TEST(MachineImport, TheBoardPowersOnWithTheCapturedBytesOverTheDefaultPlatform) {
  // Header type 0x81 is a PCI-to-PCI bridge (1) with the multi-function bit (0x80). Bytes 0x18 to
  // 0x1A are its primary, secondary and subordinate bus numbers.
  Bytes bridge = Config(0x8086, 0xA33C, 0x060400, 0x81);
  bridge[0x18] = 0x00;  // not yet numbered: reads 0, not its own bus 1
  bridge[0x19] = 0x02;
  bridge[0x1A] = 0x03;
  Bytes behind = Config(0x144D, 0xA808, 0x010802, 0x00, 4096);
  // Clears the pattern from the extended space, so the two bytes set next are the only non-zero
  // ones above 0xFF.
  std::fill(behind.begin() + 0x100, behind.end(), 0);
  behind[0x100] = 0x01;  // an extended capability header
  behind[0x102] = 0x81;
  Bytes cardbus = Config(0x104C, 0xAC56, 0x060700, 0x02);
  Bytes absent(256, 0xFF);
  sim::MachineCapture capture;
  capture.name = "machine-test";
  capture.source = "test capture";
  // Seven functions go in and four can be kept. CardBus is dropped for header type 0x02, the
  // all-ones function for its vendor ID, and the last one because segment 0x10000 exceeds 0xFFFF.
  // The 64-byte function stays, although its capture is partial.
  capture.functions = {Captured(0, 0x01, 0x1C, 0, bridge),  Captured(0, 0x02, 0x00, 0, behind),
                       Captured(0, 0x02, 0x00, 1, Config(0x144D, 0xA809, 0x010802, 0, 64)),
                       Captured(0, 0x05, 0x00, 0, cardbus), Captured(0, 0x06, 0x00, 0, absent),
                       Captured(1, 0x00, 0x00, 0, kNic), Captured(0x10000, 0x00, 0x00, 0, kNic)};
  auto machine = sim::BoardFromCapture(capture);

  // The file is loadable and gives the same board, extended bytes and segments included.
  const auto file = sim::MachineBoardToJson(machine);
  // Fatal, because the next line reads the key from a const object, which may not be done when the
  // key is absent.
  ASSERT_TRUE(file.contains("comment"));
  const std::string comment = file["comment"];
  // The comment in the file has to account for the import: what came from the default board, each
  // dropped function with its location and reason, and which function was captured only in part.
  for (const char* fragment :
       {"test capture (4 functions)", "From the default board: mmio (straps), msrs, amd_platform_setup, pcds",
        "segment beyond 0xFFFF (a host's own numbering, such as a VMD domain, which no root bridge of the platform "
        "carries): 10000:00:00.0.",
        "header type not modelled (only 0x00 device and 0x01 PCI-to-PCI bridge): 05:00.0 (0x02).",
        "vendor ID 0xFFFF (an absent function): 06:00.0.", "the rest is 0 at power-on: 02:00.1 (64 bytes).",
        "write-one-to-clear: the status register's error bits"}) {
    EXPECT_NE(comment.find(fragment), std::string::npos) << fragment << "\nin: " << comment;
  }
  // The checks from here on use the board read back from the JSON text, so they cover both writing
  // and loading.
  const sim::Board loaded = sim::LoadBoardText(file.dump(), "machine.json");
  EXPECT_EQ(loaded.name, "machine-test");

  // Fatal, because the loop indexes the four entries of expected by position in this list.
  ASSERT_EQ(loaded.pci.size(), 4u);
  Bytes partial = Config(0x144D, 0xA809, 0x010802, 0, 64);
  // Bytes that were not captured read 0 at power-on, so the 64-byte capture is expected as a
  // 256-byte image with zeros from 0x40.
  partial.resize(256, 0);
  const Bytes* expected[] = {&bridge, &behind, &partial, &kNic};
  for (std::size_t i = 0; i < loaded.pci.size(); ++i) {
    SCOPED_TRACE(loaded.pci[i].name);
    auto image = sim::PciPowerOnImage(loaded.pci[i]);
    // Vector equality includes the length: the image must have 4096 bytes for the function with
    // extended space and 256 for the others.
    EXPECT_EQ(Bytes(image.begin(), image.end()), *expected[i]);
  }
  EXPECT_EQ(loaded.pci[1].configSize, 4096);
  EXPECT_EQ(loaded.pci[3].segment, 1);
  EXPECT_EQ(loaded.pci[0].secondaryBus, 2);
  EXPECT_EQ(loaded.pci[0].subordinateBus, 3);

  // The imported status register behaves as hardware's: error bits clear on one, the rest stays.
  sim::FaultLog faults;
  sim::Chipset chipset(loaded, faults);
  const sim::PciLocation nvme{0x02, 0x00, 0};
  // Writing zeros to write-one-to-clear bits must change nothing, so the read that follows still
  // gives the captured value. By the pattern, bytes 6 and 7 are 0x2D and 0x34, a status of 0x342D.
  chipset.ConfigWrite(nvme, 0x06, 2, 0x0000);
  const std::uint64_t status = chipset.ConfigRead(nvme, 0x06, 2);
  EXPECT_EQ(status, std::uint64_t{behind[6]} | std::uint64_t{behind[7]} << 8);
  chipset.ConfigWrite(nvme, 0x06, 2, 0xFFFF);
  // Writing ones clears bits 8 and 11 to 15, which the mask 0x06FF leaves out, and the other bits
  // stay. Here 0x342D becomes 0x042D.
  EXPECT_EQ(chipset.ConfigRead(nvme, 0x06, 2), status & 0x06FF);
  EXPECT_EQ(chipset.ConfigRead(nvme, 0x102, 1), 0x81u);
  // The fourth field of the location is the segment. Device 0x1041 is in the high half of the
  // dword and vendor 0x1AF4 in the low half.
  EXPECT_EQ(chipset.ConfigRead({0, 0, 0, 1}, 0x00, 4), std::uint64_t{0x10411AF4}) << "the segment-1 NIC";

  // Everything but the PCI list and the name is the default board's.
  auto platform = sim::BoardToJson(loaded);
  auto defaults = sim::BoardToJson(sim::DefaultBoard());
  // These two keys are removed from both sides, so the comparison covers whatever else the board's
  // JSON holds.
  for (const char* key : {"name", "pci"}) {
    platform.erase(key);
    defaults.erase(key);
  }
  EXPECT_EQ(platform, defaults);
}

TEST(MachineImport, ACaptureWithNothingTheBoardCanHoldIsRefused) {
  sim::MachineCapture capture;
  capture.source = "test capture";
  // Each function is dropped for its own reason, a segment above 0xFFFF and a vendor ID of 0xFFFF,
  // which leaves the board without any. That must be an error and not an empty board.
  capture.functions = {Captured(0x20000, 0, 0, 0, kNic), Captured(0, 1, 0, 0, Bytes(256, 0xFF))};
  try {
    sim::BoardFromCapture(capture);
    ADD_FAILURE() << "accepted";
  } catch (const sim::MachineImportError& error) {
    EXPECT_NE(std::string(error.what()).find("test capture: no function can be put on a board"), std::string::npos)
        << error.what();
    // The message must also name the location of a dropped function, so that the user can see what
    // was left out.
    EXPECT_NE(std::string(error.what()).find("20000:00:00.0"), std::string::npos) << error.what();
  }
}

}  // namespace
