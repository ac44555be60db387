/*
 * Keeps UEFI variables in a map ordered by name and vendor GUID and answers firmware calls with
 * UEFI status codes. Values enter in two ways: Set stores what it is given unchecked, while
 * SetFromFirmware applies the attribute and size rules before it touches the map. Get reads what
 * either one stored, so it can also meet values that SetFromFirmware would refuse, such as empty
 * ones.
 */
#include "sim/dxe/VariableStore.h"

#include <cstring>

namespace sim {

namespace {

constexpr UINT32 kAccessAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Hardware error records and the authenticated kinds, which this store does not keep.
constexpr UINT32 kUnsupportedAttributes = 0x00000008 | 0x00000010 | 0x00000020 | 0x00000040;

}  // namespace

// The GUID is flattened to its bytes because Key's defaulted comparison needs members that have an
// ordering, which the plain EFI_GUID struct lacks.
VariableStore::Key VariableStore::MakeKey(const std::u16string& name, const EFI_GUID& vendor) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&vendor);
  return Key{name, std::vector<std::uint8_t>(bytes, bytes + sizeof(EFI_GUID))};
}

void VariableStore::Set(const std::u16string& name, const EFI_GUID& vendor, std::vector<std::uint8_t> data,
                        UINT32 attributes) {
  variables_[MakeKey(name, vendor)] = Value{attributes, std::move(data)};
}

void VariableStore::Erase(const std::u16string& name, const EFI_GUID& vendor) {
  variables_.erase(MakeKey(name, vendor));
}

EFI_STATUS VariableStore::Get(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* dataSize,
                              VOID* data) const {
  if (name == nullptr || vendor == nullptr || dataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto it = variables_.find(MakeKey(std::u16string(name), *vendor));
  if (it == variables_.end()) {
    return EFI_NOT_FOUND;
  }
  const Value& value = it->second;
  // A size query passes *dataSize = 0: for a 4-byte value that yields 4 and EFI_BUFFER_TOO_SMALL
  // before data is looked at, so data may be NULL here.
  if (*dataSize < value.data.size()) {
    *dataSize = value.data.size();
    if (attributes != nullptr) {
      *attributes = value.attributes;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The data() of an empty vector may be null, which memcpy must not be given.
  if (!value.data.empty()) {
    std::memcpy(data, value.data.data(), value.data.size());
  }
  *dataSize = value.data.size();
  if (attributes != nullptr) {
    *attributes = value.attributes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::SetFromFirmware(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes,
                                          UINTN dataSize, const VOID* data) {
  if (name == nullptr || name[0] == 0 || vendor == nullptr || (dataSize != 0 && data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Tested before the general mask below, which would answer these bits with
  // EFI_INVALID_PARAMETER.
  if ((attributes & kUnsupportedAttributes) != 0) {
    return EFI_UNSUPPORTED;
  }
  if ((attributes & ~kAccessAttributes) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Runtime access needs boot service access too.
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  Key key = MakeKey(std::u16string(name), *vendor);
  auto it = variables_.find(key);
  // Deletion comes before the attribute comparison, so the attributes passed need not match the
  // stored ones.
  if (dataSize == 0 || attributes == 0) {
    if (it == variables_.end()) {
      return EFI_NOT_FOUND;
    }
    variables_.erase(it);
    return EFI_SUCCESS;
  }
  if (it != variables_.end() && it->second.attributes != attributes) {
    return EFI_INVALID_PARAMETER;  // an existing variable keeps its attributes
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  variables_[key] = Value{attributes, std::vector<std::uint8_t>(bytes, bytes + dataSize)};
  return EFI_SUCCESS;
}

}  // namespace sim
