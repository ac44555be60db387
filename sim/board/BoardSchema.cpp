/*
 * Maps the JSON of a board file to a Board and back through tables of rows, one table per kind of
 * JSON object; a row joins a key to its reader and, for keys that are written out, its writer.
 * ReadBoardFields starts at kBoardFields, whose readers call list helpers that apply the nested
 * tables to each item. Rows are read in table order, not file order, so a reader may use what
 * earlier rows stored, and moving a row can break a later check. The code relies on r.Fail not
 * returning: whatever follows it takes the checked condition as met.
 */
#include "sim/board/BoardSchema.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "sim/board/RomFile.h"
#include "sim/dispatch/DriverFile.h"
#include "sim/fv/FlashImage.h"
#include "sim/fv/BoardVolumes.h"
#include "sim/fv/VolumeBuilder.h"
#include "sim/rom/OptionRomBuilder.h"

namespace sim {
namespace {

using field::Bool;
using field::ClassCode;
using field::Number;
using field::String;
constexpr auto kRequired = Presence::Required;

// ----------------------------------------------------------------------------------------------
// Helpers shared by the tables.

struct PciLocation {
  // The member names match those of PciFunctionConfig, because LocationKey, LocationText and the
  // row templates below are used with both types.
  std::uint16_t segment = 0;
  std::uint8_t bus = 0;
  std::uint8_t device = 0;
  std::uint8_t function = 0;
};

// Packs a location into one number for the hash lookups that find functions sharing a place. Bus,
// device and function get eight bits each and the segment sits above them, so different locations
// never share a key: segment 1, bus 2, device 3, function 1 gives 0x1020301.
template <typename C>
std::uint64_t LocationKey(const C& at) {
  return (std::uint64_t{at.segment} << 24) | (std::uint64_t{at.bus} << 16) | (std::uint64_t{at.device} << 8) |
         at.function;
}

// The location as messages show it, with the segment only when it is not 0: bus 2, device 0x1F,
// function 3 is "02:1F.3" in segment 0 and "0001:02:1F.3" in segment 1.
template <typename C>
std::string LocationText(const C& at) {
  if (at.segment != 0) return fmt::format("{:04X}:{:02X}:{:02X}.{:X}", at.segment, at.bus, at.device, at.function);
  return fmt::format("{:02X}:{:02X}.{:X}", at.bus, at.device, at.function);
}

// The segment, written only when it is not 0, so that boards of one segment read as before.
template <typename C>
constexpr Field<C> SegmentRow() {
  // Leaving out segment 0 on writing loses nothing: a list item starts as a default-constructed
  // object, whose segment is 0 already. The other writers of a function that skip a value follow
  // the same rule, so a struct default must not change without its writer.
  return {"segment", Presence::Optional,
          [](const JsonReader& r, const Json& value, const FieldPath& at, C& into) {
            into.segment = static_cast<std::uint16_t>(r.Number(value, at, 16));
          },
          [](const C& from, std::string_view key, OrderedJson& out) {
            if (from.segment != 0) AppendKey(out, key, Hex(from.segment, 4));
          }};
}

// Declared ahead of their definitions because the mask helpers just below already use them.
template <typename Key, typename Value>
std::map<Key, Value> ReadNumberMap(const JsonReader& r, const Json& object, const FieldPath& at, unsigned keyBits,
                                   unsigned valueBits);
template <typename Key, typename Value>
OrderedJson WriteNumberMap(const std::map<Key, Value>& values, int keyDigits, int valueDigits);

// A map of byte masks by configuration offset, checked against the function's size.
std::map<std::uint16_t, std::uint8_t> ReadMaskMap(const JsonReader& r, const Json& value, const FieldPath& at,
                                                  const PciFunctionConfig& function) {
  // Keys are read as 16-bit numbers first and only then held against the function's own size, so
  // the "config_size" row has to be read before any row that calls this.
  auto masks = ReadNumberMap<std::uint16_t, std::uint8_t>(r, value, at, 16, 8);
  for (const auto& [offset, mask] : masks) {
    (void)mask;
    // Offset 0x100 is refused for a function of 256 bytes and accepted for one of 4096, where
    // 0xFFF is the last. The error points at the map as a whole; the message carries the offset.
    if (offset >= function.configSize) {
      r.Fail(at, fmt::format("offset 0x{:X} is beyond the function's {} bytes (\"config_size\")", offset,
                             function.configSize));
    }
  }
  return masks;
}

// An empty map writes no key at all, which reads back as the empty map a new function starts with.
void WriteMaskMap(const std::map<std::uint16_t, std::uint8_t>& masks, std::string_view key, OrderedJson& out) {
  if (!masks.empty()) AppendKey(out, key, WriteNumberMap(masks, 2, 2));
}

template <typename C>
constexpr Field<C> BusRow() {
  // Every 8-bit number is a possible bus, so the width is the whole check, unlike for the device
  // and function numbers below.
  return Number<&C::bus, 8, 2>("bus", kRequired);
}

template <typename C>
constexpr Field<C> DeviceRow() {
  return {"device", kRequired,
          [](const JsonReader& r, const Json& value, const FieldPath& at, C& into) {
            auto device = r.Number(value, at, 8);
            // A PCI device number has five bits. The value is read eight bits wide and checked
            // before it is stored, so 0x20 is refused with its own message instead of reaching
            // LocationKey.
            if (device > 0x1F) r.Fail(at, fmt::format("device 0x{:X} is out of range (0 to 0x1F)", device));
            into.device = static_cast<std::uint8_t>(device);
          },
          [](const C& from, std::string_view key, OrderedJson& out) { AppendKey(out, key, Hex(from.device, 2)); }};
}

template <typename C>
constexpr Field<C> FunctionRow() {
  return {"function", kRequired,
          [](const JsonReader& r, const Json& value, const FieldPath& at, C& into) {
            auto function = r.Number(value, at, 8);
            // Three bits in PCI, hence 0 to 7, checked the same way as the device number.
            if (function > 7) r.Fail(at, fmt::format("function {} is out of range (0 to 7)", function));
            into.function = static_cast<std::uint8_t>(function);
          },
          [](const C& from, std::string_view key, OrderedJson& out) { AppendKey(out, key, Hex(from.function, 1)); }};
}

// Reads an array of objects into a vector, each item filled by `fields` on top of a
// default-constructed T, so a key the file leaves out keeps T's default. Only rules within one
// item are checked here; duplicates and other rules between items are left to the caller.
template <typename T, typename Fields>
std::vector<T> ReadList(const JsonReader& r, const Json& list, const FieldPath& at, const Fields& fields) {
  r.ExpectArray(list, at);
  std::vector<T> items;
  items.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) ReadFields(r, list[i], at / i, fields, items.emplace_back());
  return items;
}

// The counterpart of ReadList: items go out in vector order, which matters where the position has
// a meaning, as with the volumes that drivers name by index.
template <typename T, typename Fields>
OrderedJson WriteList(const std::vector<T>& items, const Fields& fields) {
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(WriteFields(item, fields));
  return list;
}

// Bit 7 only marks a multi-function device, so it is masked off first: 0x81 is a bridge, 0x80 is
// not.
bool IsBridge(std::uint8_t headerType) { return (headerType & 0x7F) == 1; }

// Offsets of the power-on image that named fields own.
const char* OwnerOfOffset(std::uint16_t offset, bool bridge) {
  // The tests run upwards, so the second needs no lower bound: offsets 2 and 3 have already failed
  // the first. Null means that no named field owns the byte and "power_on" may set it.
  if (offset <= 0x01) return "vendor_id";
  if (offset <= 0x03) return "device_id";
  if (offset == 0x08) return "revision";
  if (offset >= 0x09 && offset <= 0x0B) return "class";
  if (offset == 0x0E) return "header_type";
  // Owned on a bridge only. In a type 0 header the same offsets lie inside a base address
  // register, which "power_on" may set. Offset 0x18, the primary bus number, has no field of its
  // own and stays open to "power_on" on bridges too.
  if (bridge && offset == 0x19) return "secondary_bus";
  if (bridge && offset == 0x1A) return "subordinate_bus";
  return nullptr;
}

// An object of numbers by number ("0x..." or decimal keys). Two keys may spell one number.
template <typename Key, typename Value>
std::map<Key, Value> ReadNumberMap(const JsonReader& r, const Json& object, const FieldPath& at, unsigned keyBits,
                                   unsigned valueBits) {
  // Serves the MMIO, MSR and mask maps. Each caller passes bit counts equal to the widths of Key
  // and Value, which the casts below depend on; a wider count would let a number through that the
  // cast then cuts short.
  r.ExpectObject(object, at);
  std::map<Key, Value> values;
  for (const auto& [key, value] : object.items()) {
    const FieldPath itemAt = at / key;
    auto number = static_cast<Key>(r.KeyNumber(key, itemAt, keyBits));
    // Object keys come in string order, which for keys of one spelling and width is number order.
    const std::size_t before = values.size();
    // The end is only a hint: a key that belongs elsewhere is still placed correctly, at the cost
    // of a normal search. This form of try_emplace returns an iterator and no flag, so the size
    // tells whether the number was new. With "0x10" and "16" in one object the second finds the
    // slot taken and is refused.
    auto slot = values.try_emplace(values.end(), number);
    if (values.size() == before) r.Fail(itemAt, fmt::format("0x{:X} is given twice", number));
    // Read after the duplicate check, so a repeated key is reported as such even when its value is
    // bad as well.
    slot->second = static_cast<Value>(r.Number(value, itemAt, valueBits));
  }
  return values;
}

// Writes the entries in ascending number order, the order of the map, whatever order the keys had
// in the file they came from.
template <typename Key, typename Value>
OrderedJson WriteNumberMap(const std::map<Key, Value>& values, int keyDigits, int valueDigits) {
  OrderedJson object = OrderedJson::object();
  for (const auto& [key, value] : values) AppendKey(object, Hex(key, keyDigits), Hex(value, valueDigits));
  return object;
}

// ----------------------------------------------------------------------------------------------
// PCI functions and locations.

constexpr Field<PciLocation> kPciLocationFields[] = {SegmentRow<PciLocation>(), BusRow<PciLocation>(),
                                                     DeviceRow<PciLocation>(), FunctionRow<PciLocation>()};

// Shared by "pci" and "pci_add". The order of the rows carries meaning: "header_type" decides
// whether bus numbers are allowed and which offsets "power_on" may touch, "config_size" bounds the
// three byte maps, and "write_one_to_clear" is compared with "read_only". Each of these must stay
// above the rows that use it.
constexpr Field<PciFunctionConfig> kPciFunctionFields[] = {
    String<&PciFunctionConfig::name>("name"),
    SegmentRow<PciFunctionConfig>(),
    BusRow<PciFunctionConfig>(),
    DeviceRow<PciFunctionConfig>(),
    FunctionRow<PciFunctionConfig>(),
    {"vendor_id", kRequired,
     [](const JsonReader& r, const Json& value, const FieldPath& at, PciFunctionConfig& into) {
       into.vendorId = static_cast<std::uint16_t>(r.Number(value, at, 16));
       if (into.vendorId == 0xFFFF) {
         r.Fail(at, "0xFFFF is what an absent function reads; leave the function out instead");
       }
     },
     [](const PciFunctionConfig& from, std::string_view key, OrderedJson& out) {
       AppendKey(out, key, Hex(from.vendorId, 4));
     }},
    Number<&PciFunctionConfig::deviceId, 16, 4>("device_id", kRequired),
    Number<&PciFunctionConfig::revision, 8, 2>("revision"),
    ClassCode<PciFunctionConfig>("class"),
    {"header_type", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, PciFunctionConfig& into) {
       into.headerType = static_cast<std::uint8_t>(r.Number(value, at, 8));
       // Accepts 0x00, 0x01, 0x80 and 0x81. Type 2, the CardBus bridge, fails here, so the rest of
       // the table has to tell apart only devices and bridges.
       if ((into.headerType & 0x7F) > 1) {
         r.Fail(at, fmt::format("header type 0x{:02X} is not modelled (0x00 device or 0x01 bridge, bit 7 "
                                "multi-function)",
                                into.headerType));
       }
     },
     [](const PciFunctionConfig& from, std::string_view key, OrderedJson& out) {
       AppendKey(out, key, Hex(from.headerType, 2));
     }},
    // The bus numbers follow header_type, which says whether the function is a bridge.
    {"secondary_bus", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, PciFunctionConfig& into) {
       // A function without "header_type" has type 0, so giving it a bus number is refused as
       // well. The writer skips the key under the same condition, which keeps written boards
       // loadable.
       if (!IsBridge(into.headerType)) r.Fail(at, "only a bridge (header type 0x01) has bus numbers");
       into.secondaryBus = static_cast<std::uint8_t>(r.Number(value, at, 8));
     },
     [](const PciFunctionConfig& from, std::string_view key, OrderedJson& out) {
       if (IsBridge(from.headerType)) AppendKey(out, key, Hex(from.secondaryBus, 2));
     }},
    {"subordinate_bus", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, PciFunctionConfig& into) {
       if (!IsBridge(into.headerType)) r.Fail(at, "only a bridge (header type 0x01) has bus numbers");
       into.subordinateBus = static_cast<std::uint8_t>(r.Number(value, at, 8));
     },
     [](const PciFunctionConfig& from, std::string_view key, OrderedJson& out) {
       if (IsBridge(from.headerType)) AppendKey(out, key, Hex(from.subordinateBus, 2));
     }},
    // Before the byte maps, whose offsets it bounds.
    {"config_size", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, PciFunctionConfig& into) {
       auto size = r.Number(value, at, 16);
       // The size is read as 16 bits, room enough for 4096, and compared before the later rows use
       // it as the bound for their offsets.
       if (size != 256 && size != 4096) {
         r.Fail(at, fmt::format("{} is not a configuration size (256, or 4096 with extended space)", size));
       }
       into.configSize = static_cast<std::uint16_t>(size);
     },
     [](const PciFunctionConfig& from, std::string_view key, OrderedJson& out) {
       if (from.configSize != 256) AppendKey(out, key, Hex(from.configSize, 4));
     }},
    {"power_on", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, PciFunctionConfig& into) {
       r.ExpectObject(value, at);
       // Decided by the "header_type" row above; it settles whether offsets 0x19 and 0x1A belong
       // to the bus number fields.
       const bool bridge = IsBridge(into.headerType);
       std::map<std::uint16_t, std::uint8_t> bytes;
       for (const auto& [key, byte] : value.items()) {
         const FieldPath byteAt = at / key;
         auto offset = static_cast<std::uint16_t>(r.KeyNumber(key, byteAt, 16));
         if (offset >= into.configSize) {
           r.Fail(byteAt, fmt::format("offset 0x{:X} is beyond the function's {} bytes (\"config_size\")", offset,
                                      into.configSize));
         }
         // Otherwise one byte would have two sources, and the file would not show which of them
         // wins. On a bridge, 0x19 is refused in favour of "secondary_bus"; on a device it is
         // stored like any other byte.
         if (const char* owner = OwnerOfOffset(offset, bridge)) {
           r.Fail(byteAt, fmt::format("offset 0x{:02X} is set by \"{}\"", offset, owner));
         }
         // JSON keys that differ as text can name one offset, such as "0x3C" and "60", so
         // duplicates are looked for by number.
         auto [slot, added] = bytes.try_emplace(offset);
         if (!added) r.Fail(byteAt, fmt::format("offset 0x{:02X} is given twice", offset));
         slot->second = static_cast<std::uint8_t>(r.Number(byte, byteAt, 8));
       }
       // Replaces the map as a whole, and only after each entry has passed.
       into.powerOnBytes = std::move(bytes);
     },
     // Bytes that named fields own are left out: the configuration space ignores them anyway.
     [](const PciFunctionConfig& from, std::string_view key, OrderedJson& out) {
       OrderedJson bytes = OrderedJson::object();
       for (const auto& [offset, value] : from.powerOnBytes) {
         // The same two conditions the reader enforces. A Board filled in by code can hold such
         // bytes, and writing them would give a file that the reader refuses.
         if (offset < from.configSize && OwnerOfOffset(offset, IsBridge(from.headerType)) == nullptr) {
           AppendKey(bytes, Hex(offset, 2), Hex(value, 2));
         }
       }
       if (!bytes.empty()) AppendKey(out, key, std::move(bytes));
     }},
    {"read_only", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, PciFunctionConfig& into) {
       // The function is passed along for its configSize; its map is assigned only after the new
       // one has been read and checked.
       into.readOnlyMasks = ReadMaskMap(r, value, at, into);
     },
     [](const PciFunctionConfig& from, std::string_view key, OrderedJson& out) {
       WriteMaskMap(from.readOnlyMasks, key, out);
     }},
    {"write_one_to_clear", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, PciFunctionConfig& into) {
       into.writeOneToClearMasks = ReadMaskMap(r, value, at, into);
       // A bit cannot both ignore writes and be cleared by one, so the two masks must not overlap
       // at an offset. Read-only 0xF0 with write-one-to-clear 0x18 share bit 0x10 and are refused;
       // 0xF0 with 0x0F share none and pass. This works only because "read_only" was read first.
       for (const auto& [offset, mask] : into.writeOneToClearMasks) {
         auto readOnly = into.readOnlyMasks.find(offset);
         if (readOnly != into.readOnlyMasks.end() && (readOnly->second & mask) != 0) {
           // The path is rebuilt from the number, so its last part can be spelled differently from
           // the key in the file.
           r.Fail(at / Hex(offset, 2), fmt::format("bits 0x{:02X} of offset 0x{:X} are also read-only",
                                                   readOnly->second & mask, offset));
         }
       }
     },
     [](const PciFunctionConfig& from, std::string_view key, OrderedJson& out) {
       WriteMaskMap(from.writeOneToClearMasks, key, out);
     }},
};

// Reads a complete list and refuses two functions at one location. The map remembers the index of
// the first at each, so the message can point back: with entries 0 and 2 at the same place, the
// error is at /pci/2 and names /pci/0.
std::vector<PciFunctionConfig> ReadPciList(const JsonReader& r, const Json& list, const FieldPath& at) {
  auto functions = ReadList<PciFunctionConfig>(r, list, at, kPciFunctionFields);
  std::unordered_map<std::uint64_t, std::size_t> first;
  for (std::size_t i = 0; i < functions.size(); ++i) {
    auto [slot, added] = first.try_emplace(LocationKey(functions[i]), i);
    if (!added) {
      r.Fail(at / i, fmt::format("a second function at {} (the first is {})", LocationText(functions[i]),
                                 (at / slot->second).to_string()));
    }
  }
  return functions;
}

// Drops the functions at the listed locations and keeps the order of the rest. Removals are only
// marked at first and carried out together at the end, so the indexes in the lookup table stay
// valid throughout.
void RemovePci(const JsonReader& r, const Json& list, const FieldPath& at, std::vector<PciFunctionConfig>& pci) {
  auto removals = ReadList<PciLocation>(r, list, at, kPciLocationFields);
  std::unordered_map<std::uint64_t, std::size_t> index;
  // For a location that occurs more than once in `pci`, emplace keeps the index of the first.
  for (std::size_t i = 0; i < pci.size(); ++i) index.emplace(LocationKey(pci[i]), i);
  std::vector<bool> removed(pci.size(), false);
  for (std::size_t i = 0; i < removals.size(); ++i) {
    auto found = index.find(LocationKey(removals[i]));
    // The second half catches a location listed twice: the first mention has removed the function,
    // so the next finds none there.
    if (found == index.end() || removed[found->second]) {
      r.Fail(at / i, fmt::format("no function at {} to remove", LocationText(removals[i])));
    }
    removed[found->second] = true;
  }
  std::vector<PciFunctionConfig> kept;
  kept.reserve(pci.size());
  for (std::size_t i = 0; i < pci.size(); ++i) {
    // Moving out of `pci` is fine here, since the whole vector is replaced right after the loop.
    if (!removed[i]) kept.push_back(std::move(pci[i]));
  }
  pci = std::move(kept);
}

// Appends new functions after the existing ones, in file order. It runs on the list that "pci" and
// "pci_remove" have left, so a function is replaced by removing it and adding another at the same
// location in one file.
void AddPci(const JsonReader& r, const Json& list, const FieldPath& at, std::vector<PciFunctionConfig>& pci) {
  auto additions = ReadList<PciFunctionConfig>(r, list, at, kPciFunctionFields);
  std::unordered_set<std::uint64_t> taken;
  for (const auto& f : pci) taken.insert(LocationKey(f));
  for (std::size_t i = 0; i < additions.size(); ++i) {
    // The set takes in each addition as it goes, so two entries of "pci_add" at one location
    // collide just as an addition does with an existing function, and get the same message.
    if (!taken.insert(LocationKey(additions[i])).second) {
      r.Fail(at / i, fmt::format("a function at {} exists already (remove it with \"pci_remove\" first)",
                                 LocationText(additions[i])));
    }
    pci.push_back(std::move(additions[i]));
  }
}

// ----------------------------------------------------------------------------------------------
// Firmware volumes, their option ROM files and the images of those.

constexpr Field<RomImageSpec> kRomImageFields[] = {
    {"code_type", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, RomImageSpec& into) {
       std::string type = r.String(value, at);
       // The match is exact, case included: "EFI" is refused.
       if (type == "legacy") {
         into.codeType = RomCodeType::Legacy;
       } else if (type == "efi") {
         into.codeType = RomCodeType::Efi;
       } else {
         r.Fail(at, fmt::format("\"{}\" is not a code type (\"legacy\" or \"efi\")", type));
       }
     },
     [](const RomImageSpec& from, std::string_view key, OrderedJson& out) {
       AppendKey(out, key, from.codeType == RomCodeType::Efi ? "efi" : "legacy");
     }},
    Number<&RomImageSpec::vendorId, 16, 4>("vendor_id", kRequired),
    Number<&RomImageSpec::deviceId, 16, 4>("device_id", kRequired),
    Number<&RomImageSpec::revision, 8, 2>("revision"),
    ClassCode<RomImageSpec>("class"),
    {"device_list", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, RomImageSpec& into) {
       r.ExpectArray(value, at);
       // The array replaces the list in the spec instead of adding to it.
       into.deviceList.clear();
       for (std::size_t i = 0; i < value.size(); ++i) {
         into.deviceList.push_back(static_cast<std::uint16_t>(r.Number(value[i], at / i, 16)));
       }
     },
     [](const RomImageSpec& from, std::string_view key, OrderedJson& out) {
       OrderedJson list = OrderedJson::array();
       for (auto id : from.deviceList) list.push_back(Hex(id, 4));
       AppendKey(out, key, std::move(list));
     }},
    Number<&RomImageSpec::codeSize, 32, 1>("code_size"),
    Number<&RomImageSpec::codeRevision, 16, 4>("code_revision"),
    Number<&RomImageSpec::efiSubsystem, 16, 4>("efi_subsystem"),
    Number<&RomImageSpec::efiMachineType, 16, 4>("efi_machine_type"),
    Number<&RomImageSpec::checksumOffset, 32, 1>("checksum_offset"),
    Number<&RomImageSpec::pcirOffset, 16, 1>("pcir_offset"),
    Number<&RomImageSpec::pcirPointer, 16, 1>("pcir_pointer"),
    Number<&RomImageSpec::deviceListOffset, 16, 1>("device_list_offset"),
    Bool<&RomImageSpec::omitDeviceListTerminator>("omit_device_list_terminator"),
    Bool<&RomImageSpec::badRomSignature>("bad_rom_signature"),
    Bool<&RomImageSpec::badPcirSignature>("bad_pcir_signature"),
};

// Two kinds of file share this table: one built from "images" and one read from "rom_path". The
// writers put out only the key of the kind at hand, because ReadRomFiles refuses an item that has
// both.
constexpr Field<OptionRomFileConfig> kOptionRomFileFields[] = {
    {"guid", kRequired,
     [](const JsonReader& r, const Json& value, const FieldPath& at, OptionRomFileConfig& into) {
       into.guid = r.Guid(value, at);
     },
     [](const OptionRomFileConfig& from, std::string_view key, OrderedJson& out) { AppendKey(out, key, from.guid); }},
    {"images", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, OptionRomFileConfig& into) {
       into.images = ReadList<RomImageSpec>(r, value, at, kRomImageFields);
       // A trial build whose result is dropped. It makes images that cannot be laid out fail here,
       // with a path into the board file, and not later when the platform is built. Only
       // std::invalid_argument becomes a board error; other exceptions pass through.
       try {
         (void)BuildOptionRom(into.images);
       } catch (const std::invalid_argument& error) {
         r.Fail(at, fmt::format("the images cannot be built: {}", error.what()));
       }
     },
     [](const OptionRomFileConfig& from, std::string_view key, OrderedJson& out) {
       if (!from.romPath) AppendKey(out, key, WriteList(from.images, kRomImageFields));
     }},
    // Read when the board is loaded, so that a file that cannot serve is refused with the board.
    {"rom_path", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, OptionRomFileConfig& into) {
       // A relative path is resolved against the reader's base directory, which LoadBoardFile sets
       // to the directory of the board file.
       auto rom = ResolveRomPath(r.String(value, at), r.BaseDirectory());
       // The bytes are read only as a check and dropped at once; the config keeps the path alone.
       if (InputFile file = ReadRomImageFile(rom); !file.Ok()) r.Fail(at, file.error);
       // The resolved path is stored, not the text from the file, and it is also what the writer
       // puts out.
       into.romPath = rom.string();
     },
     [](const OptionRomFileConfig& from, std::string_view key, OrderedJson& out) {
       if (from.romPath) AppendKey(out, key, *from.romPath);
     }},
    Number<&OptionRomFileConfig::truncateTo, 32, 1>("truncate_to"),
};

// Does the work of ReadList with one more check, which needs the raw object: by the time a row's
// reader runs, it sees its own value and not which other keys the item has.
std::vector<OptionRomFileConfig> ReadRomFiles(const JsonReader& r, const Json& list, const FieldPath& at) {
  r.ExpectArray(list, at);
  std::vector<OptionRomFileConfig> files;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& item = list[i];
    r.ExpectObject(item, at / i);
    // Presence counts, not content: an empty "images" beside "rom_path" is refused too.
    if (item.contains("images") && item.contains("rom_path")) {
      r.Fail(at / i / "rom_path", "a file is built from \"images\" or read from \"rom_path\", not both");
    }
    ReadFields(r, item, at / i, kOptionRomFileFields, files.emplace_back());
  }
  return files;
}

// A flash image must hold at least one FFS volume; what else it holds is reported when the
// platform installs it.
void CheckFirmwareImage(const JsonReader& r, const FieldPath& at, const std::filesystem::path& path) {
  InputFile file = ReadFirmwareImageFile(path);
  if (!file.Ok()) r.Fail(at, file.error);
  fv::FlashScan scan = fv::ScanFlashImage(file.bytes);
  // One usable volume is enough, even when other headers in the image were turned down.
  if (!scan.volumes.empty()) return;
  // Says why nothing was found: either no header turned up at all, or the first one turned down is
  // quoted with its offset and reason, which helps to tell a wrong file from a damaged image.
  std::string found = scan.others.empty()
                          ? std::string("no \"_FVH\" volume header at any 8-byte aligned offset")
                          : fmt::format("the header at {:#x}: {}", scan.others[0].offset, scan.others[0].reason);
  r.Fail(at, fmt::format("firmware image file '{}' holds no FFS2 or FFS3 volume ({})", path.string(), found));
}

// "ffs3" has to stay above "files", whose size check depends on it. For a volume read from an
// image the writers leave both out, since ReadVolumes refuses them next to "image".
constexpr Field<FirmwareVolumeConfig> kFirmwareVolumeFields[] = {
    String<&FirmwareVolumeConfig::name>("name", kRequired),
    Bool<&FirmwareVolumeConfig::installAfterEntry>("install_after_entry"),
    {"ffs3", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, FirmwareVolumeConfig& into) {
       into.ffs3 = r.Bool(value, at);
     },
     [](const FirmwareVolumeConfig& from, std::string_view key, OrderedJson& out) {
       if (!from.imagePath) AppendKey(out, key, from.ffs3);
     }},
    {"files", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, FirmwareVolumeConfig& into) {
       into.files = ReadRomFiles(r, value, at);
       // The flag in the loop condition skips the check for FFS3 volumes altogether. An FFS2 file
       // header stores the size in 24 bits, so a larger file could not be described there; a file
       // of exactly the maximum still passes.
       for (std::size_t i = 0; i < into.files.size() && !into.ffs3; ++i) {
         if (std::uint64_t size = BoardFileSize(into.files[i]); size > fv::kFfs2MaxFileSize) {
           r.Fail(at / i, fmt::format("its firmware file is 0x{:X} bytes, more than an FFS2 volume holds (0x{:X}); "
                                      "set \"ffs3\": true on the volume",
                                      size, fv::kFfs2MaxFileSize));
         }
       }
     },
     [](const FirmwareVolumeConfig& from, std::string_view key, OrderedJson& out) {
       if (!from.imagePath) AppendKey(out, key, WriteList(from.files, kOptionRomFileFields));
     }},
    // Read when the board is loaded, so that a file that cannot serve is refused with the board.
    {"image", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, FirmwareVolumeConfig& into) {
       // Resolved by the same rule as "rom_path", so both kinds of file can lie next to the board
       // file.
       auto path = ResolveRomPath(r.String(value, at), r.BaseDirectory());
       CheckFirmwareImage(r, at, path);
       into.imagePath = path.string();
     },
     [](const FirmwareVolumeConfig& from, std::string_view key, OrderedJson& out) {
       if (from.imagePath) AppendKey(out, key, *from.imagePath);
     }},
};

// Written out by hand for the same reason as ReadRomFiles: whether "image" stands next to the keys
// of a built volume can be seen only on the raw object.
std::vector<FirmwareVolumeConfig> ReadVolumes(const JsonReader& r, const Json& list, const FieldPath& at) {
  r.ExpectArray(list, at);
  std::vector<FirmwareVolumeConfig> volumes;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& item = list[i];
    r.ExpectObject(item, at / i);
    if (item.contains("image")) {
      // Even "ffs3": false is refused here, because the file system type comes from the image. The
      // error points at the offending key, not at the volume.
      for (const char* built : {"files", "ffs3"}) {
        if (item.contains(built)) {
          r.Fail(at / i / built, "a volume is built from \"files\" or read from \"image\", not both");
        }
      }
    }
    ReadFields(r, item, at / i, kFirmwareVolumeFields, volumes.emplace_back());
  }
  return volumes;
}

// ----------------------------------------------------------------------------------------------
// Driver files placed in the volumes for the dispatcher.

constexpr Field<DriverFileConfig> kDriverFileFields[] = {
    // Read and checked when the board is loaded, so that a file that cannot be dispatched is
    // refused with the board.
    {"ffs", kRequired,
     [](const JsonReader& r, const Json& value, const FieldPath& at, DriverFileConfig& into) {
       auto path = ResolveRomPath(r.String(value, at), r.BaseDirectory());
       InputFile file = ReadInputFile(path, "driver file", dispatch::kDriverFileMaxBytes);
       if (!file.Ok()) r.Fail(at, file.error);
       // Parsed only to prove that the bytes are a firmware file; the parsed form is not kept.
       dispatch::FfsRead read = dispatch::ReadFfsFile(file.bytes, path.string());
       if (!read.Ok()) r.Fail(at, "not a firmware file: " + read.error);
       into.ffs = path.string();
       // Unlike ROM and flash images, the content itself stays in the config, so what was checked
       // here is what the board carries even if the file on disk changes afterwards.
       into.bytes = std::move(file.bytes);
     },
     [](const DriverFileConfig& from, std::string_view key, OrderedJson& out) { AppendKey(out, key, from.ffs); }},
    Number<&DriverFileConfig::volume, 32, 1>("volume", kRequired),
};

// Checks the drivers against the rest of the board, which must already hold its final volumes and
// dispatch flag. A file that does not give "firmware_volumes" has its indexes checked against the
// volumes the board started with.
std::vector<DriverFileConfig> ReadDrivers(const JsonReader& r, const Json& list, const FieldPath& at,
                                          const Board& board) {
  auto drivers = ReadList<DriverFileConfig>(r, list, at, kDriverFileFields);
  // An empty list passes whatever the flag says, since it asks for nothing to be dispatched.
  if (!drivers.empty() && !board.dispatch) {
    r.Fail(at, "driver files are dispatched only on a board with \"dispatch\": true");
  }
  for (std::size_t i = 0; i < drivers.size(); ++i) {
    const std::size_t volume = drivers[i].volume;
    // Must come first, as the two checks below index the vector with this number. On a board with
    // two volumes, 0 and 1 are accepted and 2 is refused.
    if (volume >= board.firmwareVolumes.size()) {
      r.Fail(at / i / "volume", fmt::format("volume {} does not exist (the board has {} firmware volumes)", volume,
                                            board.firmwareVolumes.size()));
    }
    if (board.firmwareVolumes[volume].imagePath) {
      r.Fail(at / i / "volume", fmt::format("volume {} (\"{}\") is read from a firmware image file, which the "
                                            "board does not rewrite",
                                            volume, board.firmwareVolumes[volume].name));
    }
    if (board.firmwareVolumes[volume].installAfterEntry) {
      r.Fail(at / i / "volume", fmt::format("volume {} (\"{}\") is installed after the driver entry, when the "
                                            "dispatch has ended",
                                            volume, board.firmwareVolumes[volume].name));
    }
  }
  return drivers;
}

// ----------------------------------------------------------------------------------------------
// Platform settings.

constexpr Field<PcdSeed> kPcdFields[] = {
    {"token_space", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, PcdSeed& into) {
       into.tokenSpace = r.Guid(value, at);
     },
     [](const PcdSeed& from, std::string_view key, OrderedJson& out) {
       // An absent token space is left absent on writing, so it keeps its meaning of the
       // protocol's own space when read back.
       if (from.tokenSpace) AppendKey(out, key, *from.tokenSpace);
     }},
    Number<&PcdSeed::token, 64, 1>("token", kRequired),
    Number<&PcdSeed::value, 64, 1>("value", kRequired),
};

// Refuses two seeds for one token of one space, where the value would otherwise depend on which
// was applied last.
std::vector<PcdSeed> ReadPcds(const JsonReader& r, const Json& list, const FieldPath& at) {
  auto seeds = ReadList<PcdSeed>(r, list, at, kPcdFields);
  std::map<std::tuple<bool, std::string_view, std::uint64_t>, std::size_t> first;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const auto& seed = seeds[i];
    // The flag keeps seeds without a space apart from those that name one, so token 5 may appear
    // once without a space and once in each named space. Spaces are compared as the text r.Guid
    // returned. The string views point into `seeds`, which must not change while this map is in
    // use.
    auto [slot, added] = first.try_emplace(
        std::tuple{seed.tokenSpace.has_value(),
                   seed.tokenSpace ? std::string_view(*seed.tokenSpace) : std::string_view(), seed.token},
        i);
    if (!added) {
      r.Fail(at / i,
             fmt::format("token 0x{:X} is seeded twice (also {})", seed.token, (at / slot->second).to_string()));
    }
  }
  return seeds;
}

// ----------------------------------------------------------------------------------------------
// The top level.

ComponentSet ReadOmit(const JsonReader& r, const Json& list, const FieldPath& at) {
  // Starts from an empty set, so the list in the file replaces the omissions of the starting board
  // and does not add to them.
  r.ExpectArray(list, at);
  ComponentSet components;
  std::array<std::size_t, kBoardComponentCount> named{};
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string name = r.String(list[i], at / i);
    auto component = FindBoardComponent(name);
    if (!component) {
      r.Fail(at / i, fmt::format("unknown component \"{}\" (known: {})", name, BoardComponentList()));
    }
    // `named` holds the index of each component's first mention and is read only for components
    // already in the set, so its initial zeros are never taken for entry 0. For ["variables",
    // "pci_io", "variables"] the error is at /omit/2 and refers to /omit/0.
    if (!components.insert(*component)) {
      r.Fail(at / i, fmt::format("component \"{}\" is named twice (also {})", name,
                                 (at / named[static_cast<std::size_t>(*component)]).to_string()));
    }
    named[static_cast<std::size_t>(*component)] = i;
  }
  return components;
}

// In this order: "pci" replaces the list, then "pci_remove" and "pci_add" edit it, whatever the
// order of the keys in the file.
constexpr Field<Board> kBoardFields[] = {
    {"name", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, Board& into) {
       into.name = r.String(value, at);
       // Only a name that is given but empty fails; without the key the board keeps the name it
       // had, which BoardOf takes from the file name.
       if (into.name.empty()) r.Fail(at, "the name is empty");
     },
     [](const Board& from, std::string_view key, OrderedJson& out) { AppendKey(out, key, from.name); }},
    {"comment", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, Board&) { (void)r.String(value, at); },
     nullptr},
    {"pci", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, Board& into) {
       into.pci = ReadPciList(r, value, at);
     },
     [](const Board& from, std::string_view key, OrderedJson& out) {
       AppendKey(out, key, WriteList(from.pci, kPciFunctionFields));
     }},
    {"pci_remove", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, Board& into) {
       // Edits the list the "pci" row has left, or the starting board's when the file has no
       // "pci". Neither this key nor "pci_add" is written out, because "pci" already writes the
       // resulting list.
       RemovePci(r, value, at, into.pci);
     },
     nullptr},
    {"pci_add", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, Board& into) { AddPci(r, value, at, into.pci); },
     nullptr},
    {"mmio", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, Board& into) {
       // The map in the file takes the place of the whole register map; registers of the starting
       // board that it does not repeat are gone. "msrs" works the same way.
       into.mmio = ReadNumberMap<std::uint64_t, std::uint32_t>(r, value, at, 64, 32);
     },
     [](const Board& from, std::string_view key, OrderedJson& out) {
       // Written even when empty: without the key, loading the file would bring back the default
       // board's registers. The other lists of the board that are always written follow the same
       // reasoning.
       AppendKey(out, key, WriteNumberMap(from.mmio, 8, 8));
     }},
    {"msrs", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, Board& into) {
       // The widths are the reverse of the MMIO ones, as an MSR has a 32-bit number and a 64-bit
       // value.
       into.msrs = ReadNumberMap<std::uint32_t, std::uint64_t>(r, value, at, 32, 64);
     },
     [](const Board& from, std::string_view key, OrderedJson& out) {
       AppendKey(out, key, WriteNumberMap(from.msrs, 8, 8));
     }},
    {"amd_platform_setup", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, Board& into) {
       // Three cases differ here: null removes the variable, an empty array leaves it existing
       // with no bytes, and a missing key keeps what the board had.
       if (value.is_null()) {
         into.amdPlatformSetup.reset();
         return;
       }
       r.ExpectArray(value, at);
       std::vector<std::uint8_t> bytes;
       bytes.reserve(value.size());
       for (std::size_t i = 0; i < value.size(); ++i) {
         bytes.push_back(static_cast<std::uint8_t>(r.Number(value[i], at / i, 8)));
       }
       into.amdPlatformSetup = std::move(bytes);
     },
     // The bytes as plain integers: 34 of them read better so.
     [](const Board& from, std::string_view key, OrderedJson& out) {
       if (!from.amdPlatformSetup) {
         // An explicit null, since a missing key would let the default board's variable come back
         // on loading.
         AppendKey(out, key, nullptr);
         return;
       }
       OrderedJson bytes = OrderedJson::array();
       for (auto byte : *from.amdPlatformSetup) bytes.push_back(byte);
       AppendKey(out, key, std::move(bytes));
     }},
    {"pcds", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, Board& into) {
       into.pcds = ReadPcds(r, value, at);
     },
     [](const Board& from, std::string_view key, OrderedJson& out) {
       AppendKey(out, key, WriteList(from.pcds, kPcdFields));
     }},
    {"omit", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, Board& into) {
       into.omit = ReadOmit(r, value, at);
     },
     [](const Board& from, std::string_view key, OrderedJson& out) {
       OrderedJson names = OrderedJson::array();
       // The set iterates in enumerator order, so the names may come out in another order than the
       // file had; the set read back is equal.
       for (auto component : from.omit) names.push_back(NameOf(component));
       AppendKey(out, key, std::move(names));
     }},
    {"memory_size", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, Board& into) {
       into.memorySize = r.Number(value, at, 64);
       // Both bounds are allowed: 0x400000 and 0x40000000 pass. 0x401800 lies between them but
       // leaves 0x800 over a 4 KiB page and is refused.
       if (into.memorySize % 0x1000 != 0 || into.memorySize < kMinimumMemorySize ||
           into.memorySize > kMaximumMemorySize) {
         r.Fail(at, fmt::format("0x{:X} bytes: platform memory is a multiple of 4 KiB from 0x{:X} to 0x{:X}",
                                into.memorySize, kMinimumMemorySize, kMaximumMemorySize));
       }
     },
     [](const Board& from, std::string_view key, OrderedJson& out) { AppendKey(out, key, Hex(from.memorySize, 1)); }},
    Bool<&Board::debuggerAttached>("debugger_attached"),
    Bool<&Board::legacyBoot>("legacy_boot"),
    {"firmware_volumes", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, Board& into) {
       // Replaces all the volumes, and with them the meaning of each driver's "volume" index, so
       // this row must stay above "drivers".
       into.firmwareVolumes = ReadVolumes(r, value, at);
     },
     [](const Board& from, std::string_view key, OrderedJson& out) {
       AppendKey(out, key, WriteList(from.firmwareVolumes, kFirmwareVolumeFields));
     }},
    // After the volumes, which the driver files name by index.
    Bool<&Board::dispatch>("dispatch"),
    {"drivers", Presence::Optional,
     [](const JsonReader& r, const Json& value, const FieldPath& at, Board& into) {
       // The board is passed for its volumes and dispatch flag, both read by now; its drivers are
       // assigned only after the checks.
       into.drivers = ReadDrivers(r, value, at, into);
     },
     [](const Board& from, std::string_view key, OrderedJson& out) {
       if (!from.drivers.empty()) AppendKey(out, key, WriteList(from.drivers, kDriverFileFields));
     }},
};

}  // namespace

// Changes `board` in place, row by row, so a refusal halfway leaves it partly changed. The callers
// in BoardJson.cpp work on a board of their own that is lost with the exception; a new caller
// should do the same. The empty path makes error locations start at the top of the file.
void ReadBoardFields(const JsonReader& r, const Json& file, Board& board) {
  ReadFields(r, file, FieldPath{}, kBoardFields, board);
}

// Keys come out in table order, and rows with a null writer give none.
OrderedJson WriteBoardFields(const Board& board) { return WriteFields(board, kBoardFields); }

// The keys of each kind of object, taken from the very tables that read and write them, so the
// list follows when a row is added. A new table has to be added here by hand.
std::vector<KeyTable> BoardKeyTables() {
  return {
      {"board", KeysOf(kBoardFields)},
      {"pci_function", KeysOf(kPciFunctionFields)},
      {"pci_location", KeysOf(kPciLocationFields)},
      {"firmware_volume", KeysOf(kFirmwareVolumeFields)},
      {"option_rom_file", KeysOf(kOptionRomFileFields)},
      {"rom_image", KeysOf(kRomImageFields)},
      {"pcd", KeysOf(kPcdFields)},
      {"driver_file", KeysOf(kDriverFileFields)},
  };
}

}  // namespace sim
