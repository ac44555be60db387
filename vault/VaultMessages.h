// VaultRequest: the message the vault handler receives through EFI_SMM_COMMUNICATION_PROTOCOL.
// The standard communicate header, then a command block whose first 32 bytes every command
// shares. The simulator's vault handler decodes with these same structs.
#pragma once
#include "Uefi/Uefi.h"
#include "Protocol/SmmCommunication.h"

inline constexpr EFI_GUID VaultHandlerGuid = {
    0x2A3CFEBD, 0x27E8, 0x4D0A, {0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC1}};

inline constexpr UINT32 VaultSaveCommand = 1;
inline constexpr UINT32 VaultUpdateCommand = 2;
inline constexpr UINT32 VaultRestoreCommand = 3;
inline constexpr UINT32 VaultSetAttributesCommand = 4;

inline constexpr UINT64 VaultAttributeRestoreInPlace = 1;

// What the handler has not answered yet.
inline constexpr UINT64 VAULT_STATUS_NOT_ANSWERED = 0xFFFFFFFFFFFFFFFFULL;

struct VaultRequestHead {
  UINT32 Command;
  UINT32 BlockLength;  // equals MessageLength
  UINT64 ReturnStatus;
  EFI_GUID VaultId;
} PACKED;
static_assert(OFFSET_OF(VaultRequestHead, Command) == 0);
static_assert(OFFSET_OF(VaultRequestHead, BlockLength) == 4);
static_assert(OFFSET_OF(VaultRequestHead, ReturnStatus) == 8);
static_assert(OFFSET_OF(VaultRequestHead, VaultId) == 16);
static_assert(sizeof(VaultRequestHead) == 32);

struct VaultSaveBlock {
  VaultRequestHead Head;
  UINT64 Buffer;
  UINT64 Length;
} PACKED;
static_assert(OFFSET_OF(VaultSaveBlock, Buffer) == 32);
static_assert(OFFSET_OF(VaultSaveBlock, Length) == 40);
static_assert(sizeof(VaultSaveBlock) == 48);

struct VaultUpdateBlock {
  VaultRequestHead Head;
  UINT64 Offset;
  UINT64 Buffer;
  UINT64 Length;
} PACKED;
static_assert(OFFSET_OF(VaultUpdateBlock, Offset) == 32);
static_assert(OFFSET_OF(VaultUpdateBlock, Buffer) == 40);
static_assert(OFFSET_OF(VaultUpdateBlock, Length) == 48);
static_assert(sizeof(VaultUpdateBlock) == 56);

// Buffer 0 with Length 0 asks for a restore to the address the copy was saved from.
struct VaultRestoreBlock {
  VaultRequestHead Head;
  UINT64 Buffer;
  UINT64 Length;  // sent: the caller's length; returned: the length of the saved copy
} PACKED;
static_assert(OFFSET_OF(VaultRestoreBlock, Buffer) == 32);
static_assert(OFFSET_OF(VaultRestoreBlock, Length) == 40);
static_assert(sizeof(VaultRestoreBlock) == 48);

struct VaultSetAttributesBlock {
  VaultRequestHead Head;
  UINT64 Attributes;
} PACKED;
static_assert(OFFSET_OF(VaultSetAttributesBlock, Attributes) == 32);
static_assert(sizeof(VaultSetAttributesBlock) == 40);

struct VaultRequest {
  EFI_GUID HeaderGuid;
  UINT64 MessageLength;  // bytes of the command block
  union {
    VaultRequestHead Head;
    VaultSaveBlock Save;
    VaultUpdateBlock Update;
    VaultRestoreBlock Restore;
    VaultSetAttributesBlock SetAttributes;
  } PACKED Block;
} PACKED;
static_assert(OFFSET_OF(VaultRequest, HeaderGuid) == 0);
static_assert(OFFSET_OF(VaultRequest, MessageLength) == 16);
static_assert(OFFSET_OF(VaultRequest, Block) == SMM_COMMUNICATE_HEADER_SIZE);
static_assert(OFFSET_OF(VaultRequest, Block.Head.Command) == 24);
static_assert(OFFSET_OF(VaultRequest, Block.Head.BlockLength) == 28);
static_assert(OFFSET_OF(VaultRequest, Block.Head.ReturnStatus) == 32);
static_assert(OFFSET_OF(VaultRequest, Block.Head.VaultId) == 40);
static_assert(OFFSET_OF(VaultRequest, Block.Save.Buffer) == 56);
static_assert(OFFSET_OF(VaultRequest, Block.Save.Length) == 64);
static_assert(OFFSET_OF(VaultRequest, Block.Update.Offset) == 56);
static_assert(OFFSET_OF(VaultRequest, Block.Update.Buffer) == 64);
static_assert(OFFSET_OF(VaultRequest, Block.Update.Length) == 72);
static_assert(OFFSET_OF(VaultRequest, Block.Restore.Buffer) == 56);
static_assert(OFFSET_OF(VaultRequest, Block.Restore.Length) == 64);
static_assert(OFFSET_OF(VaultRequest, Block.SetAttributes.Attributes) == 56);
static_assert(sizeof(VaultRequest) == 80);  // room for the largest request, VaultUpdate

// Communicate sizes: the header and the command block.
inline constexpr UINTN VaultSaveCommunicateSize = SMM_COMMUNICATE_HEADER_SIZE + sizeof(VaultSaveBlock);
inline constexpr UINTN VaultUpdateCommunicateSize = SMM_COMMUNICATE_HEADER_SIZE + sizeof(VaultUpdateBlock);
inline constexpr UINTN VaultRestoreCommunicateSize = SMM_COMMUNICATE_HEADER_SIZE + sizeof(VaultRestoreBlock);
inline constexpr UINTN VaultSetAttributesCommunicateSize =
    SMM_COMMUNICATE_HEADER_SIZE + sizeof(VaultSetAttributesBlock);
static_assert(VaultSaveCommunicateSize == 72 && VaultUpdateCommunicateSize == 80);
static_assert(VaultRestoreCommunicateSize == 72 && VaultSetAttributesCommunicateSize == 64);
