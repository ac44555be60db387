// PlatformPciNullProtocol and SetupMarkerProtocol, published by PlatformPciDxe.
#pragma once
#include "Base.h"

inline constexpr EFI_GUID gPlatformPciNullProtocolGuid = {
    0x4A2D779A, 0x4FC3, 0x4DBB, {0x9E, 0x81, 0xB1, 0xCB, 0xFE, 0x39, 0xDD, 0x36}};

// Interface-less: its presence on the driver's image handle is the whole message.
inline constexpr EFI_GUID gSetupMarkerProtocolGuid = {
    0x79F90154, 0x83F4, 0x478C, {0x80, 0xBF, 0x87, 0x8A, 0xC3, 0x2E, 0x0A, 0x2C}};

typedef EFI_STATUS(EFIAPI *PLATFORM_PCI_NULL_SERVICE)();

struct PLATFORM_PCI_NULL_PROTOCOL {
  UINT64 Revision;
  PLATFORM_PCI_NULL_SERVICE Service[5];
};
static_assert(OFFSET_OF(PLATFORM_PCI_NULL_PROTOCOL, Service) == 8);
static_assert(sizeof(PLATFORM_PCI_NULL_PROTOCOL) == 48);
