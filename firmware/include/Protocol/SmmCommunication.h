// EFI_SMM_COMMUNICATION_PROTOCOL and the header of every message sent through it.
#pragma once
#include "Base.h"

// Carries a message from outside SMM to the handler registered for the GUID in its header.
inline constexpr EFI_GUID gEfiSmmCommunicationProtocolGuid = {
    0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

// Data is the start of a variable-length payload whose byte count is MessageLength.
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  UINT8 Data[1];
};
static_assert(OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16);
static_assert(OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data) == 24);
// Uses the offset, 24, because sizeof would include Data and padding and give 32. An 8-byte
// payload thus needs 24 + 8 = 32 bytes.
inline constexpr UINTN SMM_COMMUNICATE_HEADER_SIZE = OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data);

struct EFI_SMM_COMMUNICATION_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                 UINTN *CommSize);

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};
static_assert(sizeof(EFI_SMM_COMMUNICATION_PROTOCOL) == 8);
