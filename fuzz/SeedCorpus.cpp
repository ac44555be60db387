// Writes the seed corpus of every fuzz target, each seed made by our own builders (and by a
// real boot, for the script tables), into <directory>/<target>/.
//   fuzz_seed_corpus <directory> [PlatformPciDxe.efi]
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "SectionSeeds.h"
#include "amd_s3_save/AmdS3SaveFormats.h"
#include "boot_script/BootScriptFormat.h"
#include "sim/board/BoardJson.h"
#include "sim/dispatch/Depex.h"
#include "sim/dispatch/ShippedDriverFile.h"
#include "sim/fv/BoardVolumes.h"
#include "sim/fv/VolumeBuilder.h"
#include "support/PeBuilder.h"
#include "sim/rom/OptionRomBuilder.h"
#include "sim/s3/BootScriptDecoder.h"
#include "sim/scenario/BootSession.h"
#include "vault/VaultMessages.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Main makes one Corpus for each target, which creates its directory, and passes it to a function
// that builds inputs in the byte layout that target reads. Add writes one file per seed, numbered
// in call order from seed-000, so a second run into the same directory overwrites files of the
// same number and leaves others in place. The two boot script targets receive the same tables.
// Structs are appended as they lie in memory, so the seeds follow the current struct definitions
// and must be written again when those change.
class Corpus {
 public:
  Corpus(const fs::path& root, const std::string& target) : dir_(root / target) { fs::create_directories(dir_); }
  void Add(const Bytes& bytes) {
    std::ofstream out(dir_ / fmt::format("seed-{:03}", count_++), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void Add(const std::string& text) { Add(Bytes(text.begin(), text.end())); }
  int Count() const { return count_; }

 private:
  fs::path dir_;
  int count_ = 0;
};

template <class T>
void Put(Bytes& out, const T& value) {
  // Copies the object's bytes as they are, padding and host byte order included, so T has to be
  // trivially copyable and hold no pointer the reader would follow.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}
// Fixes the width at two bytes. Put(out, 64) would deduce int and append four, which would shift
// everything the target reads after it.
void Put16(Bytes& out, std::uint16_t value) { Put(out, value); }

sim::RomImageSpec Rom(sim::RomCodeType type, std::uint16_t vendor, std::uint16_t device, std::uint8_t revision,
                      std::uint8_t base, std::uint8_t sub, std::vector<std::uint16_t> list = {}) {
  sim::RomImageSpec spec;
  spec.codeType = type;
  spec.vendorId = vendor;
  spec.deviceId = device;
  spec.revision = revision;
  spec.classBase = base;
  spec.classSub = sub;
  spec.deviceList = std::move(list);
  return spec;
}

// A legacy image with display class 0x03, the kind GetPciRom may answer with a copy rewritten for
// another device ID.
sim::RomImageSpec LegacyDisplay(std::uint16_t device) {
  auto spec = Rom(sim::RomCodeType::Legacy, 0x1002, device, 0, 0x03, 0x00);
  spec.checksumOffset = 0x21;
  return spec;
}

void OptionRomSeeds(Corpus& corpus) {
  struct Seed {
    std::uint8_t flags;
    std::uint16_t vendor, device;  // the extra device
    std::vector<sim::RomImageSpec> images;
  };
  // Takes the spec by value, so the change lands on a copy and each faulty image differs from a
  // well-formed one only in what its lambda sets.
  auto faulty = [](sim::RomImageSpec spec, auto change) {
    change(spec);
    return spec;
  };
  // Flag bit 0 puts the section in the second option ROM file and bit 1 asks for two rounds, so 3
  // does both. Vendor 0xFFFF leaves the extra device out, and only the integrated GPU is asked
  // for.
  std::vector<Seed> seeds = {
      {0, 0x1002, 0x15DD, {LegacyDisplay(0x15DD)}},
      {2, 0x1002, 0x1636, {LegacyDisplay(0x1636)}},
      {3, 0x1002, 0x1638, {Rom(sim::RomCodeType::Efi, 0x1002, 0x1638, 3, 0x03, 0x00, {0x1636, 0x1638, 0x164C})}},
      {1, 0x8086, 0x10D3, {Rom(sim::RomCodeType::Legacy, 0x8086, 0x10D3, 2, 0x02, 0x00)}},
      {0, 0x1002, 0x1002, {LegacyDisplay(0x1002), Rom(sim::RomCodeType::Efi, 0x1002, 0x1636, 3, 0x03, 0x00)}},
      {1, 0x1022, 0x15E2, {Rom(sim::RomCodeType::Efi, 0x1022, 0x15E2, 3, 0x04, 0x80, {0x15E3, 0x15E3})}},
      {0, 0xFFFF, 0xFFFF, {faulty(LegacyDisplay(0x15DD), [](auto& s) { s.badRomSignature = true; })}},
      {0, 0x1002, 0x15DD, {faulty(LegacyDisplay(0x15DD), [](auto& s) { s.badPcirSignature = true; })}},
      {2, 0x1002, 0x1638,
       {faulty(Rom(sim::RomCodeType::Efi, 0x1002, 0x1638, 3, 0x03, 0x00, {0x1636}),
               [](auto& s) { s.omitDeviceListTerminator = true; })}},
      {0, 0x1002, 0x15DD, {faulty(LegacyDisplay(0x15DD), [](auto& s) { s.pcirPointer = 0x1C; })}},
  };
  for (const Seed& seed : seeds) {
    // The braces make a vector of one byte holding the flags; parentheses would make that many
    // zero bytes. With the two IDs the prefix is 5 bytes, just what the target reads before it
    // takes the rest as the section.
    Bytes input{seed.flags};
    Put16(input, seed.vendor);
    Put16(input, seed.device);
    Bytes rom = sim::BuildOptionRom(seed.images);
    input.insert(input.end(), rom.begin(), rom.end());
    corpus.Add(input);
    // The same image cut short just after its PCI data structure begins.
    if (rom.size() > 0x50) {
      // Keeps the 5-byte prefix and the first 72 bytes of the ROM, 77 in all. The size test above
      // guarantees that this shortens the input and never pads it with zeros.
      input.resize(5 + 0x48);
      corpus.Add(input);
    }
  }
}

void VolumeSeeds(Corpus& corpus) {
  for (const auto& volume : sim::DefaultFirmwareVolumes()) corpus.Add(sim::BuildBoardVolume(volume));
  Bytes rom = sim::BuildOptionRom(LegacyDisplay(0x1636));

  // Combines the large forms in one volume: the FFS3 file system, a file with a large header
  // behind a pad file, and a section with an extended header.
  sim::fv::VolumeSpec ffs3;
  ffs3.fileSystem = sim::fv::kFfs3FileSystemGuid;
  ffs3.name = sim::kSecondOptionRomFile;
  sim::fv::FileSpec large;
  large.name = sim::kFirstOptionRomFile;
  large.largeHeader = true;
  large.sections = {sim::fv::UserInterfaceSection(u"Rom"), sim::fv::RawSection(rom)};
  // The last section is the raw one holding the ROM, so the name section keeps its short header.
  // This has to happen before the next line, which copies the file into the volume.
  large.sections.back().extendedHeader = true;
  ffs3.files = {sim::fv::PadFile(0x40), large};
  corpus.Add(sim::fv::BuildVolume(ffs3));

  sim::fv::VolumeSpec mixed;
  sim::fv::FileSpec first;
  first.name = sim::kFirstOptionRomFile;
  first.checksumData = false;
  first.sections = {sim::fv::VersionSection(7, u"1.0"),
                    sim::fv::FreeformSubtypeSection(sim::kSecondOptionRomFile, {1, 2, 3}),
                    sim::fv::RawSection({0x55, 0xAA})};
  sim::fv::FileSpec raw;
  raw.name = sim::kSecondOptionRomFile;
  raw.type = 0x01;  // a raw file: no sections
  // Parentheses give 33 bytes of 0x5A, where braces would give two bytes. An odd length also means
  // the next file cannot start right behind this one, since files in a volume are aligned to 8
  // bytes.
  raw.body = Bytes(33, 0x5A);
  // Copied after the first file is complete, so it has the same name and sections and differs only
  // in its state bits. The volume then holds two files of one name.
  sim::fv::FileSpec deleted = first;
  deleted.state = static_cast<std::uint8_t>(sim::fv::kFileStateValid | 0x08);
  mixed.files = {first, raw, deleted};
  mixed.minimumSize = 0x3000;
  corpus.Add(sim::fv::BuildVolume(mixed));
}

Bytes ScriptTable(const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, Bytes>>& writes,
                  bool terminate) {
  // Reserves zeroed room for the header, which is filled in last because the script length is
  // known only once the records and the terminator are in place.
  Bytes table(sizeof(BootScriptTableHeader), 0);
  for (const auto& [width, count, address, data] : writes) {
    // The record's length field is one byte, so the record header and its data together must stay
    // within 255. The data size is not checked against width and count; the caller has to make
    // them agree.
    PciConfigWriteRecord record{EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE,
                                static_cast<UINT8>(sizeof(PciConfigWriteRecord) + data.size()), width, count, address};
    Put(table, record);
    table.insert(table.end(), data.begin(), data.end());
  }
  BootScriptTableHeader header{EFI_BOOT_SCRIPT_TABLE_OPCODE, sizeof(BootScriptTableHeader), BOOT_SCRIPT_TABLE_VERSION,
                               0, {}};
  if (terminate) {
    Put(table, BootScriptTerminator{EFI_BOOT_SCRIPT_TERMINATE_OPCODE, sizeof(BootScriptTerminator)});
    // Taken after the terminator is appended, so it counts the header, every record and the
    // terminator, but not the 16 spare bytes added below. A table without a terminator keeps
    // length 0.
    header.ScriptLength = static_cast<UINT32>(table.size());
  }
  std::memcpy(table.data(), &header, sizeof header);
  table.resize(table.size() + 16, 0);  // the rest of the table area
  return table;
}

void BootScriptSeeds(Corpus& decoder, Corpus& executor) {
  // The tables a whole boot of the default board leaves in the vault.
  sim::BootSession session({});
  // The vault is filled during the boot, so the copies can be read only after this returns.
  session.Run();
  for (const auto& copy : session.platform().vault().Copies()) {
    // The vault also keeps data that is not a script; only copies that decode without error become
    // seeds.
    if (!sim::DecodeBootScript(copy.bytes).error) {
      Bytes table = copy.bytes;
      auto used = sim::DecodeBootScript(table).scriptLength;
      // Keeps at most 64 bytes behind the script. The minimum stops the resize from growing a
      // short copy: 4096 bytes with a script of 300 become 364, while a copy of 320 stays as it
      // is.
      table.resize(std::min<std::size_t>(table.size(), used + 64));
      decoder.Add(table);
      executor.Add(table);
    }
  }
  // The data sizes follow the width modes: the FIFO record has two 16-bit values for one address,
  // and the fill record has a single 32-bit value to be written four times. The last table has no
  // terminator.
  std::vector<Bytes> tables = {
      ScriptTable({{EfiBootScriptWidthUint32, 1, 0x0100004C, {0x00, 0x00, 0x82, 0x50}}}, true),
      ScriptTable({{EfiBootScriptWidthUint8, 2, 0x00081019, {1, 2}},
                   {EfiBootScriptWidthFifoUint16, 2, 0x0100000C, {8, 0x40, 8, 0x40}},
                   {EfiBootScriptWidthFillUint32, 4, 0x01000010, {0xFF, 0xFF, 0xFF, 0xFF}},
                   {EfiBootScriptWidthUint64, 1, 0x0000010000000000ull | 0x02000000, {1, 2, 3, 4, 5, 6, 7, 8}}},
                  true),
      ScriptTable({{EfiBootScriptWidthUint16, 1, 0x03000002, {0x22, 0x10}}}, false),
  };
  for (const Bytes& table : tables) {
    decoder.Add(table);
    executor.Add(table);
  }
}

// A vault request: the communicate header and one command block.
template <class Block>
Bytes Request(Block block, std::uint32_t command, const EFI_GUID& id) {
  // The block is a copy, so the caller's stays untouched. Its size goes into both the block's own
  // length and the communicate header's message length, which excludes the GUID and the length
  // field in front of the block.
  block.Head.Command = command;
  block.Head.BlockLength = sizeof(Block);
  block.Head.ReturnStatus = VAULT_STATUS_NOT_ANSWERED;
  block.Head.VaultId = id;
  Bytes out;
  Put(out, VaultHandlerGuid);
  Put(out, std::uint64_t{sizeof(Block)});
  Put(out, block);
  return out;
}

void VaultSeeds(Corpus& corpus) {
  // Only the address of the data area is used. It is written into the messages, so the seeds reach
  // the target's data area only while both programs allocate it at the same place; a change to
  // what SmmWorld builds calls for new seeds.
  fuzz::SmmWorld world;  // the same platform the target builds: the same data area
  const std::uint64_t d = world.dataArea;
  auto save = [](std::uint64_t buffer, std::uint64_t length, const EFI_GUID& id) {
    VaultSaveBlock block{};
    block.Buffer = buffer;
    block.Length = length;
    return Request(block, VaultSaveCommand, id);
  };
  auto update = [](std::uint64_t offset, std::uint64_t buffer, std::uint64_t length, const EFI_GUID& id) {
    VaultUpdateBlock block{};
    block.Offset = offset;
    block.Buffer = buffer;
    block.Length = length;
    return Request(block, VaultUpdateCommand, id);
  };
  auto restore = [](std::uint64_t buffer, std::uint64_t length, const EFI_GUID& id) {
    VaultRestoreBlock block{};
    block.Buffer = buffer;
    block.Length = length;
    return Request(block, VaultRestoreCommand, id);
  };
  auto attributes = [](std::uint64_t value, const EFI_GUID& id) {
    VaultSetAttributesBlock block{};
    block.Attributes = value;
    return Request(block, VaultSetAttributesCommand, id);
  };
  struct Step {
    std::uint8_t flags;
    Bytes message;
  };
  // Follows the order the vault target reads: a 16-bit count, that many bytes for the data area,
  // then the flags, length and bytes of each request. The length is one byte, so a message over
  // 255 bytes would be cut in the count and throw off every request after it.
  auto input = [](const std::vector<Step>& steps) {
    Bytes out;
    Put16(out, 64);
    for (int i = 0; i < 64; ++i) out.push_back(static_cast<std::uint8_t>(i * 7));
    for (const Step& step : steps) {
      out.push_back(step.flags);
      out.push_back(static_cast<std::uint8_t>(step.message.size()));
      out.insert(out.end(), step.message.begin(), step.message.end());
    }
    return out;
  };
  // Saves the 64 pattern bytes and restores them 0x100 further on, so the destination does not
  // overlap the source.
  corpus.Add(input({{0, save(d, 64, ScriptDataVaultId)}, {0, restore(d + 0x100, 64, ScriptDataVaultId)}}));
  // The update replaces bytes 8 to 23 of the 64 saved, well inside the copy. The final restore
  // names no buffer, so the in-place attribute has to be set before it. Flag 1 sends the middle
  // two requests from inside SMM.
  corpus.Add(input({{0, save(d, 64, ScriptDataVaultId)},
                    {1, update(8, d + 16, 16, ScriptDataVaultId)},
                    {1, attributes(VaultAttributeRestoreInPlace, ScriptDataVaultId)},
                    {0, restore(0, 0, ScriptDataVaultId)}}));
  // Flag 3 sends from SMM with the message in SMRAM; flag 4 leaves out CommSize. The first restore
  // offers 4 bytes for a copy of 24, the second offers room for all of it.
  corpus.Add(input({{0, save(d, 8, ScriptAddressVaultId)},
                    {0, save(d + 8, 24, SmmScriptDataVaultId)},
                    {3, update(0, d, 8, ScriptAddressVaultId)},
                    {4, restore(d + 0x200, 4, SmmScriptDataVaultId)},
                    {0, restore(d + 0x200, 24, SmmScriptDataVaultId)}}));
  corpus.Add(input({{2, save(d, 64, BootTimeScriptVaultId)}, {5, attributes(2, BootTimeScriptVaultId)}}));
}

void AmdS3Seeds(Corpus& corpus) {
  fuzz::SmmWorld world;
  const std::uint64_t d = world.dataArea;
  // Here the message comes first and the data area last, the reverse of the vault seeds. The
  // message points at d, where the private record lies; the record points at d + 0x40, where the
  // table header lies.
  auto input = [&](std::uint8_t flags, std::uint64_t boundary, std::uint32_t request) {
    AmdS3CloseTableMessage message{AmdS3SmmHandlerGuid, kAmdS3CloseTableMessageLength, request, 0, d};
    Bytes out{flags, static_cast<std::uint8_t>(sizeof message)};
    Put(out, message);
    AmdS3LibPrivateData record{1, 0, {}, d + 0x40};
    Bytes area;
    Put(area, record);
    area.resize(0x40, 0);
    AmdS3LibTableHeader header{kAmdS3TableSignature, kAmdS3TableVersion, {}, boundary, sizeof header};
    Put(area, header);
    // The marks go at the boundary counted from the table header, not from the start of the area:
    // for 0x80 the area is filled to 0xC0 bytes and the boundary mark starts there, with the end
    // mark right behind it.
    area.resize(0x40 + boundary, 0);
    Put(area, kAmdS3TableBoundaryMark);
    Put(area, kAmdS3TableEndMark);
    out.insert(out.end(), area.begin(), area.end());
    return out;
  };
  corpus.Add(input(0, 0x80, kAmdS3CloseTableRequest));
  corpus.Add(input(1, 0x80, kAmdS3CloseTableRequest));
  corpus.Add(input(3, 0x30, kAmdS3CloseTableRequest));
  corpus.Add(input(4, kAmdS3TableBoundaryOffset, kAmdS3CloseTableRequest));
  corpus.Add(input(0, 0x80, 2));
}

// A board file's JSON without its PCI list: the default's list stays.
std::string WithoutPci(const sim::Board& board) {
  nlohmann::ordered_json json = sim::BoardToJson(board);
  json.erase("pci");
  return json.dump();
}

void BoardSeeds(Corpus& corpus) {
  // Compact and short: the time an input takes grows with its length, and the default board's
  // 25 functions repeat a few shapes. Between them the seeds name every key the default board's
  // dump holds, and the PCI keys it leaves at their defaults.
  const sim::Board base = sim::DefaultBoard();
  corpus.Add(WithoutPci(base));
  // One function of each shape (set of keys) of the default board, and one with the keys it
  // never writes.
  const nlohmann::ordered_json functions = sim::BoardToJson(base)["pci"];
  nlohmann::ordered_json shapes = nlohmann::ordered_json::array();
  std::vector<std::vector<std::string>> seen;
  for (const auto& function : functions) {
    // The keys are compared as a sequence. ordered_json keeps the order in which they were
    // written, so two functions with the same keys in another order would count as two shapes.
    std::vector<std::string> keys;
    for (const auto& [key, value] : function.items()) keys.push_back(key);
    if (std::find(seen.begin(), seen.end(), keys) != seen.end()) continue;
    seen.push_back(keys);
    shapes.push_back(function);
  }
  sim::Board extended;
  extended.pci.resize(1);
  // A reference into the vector, so the list must not grow while it is in use.
  sim::PciFunctionConfig& function = extended.pci[0];
  function.name = "extended";
  function.segment = 1;
  function.device = 2;
  function.vendorId = 0x1022;
  function.deviceId = 0x1234;
  function.configSize = 4096;
  function.powerOnBytes = {{0x100, 0x01}};
  function.readOnlyMasks = {{0x04, 0xF8}};
  function.writeOneToClearMasks = {{0x06, 0xF9}};
  shapes.push_back(sim::BoardToJson(extended)["pci"][0]);
  // A braced list of pairs that each start with a string becomes a JSON object, so this is an
  // object with the single key "pci".
  corpus.Add(nlohmann::ordered_json{{"pci", shapes}}.dump());
  // The list edited rather than replaced.
  nlohmann::ordered_json edit = nlohmann::ordered_json::object();
  edit["pci_remove"] = nlohmann::ordered_json::array({{{"bus", "0x04"}, {"device", "0x00"}, {"function", "0x0"}}});
  // Adds the default board's own last function once more, unchanged, so the entry is well formed
  // but names a function the board already lists.
  edit["pci_add"] = nlohmann::ordered_json::array({functions.back()});
  corpus.Add(edit.dump());
  // Keeps its line breaks and spaces, unlike the compact dumps, and gives bus, device and function
  // as plain numbers where the removal above uses hex strings.
  corpus.Add(R"({
  "name": "indented",
  "pci": [
    { "bus": 1, "device": 0, "function": 0, "vendor_id": "0x1002", "device_id": "0x1478" }
  ]
}
)");
  corpus.Add(std::string(R"({"name": "minimal", "omit": ["vault_handler", "firmware_volumes"]})"));
  sim::Board board = sim::DefaultBoard();
  board.debuggerAttached = true;
  board.amdPlatformSetup.reset();
  // The indexes here and below rely on the default board having at least two volumes, a file in
  // each, and an image in the first volume's file. Check them when the default volumes change.
  board.firmwareVolumes[0].installAfterEntry = true;
  board.firmwareVolumes[1].ffs3 = true;
  board.firmwareVolumes[1].files[0].truncateTo = 0x30;
  board.firmwareVolumes[0].files[0].images[0].badPcirSignature = true;
  corpus.Add(WithoutPci(board));
}

void PeSeeds(Corpus& corpus, const char* shipped) {
  std::vector<std::uint8_t> code = {0x48, 0x31, 0xC0, 0xC3};  // xor rax, rax; ret
  corpus.Add(sim::PeBuilder(code).Build());
  sim::PeBuilder withData(code);
  withData.Data(Bytes(16, 0), 0x2000);
  // Data has to be called first, since the targets are counted from where it places the section.
  // Each relocation covers 8 bytes, so the two fill the 16 data bytes exactly.
  withData.Relocation(withData.DataRva()).Relocation(withData.DataRva() + 8);
  corpus.Add(withData.Build());
  if (shipped != nullptr) {
    std::ifstream in(shipped, std::ios::binary);
    // The empty braces stand for the end-of-stream iterator, so this reads the whole file. A path
    // that cannot be opened gives an empty vector, and no seed is added.
    Bytes file{std::istreambuf_iterator<char>(in), {}};
    if (!file.empty()) corpus.Add(file);
  }
}

void DepexSeeds(Corpus& corpus) {
  using sim::dispatch::DepexOp;
  using Program = std::vector<sim::dispatch::DepexInstruction>;
  const EFI_GUID file = sim::dispatch::kPlatformPciDxeFileGuid;
  // In the second program NOT, TRUE and OR leave one value on the stack, true whatever the pushed
  // GUID gives. In the last, AND needs two values and finds only the one FALSE pushed.
  const Program seeds[] = {
      sim::dispatch::PlatformPciDxeDepex(),
      {{DepexOp::Sor, {}}, {DepexOp::Push, file}, {DepexOp::Not, {}}, {DepexOp::True, {}}, {DepexOp::Or, {}},
       {DepexOp::End, {}}},
      {{DepexOp::Before, file}, {DepexOp::End, {}}},
      {{DepexOp::After, file}, {DepexOp::End, {}}},
      {{DepexOp::False, {}}, {DepexOp::And, {}}, {DepexOp::End, {}}},  // malformed: underflow
  };
  for (const Program& program : seeds) corpus.Add(sim::dispatch::EncodeDepex(program));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: fuzz_seed_corpus <directory> [PlatformPciDxe.efi]\n";
    return 2;
  }
  fs::path root = argv[1];
  // Each name is a directory below the root and has to equal the name of the fuzz target that is
  // to start from it.
  Corpus optionRom(root, "fuzz_option_rom"), volume(root, "fuzz_volume_parser"),
      decoder(root, "fuzz_boot_script_decoder"), executor(root, "fuzz_boot_script_executor"),
      vault(root, "fuzz_vault_handler"), amdS3(root, "fuzz_amd_s3_handler"), board(root, "fuzz_board_json"),
      pe(root, "fuzz_pe_image"), depex(root, "fuzz_depex");
  OptionRomSeeds(optionRom);
  VolumeSeeds(volume);
  BootScriptSeeds(decoder, executor);
  VaultSeeds(vault);
  AmdS3Seeds(amdS3);
  BoardSeeds(board);
  // The driver file is optional; without it the PE corpus holds only the two built images.
  PeSeeds(pe, argc > 2 ? argv[2] : nullptr);
  DepexSeeds(depex);
  Corpus sections(root, "fuzz_sections");
  for (const auto& seed : fuzz::SectionSeeds()) sections.Add(seed);
  std::cout << fmt::format("seeds written to {}\n", root.string());
  return 0;
}
