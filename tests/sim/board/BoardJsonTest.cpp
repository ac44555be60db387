// Board files: overrides of the default board, the dump that round-trips, and the messages a
// malformed file gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <variant>

#include "support/ScratchDirectory.h"
#include "sim/board/BoardJson.h"
#include "sim/fv/BoardVolumes.h"

namespace {

using Json = nlohmann::ordered_json;

// Loads board text under a fixed file name that shows up in the results: error messages start with
// "board file 'test-board.json'", and a board that gives no name is called "test-board". Loading
// begins from the default board and applies what the text names, which is why the tests check both
// that named fields are replaced and that the others stay. The tests that need real files, for
// relative paths or a missing file, call LoadBoardFile with a scratch directory instead.
sim::Board Load(const std::string& text) { return sim::LoadBoardText(text, "test-board.json"); }

// Used to nest objects deeply: 40 repeats of `{"a": [` open 80 levels. A count of 0 gives an empty
// string.
std::string Repeated(std::string_view text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// The start of an object of `count` keys "k0", "k1", ..., without its closing brace.
std::string ManyKeys(int count) {
  // ManyKeys(2) gives `{"k0": 1, "k1": 1`. Callers append a comma and their own tail, so that a
  // fault comes after many good keys.
  std::string text = "{";
  // The inner parentheses make a std::string first; without them two character pointers would be
  // added, which does not compile.
  for (int i = 0; i < count; ++i) text += (i == 0 ? "" : ", ") + ("\"k" + std::to_string(i)) + "\": 1";
  return text;
}

TEST(BoardJson, TheDumpOfAnyBoardLoadsBackToTheSameBoard) {
  const Json dumped = sim::BoardToJson(sim::DefaultBoard());
  // Boards are compared by their dumps. Since loading starts from this same default board, a
  // loader that ignored a key would still pass here, which is what the odd board below is for.
  EXPECT_EQ(sim::BoardToJson(Load(dumped.dump())), dumped);

  // Every field away from its default, over a base it must fully replace.
  sim::Board odd;
  odd.name = "odd";
  sim::PciFunctionConfig bridge;
  bridge.name = "bridge";
  bridge.bus = 0x20;
  // Device 0x1F and function 7 are the highest the loader takes; 32 and 8 are out of range.
  bridge.device = 0x1F;
  bridge.function = 7;
  bridge.vendorId = 0x8086;
  bridge.deviceId = 0x1234;
  bridge.revision = 0xFE;
  bridge.classBase = 0x06;
  bridge.classSub = 0x04;
  bridge.classInterface = 0x01;
  // A bridge header (type 1) with the multi-function bit 0x80 set. The type has to be a bridge,
  // because the loader refuses a secondary bus on anything else.
  bridge.headerType = 0x81;
  bridge.secondaryBus = 0x21;
  bridge.subordinateBus = 0x30;
  // Offsets 0x100 and 0xFFF are valid only because the configuration size below is 4096; a
  // 256-byte function with them would be refused.
  bridge.powerOnBytes = {{0x04, 0x07}, {0xFF, 0x01}, {0x100, 0x10}, {0xFFF, 0x02}};
  bridge.segment = 0xFFFF;
  bridge.configSize = 4096;
  bridge.readOnlyMasks = {{0x06, 0xFF}, {0xFFF, 0x80}};
  // No bit may be both read-only and write-one-to-clear at one offset, so these offsets are kept
  // apart from the read-only ones.
  bridge.writeOneToClearMasks = {{0x07, 0xF9}, {0x104, 0x01}};
  odd.pci = {bridge};
  // The address needs more than 32 bits, while the value is the largest that fits in 32.
  odd.mmio = {{0x1'0000'0000ull, 0xFFFFFFFF}};
  // The largest index and the largest value; all 64 bits have to come back exactly.
  odd.msrs = {{0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF}};
  // The dump has to state that there is no setup. If it left the key out, loading would keep
  // whatever the default board has.
  odd.amdPlatformSetup.reset();
  odd.pcds = {{"00000000-0000-0000-0000-000000000001", 0xFFFFFFFFFFFFFFFF, 7}};
  odd.omit = {"pci_io", "variables"};
  odd.debuggerAttached = true;
  odd.legacyBoot = true;
  const Json oddDump = sim::BoardToJson(odd);
  sim::Board loaded = Load(oddDump.dump());
  EXPECT_EQ(sim::BoardToJson(loaded), oddDump);
  // Equal dumps cannot reveal a field that the dump itself leaves out, so fields are also read
  // from the loaded board.
  EXPECT_FALSE(loaded.amdPlatformSetup.has_value());
  ASSERT_EQ(loaded.pci.size(), 1u);
  EXPECT_EQ(loaded.pci[0].powerOnBytes, bridge.powerOnBytes);
  EXPECT_EQ(loaded.pci[0].subordinateBus, 0x30);
  EXPECT_EQ(loaded.pci[0].segment, 0xFFFF);
  EXPECT_EQ(loaded.pci[0].configSize, 4096);
  EXPECT_EQ(loaded.pci[0].readOnlyMasks, bridge.readOnlyMasks);
  EXPECT_EQ(loaded.pci[0].writeOneToClearMasks, bridge.writeOneToClearMasks);
  // A board of one segment and 256-byte functions dumps without the new keys.
  for (const char* key : {"segment", "config_size", "read_only", "write_one_to_clear"}) {
    EXPECT_FALSE(dumped["pci"][0].contains(key)) << key;
  }
}

TEST(BoardJson, FirmwareVolumesRoundTripWithEveryImageFieldAndRomFilesNextToTheBoardFile) {
  test::ScratchDirectory scratch;
  const auto& dir = scratch.path();
  // The file must exist before the board is loaded, because the loader opens the ROM files that a
  // board names.
  scratch.Write("mine.rom", std::string(1024, '\x55'));
  sim::RomImageSpec image;
  image.codeType = sim::RomCodeType::Efi;
  image.vendorId = 0x1002;
  image.deviceId = 0x1638;
  image.revision = 3;
  image.classBase = 0x03;
  image.deviceList = {0x1636, 0x164C};
  image.codeSize = 0x600;
  image.codeRevision = 7;
  image.efiSubsystem = 10;
  image.efiMachineType = 0x14C;
  image.checksumOffset = 0x100;
  image.pcirPointer = 0x80;
  image.deviceListOffset = 0x40;
  image.omitDeviceListTerminator = true;
  // Broken signatures are board data like any other field: they must survive the round trip and
  // not be corrected or refused.
  image.badRomSignature = true;
  image.badPcirSignature = true;
  sim::Board board;
  // One file is built from images and the other read from disk, since the loader refuses both in
  // one file. The second image is left at its defaults, next to one with its fields set. The two
  // flags at the end of each volume are true in one and false in the other, so a loader that
  // ignored them would not reproduce the dump.
  board.firmwareVolumes = {
      {"built", {{"9CBA9D12-A029-4366-AB1E-172B81914757", {image, sim::RomImageSpec{}}, std::nullopt, 0x200}}, true,
       true},
      {"from-file", {{"6C568B33-E41D-420D-8591-A08BB06B33FD", {}, (dir / "mine.rom").string(), std::nullopt}}, false,
       false},
  };
  // The ROM path in this board is absolute, so the dump can be loaded from text that has no
  // directory of its own.
  const Json dumped = sim::BoardToJson(board);
  sim::Board loaded = Load(dumped.dump());
  EXPECT_EQ(sim::BoardToJson(loaded), dumped);
  ASSERT_EQ(loaded.firmwareVolumes.size(), 2u);
  EXPECT_EQ(loaded.firmwareVolumes[0].files[0].images[0].deviceList, image.deviceList);
  EXPECT_EQ(loaded.firmwareVolumes[0].files[0].truncateTo, 0x200u);

  // A relative ROM path is taken from the board file's directory.
  auto path = (dir / "board.json").string();
  {
    // The enclosing block closes the stream, so the whole text is on disk before the loader reads
    // it.
    std::ofstream out(path);
    out << R"({"firmware_volumes": [{"name": "v", "files": [{"guid": "6C568B33-E41D-420D-8591-A08BB06B33FD",
                                                             "rom_path": "mine.rom"}]}]})";
  }
  sim::Board fromFile = sim::LoadBoardFile(path);
  ASSERT_EQ(fromFile.firmwareVolumes.size(), 1u);
  EXPECT_EQ(std::filesystem::path(*fromFile.firmwareVolumes[0].files[0].romPath), dir / "mine.rom");
  // The file does not mention this flag, so it must be false.
  EXPECT_FALSE(fromFile.firmwareVolumes[0].installAfterEntry);
}

TEST(BoardJson, FlashImageEntriesKeepTheirPlaceAmongBuiltVolumesAndRoundTrip) {
  test::ScratchDirectory scratch;
  // The smallest volume the parser takes: a header and its block map, no files.
  sim::Board built;
  built.firmwareVolumes = {{"empty", {}, false, false}};
  // A real volume is built because the loader looks inside an image file and refuses one without a
  // volume header.
  std::vector<std::uint8_t> volume = sim::BuildBoardVolume(built.firmwareVolumes[0]);
  // The stream is a temporary, closed at the end of this statement, so the file is complete when
  // the board is loaded.
  std::ofstream(scratch / "flash.fd", std::ios::binary)
      .write(reinterpret_cast<const char*>(volume.data()), static_cast<std::streamsize>(volume.size()));
  // The flash entry stands between two built volumes, so sorting the entries by kind would change
  // the indexes checked below.
  auto path = scratch.Write("board.json", R"({"firmware_volumes": [
      {"name": "a", "files": []},
      {"name": "flash", "image": "flash.fd", "install_after_entry": true},
      {"name": "b", "ffs3": true}]})");
  sim::Board board = sim::LoadBoardFile(path.string());
  ASSERT_EQ(board.firmwareVolumes.size(), 3u);
  // The relative name has become a path in the board file's directory.
  EXPECT_EQ(board.firmwareVolumes[1].imagePath, (scratch / "flash.fd").string());
  EXPECT_TRUE(board.firmwareVolumes[1].installAfterEntry);
  EXPECT_FALSE(board.firmwareVolumes[0].imagePath.has_value());
  EXPECT_TRUE(board.firmwareVolumes[2].ffs3);

  const Json dumped = sim::BoardToJson(board);
  // An entry read from an image must be dumped without these two keys, because the loader refuses
  // either beside "image", even `"ffs3": false`; a dump that wrote them could not be loaded again.
  const Json& entry = dumped["firmware_volumes"][1];
  EXPECT_FALSE(entry.contains("files"));
  EXPECT_FALSE(entry.contains("ffs3"));
  EXPECT_EQ(sim::BoardToJson(Load(dumped.dump())), dumped);
}

TEST(BoardJson, AFileChangesOnlyWhatItNames) {
  const sim::Board base = sim::DefaultBoard();
  // Numbers may be JSON integers or "0x..." strings, so 65536 here is the 0x10000 expected below.
  // Keys are always strings in JSON, and this one is in hex.
  sim::Board board = Load(R"({"debugger_attached": true, "mmio": {"0xFED8174C": 65536}})");
  EXPECT_TRUE(board.debuggerAttached);
  EXPECT_EQ(board.mmio, (std::map<std::uint64_t, std::uint32_t>{{0xFED8174C, 0x10000}}));  // replaced whole
  EXPECT_EQ(sim::BoardToJson(board)["pci"], sim::BoardToJson(base)["pci"]);
  EXPECT_EQ(board.msrs, base.msrs);
  EXPECT_EQ(board.amdPlatformSetup, base.amdPlatformSetup);
  EXPECT_EQ(board.name, "test-board");  // a file without a name goes by its own
  // Loaded without a throw, the same board.
  auto tried = sim::TryLoadBoardText(R"({"debugger_attached": true, "mmio": {"0xFED8174C": 65536}})",
                                     "test-board.json");
  // Fatal, because std::get below would throw if the variant held an error.
  ASSERT_TRUE(std::holds_alternative<sim::Board>(tried));
  EXPECT_EQ(sim::BoardToJson(std::get<sim::Board>(tried)), sim::BoardToJson(board));

  // An explicit null removes the setup, whereas leaving the key out, as above, keeps the default
  // one.
  EXPECT_FALSE(Load(R"({"amd_platform_setup": null})").amdPlatformSetup.has_value());
  // Plain integers and hex strings may be mixed in one array, and 255 is the largest that fits a
  // byte.
  EXPECT_EQ(Load(R"({"amd_platform_setup": [1, "0x02", 255]})").amdPlatformSetup,
            (std::vector<std::uint8_t>{1, 2, 255}));
  EXPECT_EQ(Load(R"({"name": "mine"})").name, "mine");
}

TEST(BoardJson, PciListsAreReplacedOrEditedByRemovalsThenAdditions) {
  // The decimal 5687 is 0x1637. The 24-bit class splits from the top: 0x040300 gives base 0x04,
  // subclass 0x03 and interface 0x00.
  sim::Board replaced = Load(R"({"pci": [{"bus": 1, "device": 0, "function": 1, "vendor_id": "0x1002",
                                          "device_id": 5687, "class": "0x040300"}]})");
  ASSERT_EQ(replaced.pci.size(), 1u);
  EXPECT_EQ(replaced.pci[0].deviceId, 0x1637);
  EXPECT_EQ(replaced.pci[0].classBase, 0x04);
  EXPECT_EQ(replaced.pci[0].classSub, 0x03);
  // The file gives no header type, so it is 0.
  EXPECT_EQ(replaced.pci[0].headerType, 0);

  // Additions come after removals whatever the order in the file, so a function can be swapped.
  sim::Board edited = Load(R"({
    "pci_add": [{"name": "decoy", "bus": 1, "device": 0, "function": 0, "vendor_id": "0x1022", "device_id": "0x1636"}],
    "pci_remove": [{"bus": 1, "device": 0, "function": 0}, {"bus": 4, "device": 0, "function": 0}]})");
  const auto base = sim::DefaultBoard();
  // Two removed and one added leaves one fewer. Both removals must have matched, since removing a
  // function that is not there is an error. Had the addition come first, it would have been
  // refused, because a function already exists at 01:00.0.
  EXPECT_EQ(edited.pci.size(), base.pci.size() - 1);
  auto decoy = std::find_if(edited.pci.begin(), edited.pci.end(),
                            [](const sim::PciFunctionConfig& f) { return f.bus == 1 && f.function == 0; });
  // Fatal, so that the end iterator is not dereferenced below.
  ASSERT_NE(decoy, edited.pci.end());
  EXPECT_EQ(decoy->vendorId, 0x1022);
  EXPECT_EQ(decoy->name, "decoy");
  EXPECT_TRUE(std::none_of(edited.pci.begin(), edited.pci.end(), [](const auto& f) { return f.bus == 4; }));
}

// Each case loads a text that must be refused, and checks that the message gives the place and the
// reason. The place is a JSON pointer to the offending key or element, or "top level" when the
// fault belongs to the text as a whole. Every text goes through both the throwing and the
// non-throwing loader.
TEST(BoardJson, MalformedFilesNameTheFieldAndTheReason) {
  struct Case {
    // A std::string and not a character pointer, because some texts are put together at run time
    // and one holds a raw 0xFF byte.
    std::string text;
    const char* pointer;
    // A fragment of the message, not all of it.
    const char* reason;
  };
  // The members of a valid function at 01:00.0 without braces, so a case can add one fault, or use
  // it twice to get a duplicate.
  const char* fn = R"("bus": 1, "device": 0, "function": 0, "vendor_id": "0x1022", "device_id": "0x15E2")";
  // `extra` must start with a comma, since it follows the last member directly.
  auto withFunction = [&](const char* extra) {
    return std::string(R"({"pci": [{)") + fn + extra + "}]}";
  };
  // Duplicates are judged by value, not spelling: 4275574604 is 0xFED8174C, 76 is 0x4C, token 567
  // is 0x237, and a GUID matches itself in braces and lower case. The mask case overlaps in 0x0F &
  // 0xF9 = 0x09, the bits its message names. Where a message gives a column, it counts from 1: in
  // `{"name": "x",}` the stray brace is character 14. Changing a text with a column in its reason
  // means counting again.
  const Case cases[] = {
      {R"({"debuger_attached": true})",
       "/debuger_attached", "unknown key"},
      {R"([1, 2])",
       "top level", "expected an object, got an array"},
      {R"({"debugger_attached": 1})",
       "/debugger_attached", "expected true or false"},
      {R"({"name": 7})",
       "/name", "expected a string"},
      {R"({"name": ""})",
       "/name", "empty"},
      {R"({"mmio": {"0xFED8174C": "0x100000000"}})",
       "/mmio/0xFED8174C", "does not fit in 32 bits"},
      {R"({"mmio": {"FED8174C": 1}})",
       "/mmio/FED8174C", "not a number"},
      {R"({"mmio": {"0xFED8174C": "12"}})",
       "/mmio/0xFED8174C", "\"12\" is not a \"0x...\" hex number"},
      {R"({"mmio": {"0xFED8174C": -1}})",
       "/mmio/0xFED8174C", "negative number -1"},
      {R"({"mmio": {"0xFED8174C": 1.5}})",
       "/mmio/0xFED8174C", "expected an integer or a \"0x...\" string, got the number 1.5"},
      {R"({"mmio": {"0xFED8174C": "0xZZ"}})",
       "/mmio/0xFED8174C", "\"0xZZ\" is not a \"0x...\" hex number"},
      {R"({"mmio": {"0xFED8174C": 1, "4275574604": 2}})",
       "/mmio/4275574604", "0xFED8174C is given twice"},
      {R"({"msrs": {"0x100000000": 1}})",
       "/msrs/0x100000000", "does not fit in 32 bits"},
      {R"({"msrs": []})",
       "/msrs", "expected an object, got an array"},
      {R"({"amd_platform_setup": [0, 256]})",
       "/amd_platform_setup/1", "0x100 does not fit in 8 bits"},
      {R"({"amd_platform_setup": "00"})",
       "/amd_platform_setup", "expected an array"},
      {R"({"pci": {}})",
       "/pci", "expected an array, got an object"},
      {R"({"pci": [{"bus": 1, "device": 0, "function": 0, "device_id": 1}]})",
       "/pci/0/vendor_id", "missing"},
      {withFunction(R"(, "vendr_id": 1)"),
       "/pci/0/vendr_id", "unknown key"},
      {R"({"pci": [{"bus": 1, "device": 32, "function": 0, "vendor_id": 1, "device_id": 1}]})",
       "/pci/0/device", "out of range"},
      {R"({"pci": [{"bus": 1, "device": 0, "function": 8, "vendor_id": 1, "device_id": 1}]})",
       "/pci/0/function", "out of range"},
      {R"({"pci": [{"bus": 256, "device": 0, "function": 0, "vendor_id": 1, "device_id": 1}]})",
       "/pci/0/bus", "does not fit in 8 bits"},
      {R"({"pci": [{"bus": 1, "device": 0, "function": 0, "vendor_id": "0xFFFF", "device_id": 1}]})",
       "/pci/0/vendor_id", "absent function"},
      {withFunction(R"(, "class": "0x1000000")"),
       "/pci/0/class", "does not fit in 24 bits"},
      {withFunction(R"(, "header_type": 2)"),
       "/pci/0/header_type", "not modelled"},
      {withFunction(R"(, "secondary_bus": 2)"),
       "/pci/0/secondary_bus", "only a bridge"},
      {withFunction(R"(, "power_on": {"0x0A": 1})"),
       "/pci/0/power_on/0x0A", "set by \"class\""},
      {withFunction(R"(, "power_on": {"0x100": 1})"),
       "/pci/0/power_on/0x100", "beyond the function's 256 bytes"},
      {withFunction(R"(, "config_size": 4096, "power_on": {"0x1000": 1})"),
       "/pci/0/power_on/0x1000", "beyond the function's 4096 bytes"},
      {withFunction(R"(, "config_size": 512)"),
       "/pci/0/config_size", "512 is not a configuration size"},
      {withFunction(R"(, "read_only": {"0x100": "0xFF"})"),
       "/pci/0/read_only", "offset 0x100 is beyond"},
      {withFunction(R"(, "read_only": {"0x07": "0x0F"}, "write_one_to_clear": {"0x07": "0xF9"})"),
       "/pci/0/write_one_to_clear/0x07", "bits 0x09 of offset 0x7 are also read-only"},
      {withFunction(R"(, "segment": "0x10000")"),
       "/pci/0/segment", "does not fit in 16 bits"},
      {R"({"pci_remove": [{"segment": 1, "bus": 0, "device": 0, "function": 0}]})",
       "/pci_remove/0", "no function at 0001:00:00.0 to remove"},
      {withFunction(R"(, "power_on": {"0x4C": 256})"),
       "/pci/0/power_on/0x4C", "does not fit in 8 bits"},
      {withFunction(R"(, "power_on": {"0x4C": 1, "76": 2})"),
       "/pci/0/power_on/76", "given twice"},
      {std::string(R"({"pci": [{)") + fn + "}, {" + fn + "}]}",
       "/pci/1", "a second function at 01:00.0 (the first is /pci/0)"},
      {R"({"pci_remove": [{"bus": 1, "device": 0, "function": 7}]})",
       "/pci_remove/0", "no function at 01:00.7"},
      {R"({"pci_remove": [{"bus": 1, "device": 0, "function": 0, "vendor_id": 1}]})",
       "/pci_remove/0/vendor_id", "unknown key"},
      {std::string(R"({"pci_add": [{)") + fn + "}]}",
       "/pci_add/0", "exists already"},
      {R"({"pcds": [{"token": 567}]})",
       "/pcds/0/value", "missing"},
      {R"({"pcds": [{"token": 567, "value": 1}, {"token": "0x237", "value": 2}]})",
       "/pcds/1", "seeded twice (also /pcds/0)"},
      {R"({"pcds": [{"token_space": "A1AFF049-FDEB-442A-B320-13AB4CB72BBC", "token": 1, "value": 1},
                    {"token": 1, "value": 1},
                    {"token_space": "{a1aff049-fdeb-442a-b320-13ab4cb72bbc}", "token": 1, "value": 2}]})",
       "/pcds/2", "seeded twice (also /pcds/0)"},
      {R"({"pcds": [{"token_space": "not-a-guid", "token": 1, "value": 1}]})",
       "/pcds/0/token_space", "is not a GUID"},
      {R"({"pcds": [{"token": 1, "value": 1, "space": 2}]})",
       "/pcds/0/space", "unknown key"},
      {R"({"omit": ["pci_io", "pci-io"]})",
       "/omit/1", "unknown component \"pci-io\""},
      {R"({"omit": ["variables", "pci_io", "variables"]})",
       "/omit/2", "component \"variables\" is named twice (also /omit/0)"},
      {R"({"omit": ["Pci_Io"]})",
       "/omit/0", "unknown component \"Pci_Io\" (known: root_bridge_io, pci_io,"},
      {R"({"omit": "pci_io"})",
       "/omit", "expected an array, got the string"},
      {R"({"legacy_boot": true, "legacy_boot": false})",
       "/legacy_boot", "key given twice"},
      {R"({"pci": [{"bus": 1, "bus": 2}]})",
       "/pci/0/bus", "key given twice"},
      {R"({"firmware_volumes": [{"files": []}]})",
       "/firmware_volumes/0/name", "missing"},
      {R"({"firmware_volumes": [{"name": "v", "files": [{"guid": "1"}]}]})",
       "/firmware_volumes/0/files/0/guid", "is not a GUID"},
      {R"({"firmware_volumes": [{"name": "v", "files": [{"guid": "6C568B33-E41D-420D-8591-A08BB06B33FD",
           "images": [{"code_type": "bios", "vendor_id": 1, "device_id": 2}]}]}]})",
       "/firmware_volumes/0/files/0/images/0/code_type", "not a code type"},
      {R"({"firmware_volumes": [{"name": "v", "files": [{"guid": "6C568B33-E41D-420D-8591-A08BB06B33FD",
           "images": [{"vendor_id": 1, "device_id": 2, "pcir_offset": 16}]}]}]})",
       "/firmware_volumes/0/files/0/images", "cannot be built"},
      {R"({"firmware_volumes": [{"name": "v", "files": [{"guid": "6C568B33-E41D-420D-8591-A08BB06B33FD",
           "images": [], "rom_path": "x.rom"}]}]})",
       "/firmware_volumes/0/files/0/rom_path", "not both"},
      {R"({"firmware_volumes": [{"name": "v", "files": [{"guid": "6C568B33-E41D-420D-8591-A08BB06B33FD",
           "rom_path": "/nonexistent/x.rom"}]}]})",
       "/firmware_volumes/0/files/0/rom_path",
       "ROM image file '/nonexistent/x.rom' cannot be opened: No such file or directory"},
      {R"({"firmware_volumes": [{"name": "v", "size": 1}]})",
       "/firmware_volumes/0/size", "unknown key"},
      {R"({"firmware_volumes": [{"name": "v", "image": "/nonexistent/flash.fd"}]})",
       "/firmware_volumes/0/image",
       "firmware image file '/nonexistent/flash.fd' cannot be opened: No such file or directory"},
      {R"({"firmware_volumes": [{"name": "v", "image": "/dev/null", "ffs3": false}]})",
       "/firmware_volumes/0/ffs3", "built from \"files\" or read from \"image\", not both"},
      // A file with no volume header: this very board format page.
      {R"({"firmware_volumes": [{"name": "v", "image": ")" PCISIM_SOURCE_DIR R"(/docs/board-format.md"}]})",
       "/firmware_volumes/0/image", "holds no FFS2 or FFS3 volume (no \"_FVH\" volume header"},
      // Control characters from the file are written out, never sent to the terminal.
      {R"({"omit": ["\u001b[2Jgone"]})",
       "/omit/0", "unknown component \"\\x1B[2Jgone\""},
      {R"({"na\u0007me\n": 1})",
       "/na\\x07me\\n", "unknown key"},
      // Keys are written in the pointer as JSON pointers write them ("~" as "~0", "/" as "~1").
      {R"({"pci/x~y": 1})",
       "/pci~1x~0y", "unknown key"},
      {R"({"mmio": {"0x1": 1, "a/b": 1}})",
       "/mmio/a~1b", "key \"a/b\" is not a number"},
      {R"({"pci": [{"bus": 1}, {"~/": 1, "~/": 2}]})",
       "/pci/1/~0~1", "key given twice"},
      {R"({"pci": [{"bus": 1, "device": 0, "function": 0, "vendor_id": "0x\u009b31m", "device_id": 1}]})",
       "/pci/0/vendor_id", "\"0x\\u{009B}31m\" is not a \"0x...\" hex number"},
      {R"({"name": "x",})",
       "top level",
       "not valid JSON: parse error at line 1, column 14: syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      // The grammar's own report of the text is written out like the rest.
      {"{\"name\": \"\xFF\"}",
       "top level",
       "not valid JSON: parse error at line 1, column 11: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte; last read: '\"\\xFF'"},
      // A key given twice is found before a fault of the grammar further on; keys of an object
      // already closed, or of another level, are not repeated by the same key.
      {R"({"legacy_boot": true, "legacy_boot": false, ])",
       "/legacy_boot", "key given twice"},
      {R"({"pci": [{"bus": 1}, {"bus": 1, "pci": {"bus": 2}}], "bus": 1, ])",
       "top level", "not valid JSON"},
      {ManyKeys(200) + R"(, "k7": 1, ])",
       "/k7", "key given twice"},
      {ManyKeys(200) + R"(, ])",
       "top level", "not valid JSON"},
      // Long text (here some 100 KB) is read in one pass, with the same verdicts.
      {ManyKeys(8000) + R"(, "k7": 1, ])",
       "/k7", "key given twice"},
      {ManyKeys(8000) + R"(, ])",
       "top level", "not valid JSON: parse error at line 1, column "},
      {Repeated(R"({"a": [)", 40) + R"({"b": 1, "b": 2, ])",
       "/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/"
       "a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/a/0/b",
       "key given twice"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Names the text in any failure below, since all cases share the same checks.
    SCOPED_TRACE(cases[i].text);
    try {
      (void)Load(cases[i].text);
      // Reached only when the load did not throw; without it, an accepted text would pass this
      // half of the test.
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardError& error) {
      std::string message = error.what();
      // The pointer is matched together with the file name before it and the colon after it, so a
      // message about "/pci/0/bus" cannot satisfy a case that expects "/pci".
      EXPECT_NE(message.find("board file 'test-board.json': " + std::string(cases[i].pointer) + ": "),
                std::string::npos)
          << message;
      EXPECT_NE(message.find(cases[i].reason), std::string::npos) << message;
      // The cast matters where char is signed: bytes of 0x80 and above would be negative, and so
      // would count as below 0x20.
      EXPECT_TRUE(std::none_of(message.begin(), message.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
          << message;
      // Refused without a throw, with the same message.
      auto tried = sim::TryLoadBoardText(cases[i].text, "test-board.json");
      // Null when the variant holds a board, meaning that this loader accepted what the other
      // refused. The check after it is fatal because the pointer is then used.
      const auto* refused = std::get_if<sim::BoardError>(&tried);
      ASSERT_NE(refused, nullptr);
      // `message` is a std::string, so this compares the characters and not the pointers.
      EXPECT_EQ(refused->what(), message);
    }
  }
}

TEST(BoardJson, FilesAreReadFromDiskAndAMissingOneIsABoardError) {
  // Declared outside the block because the path is used again after the scratch directory has
  // gone.
  std::string path;
  {
    // The directory lasts only as long as this block. Leaving it removes the file, so the second
    // load, with the same path, finds nothing.
    test::ScratchDirectory dir;
    path = dir.Write("strapped.json", R"({"mmio": {"0xFED8174C": "0x00010000", "0xFED8157C": "0x0"}})").string();
    sim::Board board = sim::LoadBoardFile(path);
    // The text gives no name, so the board takes the file's name without its directory and
    // extension.
    EXPECT_EQ(board.name, "strapped");
    // A register given as zero is still an entry; at() would throw if the loader had dropped it.
    EXPECT_EQ(board.mmio.at(0xFED8157C), 0u);
  }
  try {
    (void)sim::LoadBoardFile(path);
    ADD_FAILURE() << "a missing file loaded";
  } catch (const sim::BoardError& error) {
    // The message must name the path, so that a user can tell which file was not found.
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
  }
}

}  // namespace
