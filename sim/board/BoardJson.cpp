#include "sim/board/BoardJson.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string_view>

#include "sim/base/GuidNames.h"
#include "sim/rom/OptionRomBuilder.h"

namespace sim {
namespace {

using Json = nlohmann::ordered_json;

std::string Location(unsigned bus, unsigned device, unsigned function) {
  return fmt::format("{:02X}:{:02X}.{:X}", bus, device, function);
}

std::string Location(const PciFunctionConfig& f) { return Location(f.bus, f.device, f.function); }

// JSON pointer escaping of one reference token.
std::string Token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Child(const std::string& path, std::string_view key) { return path + "/" + Token(key); }
std::string Child(const std::string& path, std::size_t index) { return path + "/" + std::to_string(index); }

// Offsets of the power-on image that named fields own.
const char* OwnerOfOffset(std::uint16_t offset, bool bridge) {
  if (offset <= 0x01) return "vendor_id";
  if (offset <= 0x03) return "device_id";
  if (offset == 0x08) return "revision";
  if (offset >= 0x09 && offset <= 0x0B) return "class";
  if (offset == 0x0E) return "header_type";
  if (bridge && offset == 0x19) return "secondary_bus";
  if (bridge && offset == 0x1A) return "subordinate_bus";
  return nullptr;
}

class Reader {
 public:
  explicit Reader(std::string source) : source_(std::move(source)) {}

  [[noreturn]] void Fail(const std::string& path, const std::string& reason) const {
    throw BoardError(fmt::format("board file '{}': {}: {}", source_, path.empty() ? "top level" : path, reason));
  }

  void ExpectObject(const Json& value, const std::string& path) const {
    if (!value.is_object()) {
      Fail(path, fmt::format("expected an object, got {}", Describe(value)));
    }
  }

  void ExpectArray(const Json& value, const std::string& path) const {
    if (!value.is_array()) {
      Fail(path, fmt::format("expected an array, got {}", Describe(value)));
    }
  }

  void CheckKeys(const Json& object, const std::string& path, std::initializer_list<std::string_view> allowed) const {
    for (const auto& [key, value] : object.items()) {
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
        std::string list;
        for (auto name : allowed) {
          list += list.empty() ? "" : ", ";
          list += name;
        }
        Fail(Child(path, key), fmt::format("unknown key (known keys: {})", list));
      }
    }
  }

  const Json& Required(const Json& object, const std::string& path, const char* key) const {
    auto found = object.find(key);
    if (found == object.end()) {
      Fail(Child(path, key), "missing (required)");
    }
    return *found;
  }

  std::uint64_t Number(const Json& value, const std::string& path, unsigned bits) const {
    std::uint64_t number = 0;
    if (value.is_number_unsigned()) {
      number = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
      Fail(path, fmt::format("negative number {}", value.get<std::int64_t>()));
    } else if (value.is_string()) {
      number = HexText(value.get<std::string>(), path, bits);
    } else {
      Fail(path, fmt::format("expected an integer or a \"0x...\" string, got {}", Describe(value)));
    }
    CheckBits(number, path, bits);
    return number;
  }

  // Object keys that are numbers: "0x..." or decimal digits.
  std::uint64_t KeyNumber(const std::string& key, const std::string& path, unsigned bits) const {
    std::uint64_t number = 0;
    if (key.starts_with("0x") || key.starts_with("0X")) {
      number = HexText(key, path, bits);
    } else {
      auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), number, 10);
      if (key.empty() || error == std::errc::invalid_argument || end != key.data() + key.size()) {
        Fail(path, fmt::format("key \"{}\" is not a number (\"0x...\" or decimal digits)", key));
      }
      if (error == std::errc::result_out_of_range) {
        Fail(path, fmt::format("{} does not fit in {} bits", key, bits));
      }
    }
    CheckBits(number, path, bits);
    return number;
  }

  std::string String(const Json& value, const std::string& path) const {
    if (!value.is_string()) {
      Fail(path, fmt::format("expected a string, got {}", Describe(value)));
    }
    return value.get<std::string>();
  }

  bool Bool(const Json& value, const std::string& path) const {
    if (!value.is_boolean()) {
      Fail(path, fmt::format("expected true or false, got {}", Describe(value)));
    }
    return value.get<bool>();
  }

 private:
  static std::string Describe(const Json& value) {
    if (value.is_string()) {
      return fmt::format("the string \"{}\"", value.get<std::string>());
    }
    if (value.is_number_float()) {
      return fmt::format("the number {}", value.dump());
    }
    return fmt::format("{} {}", value.is_array() || value.is_object() ? "an" : "a", value.type_name());
  }

  std::uint64_t HexText(const std::string& text, const std::string& path, unsigned bits) const {
    if (!(text.starts_with("0x") || text.starts_with("0X")) || text.size() == 2) {
      Fail(path, fmt::format("\"{}\" is not a \"0x...\" hex number", text));
    }
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), number, 16);
    if (error == std::errc::invalid_argument || end != text.data() + text.size()) {
      Fail(path, fmt::format("\"{}\" is not a \"0x...\" hex number", text));
    }
    if (error == std::errc::result_out_of_range) {
      Fail(path, fmt::format("{} does not fit in {} bits", text, bits));
    }
    return number;
  }

  void CheckBits(std::uint64_t number, const std::string& path, unsigned bits) const {
    if (bits < 64 && (number >> bits) != 0) {
      Fail(path, fmt::format("0x{:X} does not fit in {} bits", number, bits));
    }
  }

  std::string source_;
};

struct LocationFields {
  std::uint8_t bus, device, function;
};

LocationFields ReadLocation(const Reader& r, const Json& object, const std::string& path) {
  auto bus = r.Number(r.Required(object, path, "bus"), Child(path, "bus"), 8);
  auto device = r.Number(r.Required(object, path, "device"), Child(path, "device"), 8);
  auto function = r.Number(r.Required(object, path, "function"), Child(path, "function"), 8);
  if (device > 31) {
    r.Fail(Child(path, "device"), fmt::format("device 0x{:X} is out of range (0 to 0x1F)", device));
  }
  if (function > 7) {
    r.Fail(Child(path, "function"), fmt::format("function {} is out of range (0 to 7)", function));
  }
  return {static_cast<std::uint8_t>(bus), static_cast<std::uint8_t>(device), static_cast<std::uint8_t>(function)};
}

PciFunctionConfig ReadFunction(const Reader& r, const Json& object, const std::string& path) {
  r.ExpectObject(object, path);
  r.CheckKeys(object, path,
              {"name", "bus", "device", "function", "vendor_id", "device_id", "revision", "class", "header_type",
               "secondary_bus", "subordinate_bus", "power_on"});
  PciFunctionConfig f;
  auto at = ReadLocation(r, object, path);
  f.bus = at.bus;
  f.device = at.device;
  f.function = at.function;
  if (object.contains("name")) {
    f.name = r.String(object["name"], Child(path, "name"));
  }
  f.vendorId = static_cast<std::uint16_t>(r.Number(r.Required(object, path, "vendor_id"), Child(path, "vendor_id"), 16));
  if (f.vendorId == 0xFFFF) {
    r.Fail(Child(path, "vendor_id"), "0xFFFF is what an absent function reads; leave the function out instead");
  }
  f.deviceId = static_cast<std::uint16_t>(r.Number(r.Required(object, path, "device_id"), Child(path, "device_id"), 16));
  if (object.contains("revision")) {
    f.revision = static_cast<std::uint8_t>(r.Number(object["revision"], Child(path, "revision"), 8));
  }
  if (object.contains("class")) {
    auto classCode = r.Number(object["class"], Child(path, "class"), 24);
    f.classBase = static_cast<std::uint8_t>(classCode >> 16);
    f.classSub = static_cast<std::uint8_t>(classCode >> 8);
    f.classInterface = static_cast<std::uint8_t>(classCode);
  }
  if (object.contains("header_type")) {
    f.headerType = static_cast<std::uint8_t>(r.Number(object["header_type"], Child(path, "header_type"), 8));
    if ((f.headerType & 0x7F) > 1) {
      r.Fail(Child(path, "header_type"),
             fmt::format("header type 0x{:02X} is not modelled (0x00 device or 0x01 bridge, bit 7 multi-function)",
                         f.headerType));
    }
  }
  const bool bridge = (f.headerType & 0x7F) == 1;
  for (const char* key : {"secondary_bus", "subordinate_bus"}) {
    if (object.contains(key)) {
      if (!bridge) {
        r.Fail(Child(path, key), "only a bridge (header type 0x01) has bus numbers");
      }
      auto bus = static_cast<std::uint8_t>(r.Number(object[key], Child(path, key), 8));
      (std::strcmp(key, "secondary_bus") == 0 ? f.secondaryBus : f.subordinateBus) = bus;
    }
  }
  if (object.contains("power_on")) {
    const auto& bytes = object["power_on"];
    std::string bytesPath = Child(path, "power_on");
    r.ExpectObject(bytes, bytesPath);
    for (const auto& [key, value] : bytes.items()) {
      std::string bytePath = Child(bytesPath, key);
      auto offset = static_cast<std::uint16_t>(r.KeyNumber(key, bytePath, 8));
      if (const char* owner = OwnerOfOffset(offset, bridge)) {
        r.Fail(bytePath, fmt::format("offset 0x{:02X} is set by \"{}\"", offset, owner));
      }
      if (f.powerOnBytes.contains(offset)) {
        r.Fail(bytePath, fmt::format("offset 0x{:02X} is given twice", offset));
      }
      f.powerOnBytes[offset] = static_cast<std::uint8_t>(r.Number(value, bytePath, 8));
    }
  }
  return f;
}

void ReadPci(const Reader& r, const Json& list, const std::string& path, std::vector<PciFunctionConfig>& out) {
  r.ExpectArray(list, path);
  std::vector<PciFunctionConfig> functions;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto f = ReadFunction(r, list[i], Child(path, i));
    for (std::size_t j = 0; j < functions.size(); ++j) {
      if (functions[j].bus == f.bus && functions[j].device == f.device && functions[j].function == f.function) {
        r.Fail(Child(path, i), fmt::format("a second function at {} (the first is {})", Location(f), Child(path, j)));
      }
    }
    functions.push_back(std::move(f));
  }
  out = std::move(functions);
}

void RemovePci(const Reader& r, const Json& list, const std::string& path, std::vector<PciFunctionConfig>& pci) {
  r.ExpectArray(list, path);
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string itemPath = Child(path, i);
    r.ExpectObject(list[i], itemPath);
    r.CheckKeys(list[i], itemPath, {"bus", "device", "function"});
    auto at = ReadLocation(r, list[i], itemPath);
    auto found = std::find_if(pci.begin(), pci.end(), [&](const PciFunctionConfig& f) {
      return f.bus == at.bus && f.device == at.device && f.function == at.function;
    });
    if (found == pci.end()) {
      r.Fail(itemPath, fmt::format("no function at {} to remove", Location(at.bus, at.device, at.function)));
    }
    pci.erase(found);
  }
}

void AddPci(const Reader& r, const Json& list, const std::string& path, std::vector<PciFunctionConfig>& pci) {
  r.ExpectArray(list, path);
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto f = ReadFunction(r, list[i], Child(path, i));
    for (const auto& existing : pci) {
      if (existing.bus == f.bus && existing.device == f.device && existing.function == f.function) {
        r.Fail(Child(path, i),
               fmt::format("a function at {} exists already (remove it with \"pci_remove\" first)", Location(f)));
      }
    }
    pci.push_back(std::move(f));
  }
}

void ReadPcds(const Reader& r, const Json& list, const std::string& path, std::vector<PcdSeed>& out) {
  r.ExpectArray(list, path);
  std::vector<PcdSeed> seeds;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string itemPath = Child(path, i);
    const auto& item = list[i];
    r.ExpectObject(item, itemPath);
    r.CheckKeys(item, itemPath, {"token_space", "token", "value"});
    PcdSeed seed;
    if (item.contains("token_space")) {
      std::string spacePath = Child(itemPath, "token_space");
      std::string text = r.String(item["token_space"], spacePath);
      EFI_GUID guid{};
      if (!ParseGuid(text, guid)) {
        r.Fail(spacePath, fmt::format("\"{}\" is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)", text));
      }
      seed.tokenSpace = GuidText(guid);
    }
    seed.token = r.Number(r.Required(item, itemPath, "token"), Child(itemPath, "token"), 64);
    seed.value = r.Number(r.Required(item, itemPath, "value"), Child(itemPath, "value"), 64);
    for (std::size_t j = 0; j < seeds.size(); ++j) {
      if (seeds[j].tokenSpace == seed.tokenSpace && seeds[j].token == seed.token) {
        r.Fail(itemPath, fmt::format("token 0x{:X} is seeded twice (also {})", seed.token, paths[j]));
      }
    }
    seeds.push_back(std::move(seed));
    paths.push_back(itemPath);
  }
  out = std::move(seeds);
}

template <typename Key, typename Value>
void ReadNumberMap(const Reader& r, const Json& object, const std::string& path, unsigned keyBits,
                   unsigned valueBits, std::map<Key, Value>& out) {
  r.ExpectObject(object, path);
  std::map<Key, Value> values;
  for (const auto& [key, value] : object.items()) {
    std::string itemPath = Child(path, key);
    auto number = static_cast<Key>(r.KeyNumber(key, itemPath, keyBits));
    if (values.contains(number)) {
      r.Fail(itemPath, fmt::format("0x{:X} is given twice", number));
    }
    values[number] = static_cast<Value>(r.Number(value, itemPath, valueBits));
  }
  out = std::move(values);
}

// Parses strict JSON, refusing an object that names one key twice.
Json ParseStrict(const std::string& text, const Reader& r) {
  struct Frame {
    bool array = false;
    std::size_t index = 0;
    std::string key;
    std::set<std::string> keys;
  };
  std::vector<Frame> frames;
  auto pathOf = [&frames]() {
    std::string path;
    for (const auto& frame : frames) {
      path = frame.array ? Child(path, frame.index) : Child(path, frame.key);
    }
    return path;
  };
  auto valueDone = [&frames]() {
    if (!frames.empty() && frames.back().array) {
      ++frames.back().index;
    }
  };
  Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        frames.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        frames.emplace_back().array = true;
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        frames.back().key = key;
        if (!frames.back().keys.insert(key).second) {
          r.Fail(pathOf(), "key given twice");
        }
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        frames.pop_back();
        valueDone();
        break;
      case Json::parse_event_t::value:
        valueDone();
        break;
    }
    return true;
  };
  try {
    return Json::parse(text, callback);
  } catch (const Json::exception& error) {  // parse_error, and out_of_range for a number too large
    std::string what = error.what();
    if (auto bracket = what.find("] "); what.starts_with("[json.exception") && bracket != std::string::npos) {
      what = what.substr(bracket + 2);
    }
    r.Fail("", "not valid JSON: " + what);
  }
}

RomImageSpec ReadRomImage(const Reader& r, const Json& object, const std::string& path) {
  r.ExpectObject(object, path);
  r.CheckKeys(object, path,
              {"code_type", "vendor_id", "device_id", "revision", "class", "device_list", "code_size",
               "code_revision", "efi_subsystem", "efi_machine_type", "checksum_offset", "pcir_offset",
               "pcir_pointer", "device_list_offset", "omit_device_list_terminator", "bad_rom_signature",
               "bad_pcir_signature"});
  RomImageSpec image;
  if (object.contains("code_type")) {
    std::string type = r.String(object["code_type"], Child(path, "code_type"));
    if (type == "legacy") {
      image.codeType = RomCodeType::Legacy;
    } else if (type == "efi") {
      image.codeType = RomCodeType::Efi;
    } else {
      r.Fail(Child(path, "code_type"), fmt::format("\"{}\" is not a code type (\"legacy\" or \"efi\")", type));
    }
  }
  auto number = [&](const char* key, unsigned bits) { return r.Number(object[key], Child(path, key), bits); };
  auto flag = [&](const char* key, bool& out) {
    if (object.contains(key)) out = r.Bool(object[key], Child(path, key));
  };
  image.vendorId = static_cast<std::uint16_t>(r.Number(r.Required(object, path, "vendor_id"), Child(path, "vendor_id"), 16));
  image.deviceId = static_cast<std::uint16_t>(r.Number(r.Required(object, path, "device_id"), Child(path, "device_id"), 16));
  if (object.contains("revision")) image.revision = static_cast<std::uint8_t>(number("revision", 8));
  if (object.contains("class")) {
    auto classCode = number("class", 24);
    image.classBase = static_cast<std::uint8_t>(classCode >> 16);
    image.classSub = static_cast<std::uint8_t>(classCode >> 8);
    image.classInterface = static_cast<std::uint8_t>(classCode);
  }
  if (object.contains("device_list")) {
    const auto& list = object["device_list"];
    std::string listPath = Child(path, "device_list");
    r.ExpectArray(list, listPath);
    for (std::size_t i = 0; i < list.size(); ++i) {
      image.deviceList.push_back(static_cast<std::uint16_t>(r.Number(list[i], Child(listPath, i), 16)));
    }
  }
  if (object.contains("code_size")) image.codeSize = number("code_size", 32);
  if (object.contains("code_revision")) image.codeRevision = static_cast<std::uint16_t>(number("code_revision", 16));
  if (object.contains("efi_subsystem")) image.efiSubsystem = static_cast<std::uint16_t>(number("efi_subsystem", 16));
  if (object.contains("efi_machine_type")) {
    image.efiMachineType = static_cast<std::uint16_t>(number("efi_machine_type", 16));
  }
  if (object.contains("checksum_offset")) image.checksumOffset = number("checksum_offset", 32);
  if (object.contains("pcir_offset")) image.pcirOffset = static_cast<std::uint16_t>(number("pcir_offset", 16));
  if (object.contains("pcir_pointer")) image.pcirPointer = static_cast<std::uint16_t>(number("pcir_pointer", 16));
  if (object.contains("device_list_offset")) {
    image.deviceListOffset = static_cast<std::uint16_t>(number("device_list_offset", 16));
  }
  flag("omit_device_list_terminator", image.omitDeviceListTerminator);
  flag("bad_rom_signature", image.badRomSignature);
  flag("bad_pcir_signature", image.badPcirSignature);
  return image;
}

OptionRomFileConfig ReadRomFile(const Reader& r, const Json& object, const std::string& path,
                                const std::filesystem::path& baseDirectory) {
  r.ExpectObject(object, path);
  r.CheckKeys(object, path, {"guid", "images", "rom_path", "truncate_to"});
  OptionRomFileConfig file;
  std::string guidPath = Child(path, "guid");
  std::string guidText = r.String(r.Required(object, path, "guid"), guidPath);
  EFI_GUID guid{};
  if (!ParseGuid(guidText, guid)) {
    r.Fail(guidPath, fmt::format("\"{}\" is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)", guidText));
  }
  file.guid = GuidText(guid);
  if (object.contains("images") && object.contains("rom_path")) {
    r.Fail(Child(path, "rom_path"), "a file is built from \"images\" or read from \"rom_path\", not both");
  }
  if (object.contains("images")) {
    const auto& images = object["images"];
    std::string imagesPath = Child(path, "images");
    r.ExpectArray(images, imagesPath);
    for (std::size_t i = 0; i < images.size(); ++i) {
      file.images.push_back(ReadRomImage(r, images[i], Child(imagesPath, i)));
    }
    try {
      (void)BuildOptionRom(file.images);
    } catch (const std::invalid_argument& error) {
      r.Fail(imagesPath, fmt::format("the images cannot be built: {}", error.what()));
    }
  }
  if (object.contains("rom_path")) {
    std::string romPath = Child(path, "rom_path");
    std::filesystem::path rom = r.String(object["rom_path"], romPath);
    if (rom.is_relative()) {
      rom = baseDirectory / rom;
    }
    std::ifstream in(rom, std::ios::binary);
    if (!in) {
      r.Fail(romPath, fmt::format("cannot read the ROM image file '{}'", rom.string()));
    }
    file.romPath = rom.string();
  }
  if (object.contains("truncate_to")) {
    file.truncateTo = r.Number(object["truncate_to"], Child(path, "truncate_to"), 32);
  }
  return file;
}

void ReadFirmwareVolumes(const Reader& r, const Json& list, const std::string& path,
                         const std::filesystem::path& baseDirectory, std::vector<FirmwareVolumeConfig>& out) {
  r.ExpectArray(list, path);
  std::vector<FirmwareVolumeConfig> volumes;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string itemPath = Child(path, i);
    const auto& item = list[i];
    r.ExpectObject(item, itemPath);
    r.CheckKeys(item, itemPath, {"name", "install_after_entry", "ffs3", "files"});
    FirmwareVolumeConfig volume;
    volume.name = r.String(r.Required(item, itemPath, "name"), Child(itemPath, "name"));
    if (item.contains("install_after_entry")) {
      volume.installAfterEntry = r.Bool(item["install_after_entry"], Child(itemPath, "install_after_entry"));
    }
    if (item.contains("ffs3")) {
      volume.ffs3 = r.Bool(item["ffs3"], Child(itemPath, "ffs3"));
    }
    if (item.contains("files")) {
      const auto& files = item["files"];
      std::string filesPath = Child(itemPath, "files");
      r.ExpectArray(files, filesPath);
      for (std::size_t j = 0; j < files.size(); ++j) {
        volume.files.push_back(ReadRomFile(r, files[j], Child(filesPath, j), baseDirectory));
      }
    }
    volumes.push_back(std::move(volume));
  }
  out = std::move(volumes);
}

std::string Hex(std::uint64_t value, int digits) { return fmt::format("0x{:0{}X}", value, digits); }

Json RomImageToJson(const RomImageSpec& image) {
  Json entry = Json::object();
  entry["code_type"] = image.codeType == RomCodeType::Efi ? "efi" : "legacy";
  entry["vendor_id"] = Hex(image.vendorId, 4);
  entry["device_id"] = Hex(image.deviceId, 4);
  entry["revision"] = Hex(image.revision, 2);
  entry["class"] =
      Hex((std::uint32_t{image.classBase} << 16) | (std::uint32_t{image.classSub} << 8) | image.classInterface, 6);
  Json list = Json::array();
  for (auto id : image.deviceList) {
    list.push_back(Hex(id, 4));
  }
  entry["device_list"] = list;
  entry["code_size"] = Hex(image.codeSize, 1);
  entry["code_revision"] = Hex(image.codeRevision, 4);
  entry["efi_subsystem"] = Hex(image.efiSubsystem, 4);
  entry["efi_machine_type"] = Hex(image.efiMachineType, 4);
  if (image.checksumOffset) entry["checksum_offset"] = Hex(*image.checksumOffset, 1);
  if (image.pcirOffset) entry["pcir_offset"] = Hex(*image.pcirOffset, 1);
  if (image.pcirPointer) entry["pcir_pointer"] = Hex(*image.pcirPointer, 1);
  if (image.deviceListOffset) entry["device_list_offset"] = Hex(*image.deviceListOffset, 1);
  entry["omit_device_list_terminator"] = image.omitDeviceListTerminator;
  entry["bad_rom_signature"] = image.badRomSignature;
  entry["bad_pcir_signature"] = image.badPcirSignature;
  return entry;
}

Json FirmwareVolumesToJson(const std::vector<FirmwareVolumeConfig>& volumes) {
  Json list = Json::array();
  for (const auto& volume : volumes) {
    Json entry = Json::object();
    entry["name"] = volume.name;
    entry["install_after_entry"] = volume.installAfterEntry;
    entry["ffs3"] = volume.ffs3;
    Json files = Json::array();
    for (const auto& file : volume.files) {
      Json f = Json::object();
      f["guid"] = file.guid;
      if (file.romPath) {
        f["rom_path"] = *file.romPath;
      } else {
        Json images = Json::array();
        for (const auto& image : file.images) {
          images.push_back(RomImageToJson(image));
        }
        f["images"] = images;
      }
      if (file.truncateTo) {
        f["truncate_to"] = Hex(*file.truncateTo, 1);
      }
      files.push_back(f);
    }
    entry["files"] = files;
    list.push_back(entry);
  }
  return list;
}

Board Apply(Board board, const Json& file, const std::string& source, const std::filesystem::path& baseDirectory) {
  Reader r(source);
  r.ExpectObject(file, "");
  r.CheckKeys(file, "",
              {"comment", "name", "pci", "pci_remove", "pci_add", "mmio", "msrs", "amd_platform_setup", "pcds",
               "omit", "debugger_attached", "legacy_boot", "firmware_volumes"});
  if (file.contains("comment")) {
    (void)r.String(file["comment"], "/comment");
  }
  if (file.contains("name")) {
    board.name = r.String(file["name"], "/name");
    if (board.name.empty()) {
      r.Fail("/name", "the name is empty");
    }
  }
  // The list first, then removals, then additions, whatever order the file gives them in.
  if (file.contains("pci")) {
    ReadPci(r, file["pci"], "/pci", board.pci);
  }
  if (file.contains("pci_remove")) {
    RemovePci(r, file["pci_remove"], "/pci_remove", board.pci);
  }
  if (file.contains("pci_add")) {
    AddPci(r, file["pci_add"], "/pci_add", board.pci);
  }
  if (file.contains("mmio")) {
    ReadNumberMap(r, file["mmio"], "/mmio", 64, 32, board.mmio);
  }
  if (file.contains("msrs")) {
    ReadNumberMap(r, file["msrs"], "/msrs", 32, 64, board.msrs);
  }
  if (file.contains("amd_platform_setup")) {
    const auto& setup = file["amd_platform_setup"];
    if (setup.is_null()) {
      board.amdPlatformSetup.reset();
    } else {
      r.ExpectArray(setup, "/amd_platform_setup");
      std::vector<std::uint8_t> bytes;
      for (std::size_t i = 0; i < setup.size(); ++i) {
        bytes.push_back(static_cast<std::uint8_t>(r.Number(setup[i], Child("/amd_platform_setup", i), 8)));
      }
      board.amdPlatformSetup = std::move(bytes);
    }
  }
  if (file.contains("pcds")) {
    ReadPcds(r, file["pcds"], "/pcds", board.pcds);
  }
  if (file.contains("omit")) {
    const auto& omit = file["omit"];
    r.ExpectArray(omit, "/omit");
    const auto& known = BoardComponentNames();
    ComponentSet components;
    for (std::size_t i = 0; i < omit.size(); ++i) {
      std::string itemPath = Child("/omit", i);
      std::string name = r.String(omit[i], itemPath);
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        r.Fail(itemPath, fmt::format("unknown component \"{}\" (known: {})", name, fmt::join(known, ", ")));
      }
      components.insert(name);
    }
    board.omit = std::move(components);
  }
  if (file.contains("debugger_attached")) {
    board.debuggerAttached = r.Bool(file["debugger_attached"], "/debugger_attached");
  }
  if (file.contains("legacy_boot")) {
    board.legacyBoot = r.Bool(file["legacy_boot"], "/legacy_boot");
  }
  if (file.contains("firmware_volumes")) {
    ReadFirmwareVolumes(r, file["firmware_volumes"], "/firmware_volumes", baseDirectory, board.firmwareVolumes);
  }
  return board;
}

Board LoadText(const std::string& text, const std::string& source, const std::filesystem::path& baseDirectory) {
  Reader r(source);
  Json file = ParseStrict(text, r);
  Board base = DefaultBoard();
  // A file without a name is known by its own name.
  base.name = std::filesystem::path(source).stem().string();
  return Apply(std::move(base), file, source, baseDirectory);
}

}  // namespace

Board ApplyBoardJson(Board board, const Json& file, const std::string& source) {
  return Apply(std::move(board), file, source, std::filesystem::current_path());
}

Board LoadBoardText(const std::string& text, const std::string& source) {
  return LoadText(text, source, std::filesystem::current_path());
}

Board LoadBoardFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw BoardError(fmt::format("board file '{}': top level: cannot be read: {}", path, std::strerror(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    throw BoardError(fmt::format("board file '{}': top level: read error", path));
  }
  // ROM image files named in the board file are found next to it.
  return LoadText(text.str(), path, std::filesystem::absolute(path).parent_path());
}

Json BoardToJson(const Board& board) {
  Json file = Json::object();
  file["name"] = board.name;
  Json pci = Json::array();
  for (const auto& f : board.pci) {
    Json entry = Json::object();
    entry["name"] = f.name;
    entry["bus"] = Hex(f.bus, 2);
    entry["device"] = Hex(f.device, 2);
    entry["function"] = Hex(f.function, 1);
    entry["vendor_id"] = Hex(f.vendorId, 4);
    entry["device_id"] = Hex(f.deviceId, 4);
    entry["revision"] = Hex(f.revision, 2);
    entry["class"] = Hex((std::uint32_t{f.classBase} << 16) | (std::uint32_t{f.classSub} << 8) | f.classInterface, 6);
    entry["header_type"] = Hex(f.headerType, 2);
    const bool bridge = (f.headerType & 0x7F) == 1;
    if (bridge) {
      entry["secondary_bus"] = Hex(f.secondaryBus, 2);
      entry["subordinate_bus"] = Hex(f.subordinateBus, 2);
    }
    // Bytes that named fields own are left out: the configuration space ignores them anyway.
    Json bytes = Json::object();
    for (const auto& [offset, value] : f.powerOnBytes) {
      if (offset < 0x100 && OwnerOfOffset(offset, bridge) == nullptr) {
        bytes[Hex(offset, 2)] = Hex(value, 2);
      }
    }
    if (!bytes.empty()) {
      entry["power_on"] = bytes;
    }
    pci.push_back(entry);
  }
  file["pci"] = pci;
  Json mmio = Json::object();
  for (const auto& [address, value] : board.mmio) {
    mmio[Hex(address, 8)] = Hex(value, 8);
  }
  file["mmio"] = mmio;
  Json msrs = Json::object();
  for (const auto& [index, value] : board.msrs) {
    msrs[Hex(index, 8)] = Hex(value, 8);
  }
  file["msrs"] = msrs;
  if (board.amdPlatformSetup) {
    Json bytes = Json::array();
    for (auto byte : *board.amdPlatformSetup) {
      bytes.push_back(byte);
    }
    file["amd_platform_setup"] = bytes;
  } else {
    file["amd_platform_setup"] = nullptr;
  }
  Json pcds = Json::array();
  for (const auto& seed : board.pcds) {
    Json entry = Json::object();
    if (seed.tokenSpace) {
      entry["token_space"] = *seed.tokenSpace;
    }
    entry["token"] = Hex(seed.token, 1);
    entry["value"] = Hex(seed.value, 1);
    pcds.push_back(entry);
  }
  file["pcds"] = pcds;
  Json omit = Json::array();
  for (const auto& name : board.omit) {
    omit.push_back(name);
  }
  file["omit"] = omit;
  file["debugger_attached"] = board.debuggerAttached;
  file["legacy_boot"] = board.legacyBoot;
  file["firmware_volumes"] = FirmwareVolumesToJson(board.firmwareVolumes);
  return file;
}

}  // namespace sim
