/*
 * Implements `pcisim rom`, which parses an option ROM file and also shows what the driver does
 * with it. RunRom() reads the file, walks its chain of images and boots the driver twice, with the
 * ROM placed as the first and then as the second option ROM file. Everything is gathered in one
 * JSON value, which is printed as it is or rendered by Text(). That makes the JSON keys a contract
 * between ImageJson(), DriverView() and Text(): a renamed key has to change on both sides.
 */
#include "RomCommand.h"

#include <fmt/format.h>

#include <iostream>

#include <nlohmann/json.hpp>

#include "sim/fv/BoardVolumes.h"
#include "sim/base/GuidNames.h"
#include "sim/rom/OptionRomInspector.h"
#include "sim/scenario/BootSession.h"

namespace pcisim {

struct RomOptions {
  std::string file;
  bool json = false;
};

namespace {

constexpr int kDamaged = 1;
constexpr int kBadInput = 2;
constexpr std::size_t kMaxRomSize = 16u << 20;

std::string Hex16(std::uint16_t value) { return fmt::format("0x{:04X}", value); }

// Keys that depend on a PCIR structure or an EFI header are added only when the image has one, so
// a reader must test `pcir_present` or the presence of `efi` first. `problems` is written in every
// case, if only as an empty list.
nlohmann::json ImageJson(const sim::RomChainImage& image) {
  nlohmann::json out = {{"offset", fmt::format("{:#x}", image.offset)},
                        {"signature", Hex16(image.signature)},
                        {"pcir_offset", fmt::format("{:#x}", image.pcirOffset)},
                        {"pcir_present", image.pcirPresent}};
  if (image.pcirPresent) {
    // Made an array explicitly, so that an image without a device list shows [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (std::uint16_t id : image.deviceList) list.push_back(Hex16(id));
    out.update({{"vendor_id", Hex16(image.vendorId)},
                {"device_id", Hex16(image.deviceId)},
                {"device_list", list},
                {"class_code", fmt::format("0x{:06X}", image.classCode)},
                {"revision", image.revision},
                {"code_type", image.codeType},
                {"code_revision", Hex16(image.codeRevision)},
                {"declared_length", fmt::format("{:#x}", image.declaredLength)},
                {"present_length", fmt::format("{:#x}", image.presentLength)},
                {"indicator", fmt::format("0x{:02X}", image.indicator)},
                {"last", image.last},
                {"byte_sum", fmt::format("0x{:02X}", image.byteSum)}});
  }
  if (image.efi) {
    out["efi"] = {{"subsystem", image.efiSubsystem},
                  {"machine_type", Hex16(image.efiMachineType)},
                  {"compression_type", image.efiCompressionType},
                  {"image_offset", fmt::format("{:#x}", image.efiImageOffset)}};
  }
  out["problems"] = image.problems;
  return out;
}

// Boots the driver on a board with one function, the first image's, and this ROM as the one
// option ROM file at `file`; says what the driver observably did: the registry entries it holds
// for the file (read through the driver-state view), its reads of the file's section and its
// GetPciRom answers. When the driver read the section but holds no entry for it, pcisim's own
// reading of the bytes is added, marked as such: it is our parser's view, not the driver's rule.
nlohmann::json DriverView(const std::string& path, std::span<const std::uint8_t> rom, const sim::RomChain& chain,
                          const EFI_GUID& file, const char* placement) {
  const std::string fileGuid = sim::GuidText(file);
  nlohmann::json out = {{"as", placement}, {"file", fileGuid}};
  sim::BootOptions options;
  sim::PciFunctionConfig device;
  device.name = "rom device";
  // Bus 0, device 2 is also written out as "00:02.0" in the report below; the two must change
  // together.
  device.bus = 0;
  device.device = 2;
  if (!chain.images.empty() && chain.images[0].pcirPresent) {
    device.vendorId = chain.images[0].vendorId;
    device.deviceId = chain.images[0].deviceId;
    // Splits the 24-bit class code from the top: 0x030000 gives base 0x03, subclass 0x00 and
    // interface 0x00.
    device.classBase = static_cast<std::uint8_t>(chain.images[0].classCode >> 16);
    device.classSub = static_cast<std::uint8_t>(chain.images[0].classCode >> 8);
    device.classInterface = static_cast<std::uint8_t>(chain.images[0].classCode);
  } else {
    // Without a PCIR there are no ids to copy, yet the board still needs a function that is
    // present, so fixed ids are used.
    device.vendorId = 0x1234;
    device.deviceId = 0x1111;
  }
  // Such a function would be missing from the bus, so the device gets 0xFFFE while the ROM keeps
  // its own id. The report shows the id the device was given.
  if (device.vendorId == 0xFFFF) device.vendorId = 0xFFFE;  // 0xFFFF reads as absent
  out["device"] = {{"bdf", "00:02.0"},
                   {"vendor_id", Hex16(device.vendorId)},
                   {"device_id", Hex16(device.deviceId)},
                   {"class_code", fmt::format("0x{:02X}{:02X}{:02X}", device.classBase, device.classSub,
                                              device.classInterface)}};
  options.board.pci = {device};
  sim::OptionRomFileConfig romFile;
  romFile.guid = fileGuid;
  // The board refers to the ROM by path; the bytes in `rom` serve only for pcisim's own reading
  // further down.
  romFile.romPath = path;
  sim::FirmwareVolumeConfig volume;
  volume.name = "rom";
  volume.files = {romFile};
  options.board.firmwareVolumes = {volume};
  sim::BootSession session(options);
  // The report is taken after the run, as it describes what happened during it.
  session.Run();
  const sim::BootReport report = session.TypedReport();
  out["boot_outcome"] = report.outcome;
  if (report.loadError) out["load_error"] = *report.loadError;

  nlohmann::json registered = nlohmann::json::array();
  nlohmann::json reads = nlohmann::json::array();
  // One successful read is enough to set this, even if others of the same file failed.
  bool readOk = false;
  if (report.optionRoms) {
    const sim::OptionRomsReport& roms = *report.optionRoms;
    if (roms.registryUnavailable) out["registry_unavailable"] = *roms.registryUnavailable;
    if (roms.registryError) out["registry_error"] = *roms.registryError;
    for (const sim::RegistryEntryReport& entry : roms.registry) {
      // The registry may list other files too; only entries for this one count as registered.
      if (entry.file != fileGuid) continue;
      registered.push_back({{"vendor_id", entry.vendorId}, {"device_id", entry.deviceId}, {"size", entry.size}});
    }
    for (const sim::SectionReadReport& read : roms.sectionReads) {
      if (read.file != fileGuid) continue;
      reads.push_back({{"status", sim::HexText(read.status.value)}, {"size", read.size}});
      readOk = readOk || read.status.value == 0;
    }
  } else {
    // Recorded as unavailable rather than as an empty registry, which also keeps the
    // `not_registered` reasoning below from running.
    out["registry_unavailable"] = "the boot produced no option ROM report";
  }
  out["registered"] = registered;
  out["section_reads"] = reads;
  // An empty list proves something only if the registry could be read. The reason is then narrowed
  // down: no read of the section at all, reads that all failed, or a good read that led to no
  // entry.
  if (registered.empty() && !out.contains("registry_unavailable")) {
    if (!readOk) {
      out["not_registered"] = reads.empty() ? "the driver never read the file's raw section"
                                            : "the driver's reads of the file's raw section failed";
    } else {
      out["not_registered"] = "read from the volume but not registered";
      // Reached only when the section was read with success, so the bytes themselves are the next
      // thing to look at.
      sim::RomInspection ours = sim::InspectOptionRom(rom);
      out["pcisim_reading"] = ours.skipReason ? *ours.skipReason : std::string("pcisim finds the image usable");
    }
  }
  nlohmann::json answers = nlohmann::json::array();
  // These answers are not filtered by file; the list covers every GetPciRom request in the boot
  // report.
  for (const sim::RomAnswerReport& request : report.pci.romRequests) {
    answers.push_back({{"bdf", request.bdf},
                       {"vendor_id", request.vendorId},
                       {"device_id", request.deviceId},
                       {"status", sim::HexText(request.status.value)},
                       {"rom_size", request.romSize}});
  }
  out["get_pci_rom"] = answers;
  return out;
}

// Works from the finished JSON rather than from the parsed chain, so both output forms tell the
// same story. The get<> calls throw if a value has another type than the one named, so a value
// changed from text to number in the builders must change here too.
std::string Text(const std::string& path, std::size_t size, const nlohmann::json& out) {
  std::string text = fmt::format("{}: {:#x} bytes, {} image(s)\n", path, size, out["images"].size());
  for (const auto& image : out["images"]) {
    text += fmt::format("image at {} signature {} PCIR at {}", image["offset"].get<std::string>(),
                        image["signature"].get<std::string>(), image["pcir_offset"].get<std::string>());
    // The ids, class code and lengths exist only under this condition; looking them up without it
    // would fail on a const JSON object.
    if (image["pcir_present"].get<bool>()) {
      text += fmt::format(
          " {}:{} class {} revision {} code type {} length {} (present {}) indicator {}{} byte sum {}",
          image["vendor_id"].get<std::string>(), image["device_id"].get<std::string>(),
          image["class_code"].get<std::string>(), image["revision"].get<int>(), image["code_type"].get<int>(),
          image["declared_length"].get<std::string>(), image["present_length"].get<std::string>(),
          image["indicator"].get<std::string>(), image["last"].get<bool>() ? " (last)" : "",
          image["byte_sum"].get<std::string>());
      if (!image["device_list"].empty()) text += " device list " + image["device_list"].dump();
    }
    text += "\n";
    if (image.contains("efi")) {
      const auto& efi = image["efi"];
      text += fmt::format("  EFI subsystem {} machine type {} compression type {} image at {}\n",
                          efi["subsystem"].get<int>(), efi["machine_type"].get<std::string>(),
                          efi["compression_type"].get<int>(), efi["image_offset"].get<std::string>());
    }
    for (const auto& problem : image["problems"]) text += "  problem: " + problem.get<std::string>() + "\n";
  }
  if (out.contains("chain_end")) text += "chain: " + out["chain_end"].get<std::string>() + "\n";
  for (const auto& view : out["driver"]) {
    text += fmt::format("as the {} option ROM file ({}), device {} {}:{}:", view["as"].get<std::string>(),
                        view["file"].get<std::string>(), view["device"]["bdf"].get<std::string>(),
                        view["device"]["vendor_id"].get<std::string>(), view["device"]["device_id"].get<std::string>());
    // An unreadable registry is tested first, because its list of entries may be empty as well and
    // "nothing registered" would then claim too much.
    if (view.contains("registry_unavailable")) {
      text += " registry not readable: " + view["registry_unavailable"].get<std::string>();
    } else if (view["registered"].empty()) {
      text += " nothing registered";
    } else {
      text += " registered as";
    }
    // Completes the line begun above with one "vendor:device (size bytes)" per entry, and adds
    // nothing when the list is empty.
    for (const auto& id : view["registered"]) {
      text += fmt::format(" {}:{} ({} bytes)", id["vendor_id"].get<std::string>(), id["device_id"].get<std::string>(),
                          id["size"].get<std::uint64_t>());
    }
    text += "\n";
    if (view.contains("registry_error")) text += "  registry: " + view["registry_error"].get<std::string>() + "\n";
    for (const auto& read : view["section_reads"]) {
      text += fmt::format("  ReadSection of the file: status {} size {}\n", read["status"].get<std::string>(),
                          read["size"].get<std::uint64_t>());
    }
    if (view.contains("not_registered")) text += "  " + view["not_registered"].get<std::string>() + "\n";
    if (view.contains("pcisim_reading")) {
      text += "  pcisim's own reading of the bytes: " + view["pcisim_reading"].get<std::string>() + "\n";
    }
    for (const auto& answer : view["get_pci_rom"]) {
      text += fmt::format("  GetPciRom for {} {}:{}: status {} size {}\n", answer["bdf"].get<std::string>(),
                          answer["vendor_id"].get<std::string>(), answer["device_id"].get<std::string>(),
                          answer["status"].get<std::string>(), answer["rom_size"].get<std::uint64_t>());
    }
  }
  return text;
}

}  // namespace

// Bad input ends with 2 before any boot; otherwise the report is printed in full and damage only
// changes the exit code to 1.
int RunRom(const RomOptions& options) {
  std::string error;
  auto rom = ReadInputFile(options.file, kMaxRomSize, error);
  if (!rom) {
    std::cerr << "pcisim rom: " << error << "\n";
    return kBadInput;
  }
  sim::RomChain chain = sim::InspectRomChain(*rom);
  // A file without a single image is rejected as bad input, not reported as a damaged ROM.
  if (chain.images.empty()) {
    std::cerr << "pcisim rom: " << options.file << ": not an option ROM: " << chain.end.value_or("no image") << "\n";
    return kBadInput;
  }
  nlohmann::json out;
  out["file"] = options.file;
  out["size"] = rom->size();
  out["images"] = nlohmann::json::array();
  // `chain.end` holds a value when there is something to say about how the chain ended, and that
  // alone counts as damage. So does a problem in any image, even if the chain itself is complete.
  bool damaged = chain.end.has_value();
  for (const auto& image : chain.images) {
    out["images"].push_back(ImageJson(image));
    damaged = damaged || !image.problems.empty();
  }
  if (chain.end) out["chain_end"] = *chain.end;
  // Each call boots a session of its own, so the placements do not influence each other. Both
  // elements are objects, so the braces make a JSON array, which Text() walks in this order.
  out["driver"] = {DriverView(options.file, *rom, chain, sim::kFirstOptionRomFile, "first"),
                   DriverView(options.file, *rom, chain, sim::kSecondOptionRomFile, "second")};
  if (options.json) {
    std::cout << out.dump(2) << "\n";
  } else {
    std::cout << Text(options.file, rom->size(), out);
  }
  return damaged ? kDamaged : 0;
}

// Creates the options and hands them back through the parameter. The caller has to keep that
// pointer until after the parse, because CLI11 writes into the fields bound here.
CLI::App* AddRomCommand(CLI::App& app, std::shared_ptr<RomOptions>& options) {
  options = std::make_shared<RomOptions>();
  auto* rom = app.add_subcommand("rom", "inspect a PCI option ROM and show what the driver does with it");
  rom->add_option("FILE", options->file, "option ROM file")->required();
  rom->add_flag("--json", options->json, "print the inspection as JSON");
  return rom;
}

}  // namespace pcisim
