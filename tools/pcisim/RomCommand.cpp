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

nlohmann::json ImageJson(const sim::RomChainImage& image) {
  nlohmann::json out = {{"offset", fmt::format("{:#x}", image.offset)},
                        {"signature", Hex16(image.signature)},
                        {"pcir_offset", fmt::format("{:#x}", image.pcirOffset)},
                        {"pcir_present", image.pcirPresent}};
  if (image.pcirPresent) {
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
// option ROM file at `file`; says what the driver registered and answered.
nlohmann::json DriverView(const std::string& path, const sim::RomChain& chain, const EFI_GUID& file,
                          const char* placement) {
  nlohmann::json out = {{"as", placement}, {"file", sim::GuidText(file)}};
  sim::BootOptions options;
  sim::PciFunctionConfig device;
  device.name = "rom device";
  device.bus = 0;
  device.device = 2;
  if (!chain.images.empty() && chain.images[0].pcirPresent) {
    device.vendorId = chain.images[0].vendorId;
    device.deviceId = chain.images[0].deviceId;
    device.classBase = static_cast<std::uint8_t>(chain.images[0].classCode >> 16);
    device.classSub = static_cast<std::uint8_t>(chain.images[0].classCode >> 8);
    device.classInterface = static_cast<std::uint8_t>(chain.images[0].classCode);
  } else {
    device.vendorId = 0x1234;
    device.deviceId = 0x1111;
  }
  if (device.vendorId == 0xFFFF) device.vendorId = 0xFFFE;  // 0xFFFF reads as absent
  options.board.pci = {device};
  sim::OptionRomFileConfig romFile;
  romFile.guid = sim::GuidText(file);
  romFile.romPath = path;
  options.board.firmwareVolumes = {sim::FirmwareVolumeConfig{"rom", {romFile}, false, false}};
  sim::BootSession session(options);
  session.Run();
  nlohmann::json report = session.Report();
  out["boot_outcome"] = static_cast<int>(session.Outcome());
  if (report.contains("load_error")) out["load_error"] = report["load_error"];
  nlohmann::json registered = nlohmann::json::array();
  nlohmann::json skipped = nlohmann::json::array();
  const nlohmann::json roms = report.value("option_roms", nlohmann::json::object());
  for (const auto& entry : roms.value("registry", nlohmann::json::array())) {
    registered.push_back({{"vendor_id", entry.value("vendor_id", "")},
                          {"device_id", entry.value("device_id", "")},
                          {"scan_run", entry.value("generation", 0)}});
  }
  // Only this file's: the other file's absence is the board's, not the ROM's.
  for (const auto& entry : roms.value("skipped", nlohmann::json::array())) {
    if (entry.value("file", "") == sim::GuidText(file)) skipped.push_back(entry.value("reason", ""));
  }
  out["registered"] = registered;
  out["skipped"] = skipped;
  nlohmann::json answers = nlohmann::json::array();
  const nlohmann::json pci = report.value("pci", nlohmann::json::object());
  for (const auto& request : pci.value("rom_requests", nlohmann::json::array())) {
    answers.push_back({{"vendor_id", request.value("vendor_id", "")},
                       {"device_id", request.value("device_id", "")},
                       {"status", request.value("status", std::string("0x0"))},
                       {"rom_size", request.value("rom_size", std::uint64_t{0})}});
  }
  out["get_pci_rom"] = answers;
  return out;
}

std::string Text(const std::string& path, std::size_t size, const nlohmann::json& out) {
  std::string text = fmt::format("{}: {:#x} bytes, {} image(s)\n", path, size, out["images"].size());
  for (const auto& image : out["images"]) {
    text += fmt::format("image at {} signature {} PCIR at {}", image["offset"].get<std::string>(),
                        image["signature"].get<std::string>(), image["pcir_offset"].get<std::string>());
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
    text += fmt::format("as the {} option ROM file ({}):", view["as"].get<std::string>(), view["file"].get<std::string>());
    if (view["registered"].empty()) text += " nothing registered";
    for (const auto& id : view["registered"]) {
      text += fmt::format(" {}:{} (scan run {})", id["vendor_id"].get<std::string>(), id["device_id"].get<std::string>(),
                          id["scan_run"].get<int>());
    }
    text += "\n";
    for (const auto& reason : view["skipped"]) text += "  skipped: " + reason.get<std::string>() + "\n";
    for (const auto& answer : view["get_pci_rom"]) {
      text += fmt::format("  GetPciRom for {}:{}: status {} size {}\n", answer["vendor_id"].get<std::string>(),
                          answer["device_id"].get<std::string>(), answer["status"].get<std::string>(),
                          answer["rom_size"].get<std::uint64_t>());
    }
  }
  return text;
}

}  // namespace

int RunRom(const RomOptions& options) {
  std::string error;
  auto rom = ReadInputFile(options.file, kMaxRomSize, error);
  if (!rom) {
    std::cerr << "pcisim rom: " << error << "\n";
    return kBadInput;
  }
  sim::RomChain chain = sim::InspectRomChain(*rom);
  if (chain.images.empty()) {
    std::cerr << "pcisim rom: " << options.file << ": not an option ROM: " << chain.end.value_or("no image") << "\n";
    return kBadInput;
  }
  nlohmann::json out;
  out["file"] = options.file;
  out["size"] = rom->size();
  out["images"] = nlohmann::json::array();
  bool damaged = chain.end.has_value();
  for (const auto& image : chain.images) {
    out["images"].push_back(ImageJson(image));
    damaged = damaged || !image.problems.empty();
  }
  if (chain.end) out["chain_end"] = *chain.end;
  out["driver"] = {DriverView(options.file, chain, sim::kFirstOptionRomFile, "first"),
                   DriverView(options.file, chain, sim::kSecondOptionRomFile, "second")};
  if (options.json) {
    std::cout << out.dump(2) << "\n";
  } else {
    std::cout << Text(options.file, rom->size(), out);
  }
  return damaged ? kDamaged : 0;
}

CLI::App* AddRomCommand(CLI::App& app, std::shared_ptr<RomOptions>& options) {
  options = std::make_shared<RomOptions>();
  auto* rom = app.add_subcommand("rom", "inspect a PCI option ROM and show what the driver does with it");
  rom->add_option("FILE", options->file, "option ROM file")->required();
  rom->add_flag("--json", options->json, "print the inspection as JSON");
  return rom;
}

}  // namespace pcisim
