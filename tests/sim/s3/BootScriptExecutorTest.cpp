// The S3 resume executor: strict checks of the table with an error naming the offset, no
// write from a table that fails them, every allowed width executed, and no read past
// ScriptLength.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "boot_script/BootScriptFormat.h"
#include "sim/s3/BootScriptExecutor.h"

namespace {

// Builds tables entry by entry, as the recorder lays them out.
class TableBuilder {
 public:
  // Each table starts with the 13-byte header, so the first entry lands at offset 13. ScriptLength
  // stays 0 from the value initialisation until Terminate or ScriptLength fills it in.
  TableBuilder() {
    BootScriptTableHeader header{};
    header.OpCode = EFI_BOOT_SCRIPT_TABLE_OPCODE;
    header.Length = sizeof header;
    header.Version = BOOT_SCRIPT_TABLE_VERSION;
    Append(&header, sizeof header);
  }
  // Length comes from the data actually handed in and is not checked against width and count,
  // which lets a test build an entry whose fields disagree. The fixed part takes 19 bytes, so a
  // dword gives 23. Length is a single byte: more than 236 bytes of data would wrap it.
  TableBuilder& Write(UINT32 width, UINT64 address, std::vector<std::uint8_t> data, UINT32 count = 1) {
    PciConfigWriteRecord record{};
    record.OpCode = EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE;
    record.Length = static_cast<UINT8>(sizeof record + data.size());
    record.Width = width;
    record.Count = count;
    record.Address = address;
    Append(&record, sizeof record);
    Append(data.data(), data.size());
    return *this;
  }
  // Adds bytes with no record around them, for entries that Write cannot express, such as an
  // unknown opcode or a length of zero.
  TableBuilder& Raw(std::vector<std::uint8_t> bytes) {
    Append(bytes.data(), bytes.size());
    return *this;
  }
  // The terminator, and ScriptLength counting it.
  TableBuilder& Terminate() {
    BootScriptTerminator terminator{EFI_BOOT_SCRIPT_TERMINATE_OPCODE, sizeof(BootScriptTerminator)};
    Append(&terminator, sizeof terminator);
    // The size is taken after the append, so one dword entry gives 13 + 23 + 3 = 39.
    return ScriptLength(static_cast<UINT32>(bytes_.size()));
  }
  // Patches the header in place and leaves the bytes after it alone, so a call after Terminate
  // overrides the length set there. The field sits at offset 5, unaligned for a UINT32, hence the
  // memcpy.
  TableBuilder& ScriptLength(UINT32 length) {
    std::memcpy(bytes_.data() + OFFSET_OF(BootScriptTableHeader, ScriptLength), &length, sizeof length);
    return *this;
  }
  // Returns a copy padded with zeros to the wanted size. A size below the script's own never cuts
  // it: a 39-byte script gives 64 bytes for Area(64) and exactly 39 for Area().
  std::vector<std::uint8_t> Area(std::size_t size = 0) const {
    auto area = bytes_;
    area.resize(std::max(size, area.size()), 0);
    return area;
  }
  std::size_t Size() const { return bytes_.size(); }

 private:
  void Append(const void* data, std::size_t size) {
    std::size_t at = bytes_.size();
    bytes_.resize(at + size);
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (size != 0) {
      std::memcpy(bytes_.data() + at, data, size);
    }
  }
  std::vector<std::uint8_t> bytes_;
};

// One byte each for bus, device, function and register: Pci(2, 3, 4, 0x4C) is 0x0203044C. Nothing
// is masked, so device 32 reaches the table as 0x20, while a register above 0xFF would spill into
// the function.
constexpr UINT64 Pci(UINT64 bus, UINT64 device, UINT64 function, UINT64 reg) {
  return bus << 24 | device << 16 | function << 8 | reg;
}

// With both ends given, std::equal also fails on different lengths. The order of the writes
// counts, and so does the entry each one came from.
bool SameWrites(const std::vector<sim::PciConfigWriteAccess>& a, const std::vector<sim::PciConfigWriteAccess>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.bus == y.bus && x.device == y.device && x.function == y.function && x.offset == y.offset &&
           x.width == y.width && x.value == y.value && x.entryOffset == y.entryOffset;
  });
}

// Replays with the decoded entries kept, and again with them dropped: both must write and
// refuse alike, and only the first holds the entries.
std::vector<sim::PciConfigWriteAccess> Replay(const std::vector<std::uint8_t>& table, sim::BootScriptReplay* out = nullptr) {
  std::vector<sim::PciConfigWriteAccess> written;
  auto replay = sim::ExecuteBootScript(table, [&](const sim::PciConfigWriteAccess& a) { written.push_back(a); });
  std::vector<sim::PciConfigWriteAccess> writtenDropping;
  auto dropping = sim::ExecuteBootScript(
      table, [&](const sim::PciConfigWriteAccess& a) { writtenDropping.push_back(a); }, {},
      sim::ReplayEntries::Dropped);
  // These are EXPECTs because an ASSERT returns void and cannot stand in a function that returns a
  // value.
  EXPECT_TRUE(SameWrites(written, writtenDropping));
  EXPECT_TRUE(SameWrites(replay.writes, dropping.writes));
  EXPECT_EQ(replay.entriesExecuted, dropping.entriesExecuted);
  EXPECT_EQ(replay.error.has_value(), dropping.error.has_value());
  // If only one run failed, the has_value check above has already reported it; dereferencing the
  // other's error would be undefined.
  if (replay.error && dropping.error) {
    EXPECT_EQ(replay.error->offset, dropping.error->offset);
    EXPECT_EQ(replay.error->message, dropping.error->message);
  }
  EXPECT_TRUE(dropping.script.entries.empty());
  // A refused table is left out: it executes no entry, so its count says nothing about how many
  // were decoded.
  if (!replay.error) {
    EXPECT_EQ(replay.script.entries.size(), replay.entriesExecuted);
  }
  if (out != nullptr) {
    *out = replay;
  }
  return written;
}

// Seven entries give eleven writes: four single ones, two consecutive words, two bytes to one FIFO
// register, and three dwords from a fill. The fill stores its datum once and repeats it, moving on
// 4 bytes each time.
TEST(BootScriptExecutor, ReplaysEveryWidthTheFormatAllows) {
  auto table = TableBuilder()
                   .Write(EfiBootScriptWidthUint8, Pci(1, 0, 0, 0x4C), {0xAB})
                   .Write(EfiBootScriptWidthUint16, Pci(1, 0, 1, 0x4E), {0x34, 0x12})
                   .Write(EfiBootScriptWidthUint32, Pci(2, 3, 4, 0x4C), {0x78, 0x56, 0x34, 0x12})
                   .Write(EfiBootScriptWidthUint64, Pci(0, 8, 1, 0x18), {1, 2, 3, 4, 5, 6, 7, 8})
                   .Write(EfiBootScriptWidthUint16, Pci(0, 1, 0, 0x40), {0x11, 0x22, 0x33, 0x44}, 2)
                   .Write(EfiBootScriptWidthFifoUint8, Pci(0, 1, 0, 0x60), {0xA0, 0xA1}, 2)
                   .Write(EfiBootScriptWidthFillUint32, Pci(0, 1, 0, 0x80), {0xEF, 0xBE, 0xAD, 0xDE}, 3)
                   .Terminate()
                   .Area(4096);
  sim::BootScriptReplay replay;
  auto written = Replay(table, &replay);
  // The message is streamed only when the assertion fails, that is, when there is an error to
  // dereference.
  ASSERT_FALSE(replay.error) << replay.error->message;
  EXPECT_EQ(replay.entriesExecuted, 7u);
  struct Expected {
    std::uint8_t bus, device, function;
    std::uint16_t offset;
    std::uint8_t width;
    std::uint64_t value;
  };
  std::vector<Expected> expected = {
      {1, 0, 0, 0x4C, 1, 0xAB},       {1, 0, 1, 0x4E, 2, 0x1234},     {2, 3, 4, 0x4C, 4, 0x12345678},
      {0, 8, 1, 0x18, 8, 0x0807060504030201},
      {0, 1, 0, 0x40, 2, 0x2211},     {0, 1, 0, 0x42, 2, 0x4433},    // consecutive registers
      {0, 1, 0, 0x60, 1, 0xA0},       {0, 1, 0, 0x60, 1, 0xA1},      // one register
      {0, 1, 0, 0x80, 4, 0xDEADBEEF}, {0, 1, 0, 0x84, 4, 0xDEADBEEF}, {0, 1, 0, 0x88, 4, 0xDEADBEEF},
  };
  // Must stop the test on a mismatch, since the loop indexes both vectors by the expected size.
  ASSERT_EQ(written.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(written[i].bus, expected[i].bus) << i;
    EXPECT_EQ(written[i].device, expected[i].device) << i;
    EXPECT_EQ(written[i].function, expected[i].function) << i;
    EXPECT_EQ(written[i].offset, expected[i].offset) << i;
    EXPECT_EQ(written[i].width, expected[i].width) << i;
    EXPECT_EQ(written[i].value, expected[i].value) << i;
  }
}

TEST(BootScriptExecutor, RejectsADamagedTableWithTheOffsetAndWritesNothing) {
  const std::vector<std::uint8_t> dword = {0x78, 0x56, 0x34, 0x12};
  // The lambda's plain auto return type copies the builder before the temporary dies; returning
  // the reference from Write would dangle. Each call gives a fresh 36 bytes, header and one good
  // entry, so whatever a case adds next starts at offset 36.
  auto good = [&] { return TableBuilder().Write(EfiBootScriptWidthUint32, Pci(1, 0, 0, 0x4C), dword); };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> table;
    std::uint32_t offset;
  };
  // Changes one byte of an otherwise valid table, so the refusal can only come from that header
  // field.
  auto badHeader = [&](std::size_t at, std::uint8_t value) {
    auto table = good().Terminate().Area(64);
    table[at] = value;
    return table;
  };
  // Offsets name the failing spot: 0 the header, 5 its ScriptLength field, 13 the first entry, 36
  // what follows a good one. The lengths sit on the limits: 15 is one below header plus
  // terminator, 65 one above the area. The entry of length 0x30 ends at 84, inside the 96-byte
  // area but past the ScriptLength of 42, so the area alone would not catch it.
  std::vector<Case> cases = {
      {"header opcode", badHeader(0, 0xAB), 0},
      {"header length", badHeader(2, 12), 0},
      {"header version", badHeader(3, 2), 0},
      {"ScriptLength below header and terminator", good().Terminate().ScriptLength(15).Area(64), 5},
      {"ScriptLength beyond the table area", good().Terminate().ScriptLength(65).Area(64), 5},
      {"unknown opcode", good().Raw({0x05, 0x00, 0x03}).Terminate().Area(64), 36},
      {"zero length", good().Raw({0x04, 0x00, 0x00}).Terminate().Area(64), 36},
      {"length past ScriptLength", good().Raw({0x04, 0x00, 0x30}).Terminate().Area(96), 36},
      {"missing terminator", good().ScriptLength(36).Area(64), 36},
      {"terminator before ScriptLength", good().Terminate().ScriptLength(42).Area(64), 36},
      {"FIFO of 64 bits", TableBuilder().Write(EfiBootScriptWidthFifoUint64, Pci(1, 0, 0, 0x48), {1, 2, 3, 4, 5, 6, 7, 8}).Terminate().Area(64), 13},
      {"fill of 64 bits", TableBuilder().Write(EfiBootScriptWidthFillUint64, Pci(1, 0, 0, 0x48), {1, 2, 3, 4, 5, 6, 7, 8}).Terminate().Area(64), 13},
      {"width 12", TableBuilder().Write(12, Pci(1, 0, 0, 0x4C), {1}).Terminate().Area(64), 13},
      {"count 0", TableBuilder().Write(EfiBootScriptWidthUint32, Pci(1, 0, 0, 0x4C), dword, 0).Terminate().Area(64), 13},
      {"length that does not match the width", TableBuilder().Write(EfiBootScriptWidthUint16, Pci(1, 0, 0, 0x4C), dword).Terminate().Area(64), 13},
      {"misaligned register", TableBuilder().Write(EfiBootScriptWidthUint32, Pci(1, 0, 0, 0x4E), dword).Terminate().Area(64), 13},
      {"device beyond a bus", TableBuilder().Write(EfiBootScriptWidthUint32, Pci(1, 32, 0, 0x4C), dword).Terminate().Area(64), 13},
  };
  for (const auto& c : cases) {
    // Where a good entry comes first, it is not written either.
    sim::BootScriptReplay replay;
    auto written = Replay(c.table, &replay);
    // Stops before the error is dereferenced below, should a damaged table be accepted.
    ASSERT_TRUE(replay.error) << c.what;
    EXPECT_EQ(replay.error->offset, c.offset) << c.what << ": " << replay.error->message;
    EXPECT_NE(replay.error->message.find("offset 0x"), std::string::npos) << c.what;
    EXPECT_TRUE(written.empty()) << c.what;
    EXPECT_EQ(replay.entriesExecuted, 0u) << c.what;
  }
}

TEST(BootScriptExecutor, NeverReadsPastScriptLength) {
  // The script ends exactly where an inaccessible page begins.
  const std::size_t page = 4096;
  // Two pages, the second made inaccessible below: a read even one byte too far kills the process
  // instead of passing unnoticed, as it could in a heap buffer.
  void* mapping = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<std::uint8_t*>(mapping) + page, page, PROT_NONE), 0);
  auto script = TableBuilder().Write(EfiBootScriptWidthUint32, Pci(1, 0, 0, 0x4C), {1, 2, 3, 4}).Terminate().Area();
  // Puts the last script byte on the last byte of the open page: 39 bytes start at 4096 - 39 =
  // 4057.
  auto* start = static_cast<std::uint8_t*>(mapping) + page - script.size();
  std::memcpy(start, script.data(), script.size());
  std::size_t writes = 0;
  // Called directly, as Replay takes a vector, whose storage would not border on the guarded page.
  auto replay = sim::ExecuteBootScript(std::span<const std::uint8_t>(start, script.size()),
                                       [&](const sim::PciConfigWriteAccess&) { ++writes; });
  EXPECT_FALSE(replay.error);
  EXPECT_EQ(writes, 1u);

  // A script without a terminator is rejected at its end without a look behind it.
  auto open = TableBuilder().Write(EfiBootScriptWidthUint32, Pci(1, 0, 0, 0x4C), {1, 2, 3, 4}).ScriptLength(36).Area();
  // Now 36 bytes, so the start moves to 4060 and the place where a terminator would be is the
  // first inaccessible byte.
  start = static_cast<std::uint8_t*>(mapping) + page - open.size();
  std::memcpy(start, open.data(), open.size());
  replay = sim::ExecuteBootScript(std::span<const std::uint8_t>(start, open.size()),
                                  [&](const sim::PciConfigWriteAccess&) { ++writes; });
  ASSERT_TRUE(replay.error);
  EXPECT_EQ(replay.error->offset, 36u);
  munmap(mapping, 2 * page);
}

TEST(BootScriptDecoder, AnOpenScriptIsDecodedUpToItsUsedLength) {
  auto table = TableBuilder()
                   .Write(EfiBootScriptWidthUint32, Pci(1, 0, 0, 0x4C), {1, 2, 3, 4})
                   .Write(EfiBootScriptWidthUint32, Pci(2, 0, 0, 0x4C), {5, 6, 7, 8})
                   .Raw({0xAF, 0xAF, 0xAF})  // whatever lies behind the used length
                   .Area(4096);
  // The header's ScriptLength is still 0 here, so the caller passes the used length: 13 + 23 + 23
  // = 59, just before the 0xAF bytes.
  auto script = sim::DecodeOpenBootScript(table, 59);
  ASSERT_FALSE(script.error) << script.error->message;
  ASSERT_EQ(script.entries.size(), 2u);
  EXPECT_EQ(script.entries[1].offset, 36u);
  EXPECT_EQ(script.entries[1].address, Pci(2, 0, 0, 0x4C));
  // For an open script the absent terminator is a state to report and no error, unlike in
  // ExecuteBootScript.
  EXPECT_FALSE(script.terminated);
  // One byte more takes in the first 0xAF.
  EXPECT_TRUE(sim::DecodeOpenBootScript(table, 60).error);  // 0xAF is no entry kind
}

}  // namespace
