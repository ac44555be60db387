// UEFI variables, as GetVariable and SetVariable see them.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Uefi/Uefi.h"

namespace sim {

class VariableStore {
 public:
  void Set(const std::u16string& name, const EFI_GUID& vendor, std::vector<std::uint8_t> data,
           UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  void Erase(const std::u16string& name, const EFI_GUID& vendor);
  // EFI_NOT_FOUND; EFI_BUFFER_TOO_SMALL with *dataSize set to the needed size;
  // EFI_INVALID_PARAMETER for NULL name, vendor or size, or NULL data with a nonzero size.
  EFI_STATUS Get(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* dataSize,
                 VOID* data) const;
  EFI_STATUS SetFromFirmware(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes, UINTN dataSize,
                             const VOID* data);

 private:
  struct Key {
    std::u16string name;
    std::vector<std::uint8_t> vendor;
    auto operator<=>(const Key&) const = default;
  };
  struct Value {
    UINT32 attributes = 0;
    std::vector<std::uint8_t> data;
  };
  static Key MakeKey(const std::u16string& name, const EFI_GUID& vendor);
  std::map<Key, Value> variables_;
};

}  // namespace sim
