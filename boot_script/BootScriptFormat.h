// The S3 boot script as other code reads it: the table and its entries, the recorder's
// private record, the two settings that publish the records, and the vault ids under
// which the recorder keeps its copies. The simulator decodes with these same structs.
#pragma once
#include "Uefi/Uefi.h"

// Entry kinds. Every entry begins with OpCode and Length (its whole length in bytes).
inline constexpr UINT16 EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE = 0x0004;
inline constexpr UINT16 EFI_BOOT_SCRIPT_TABLE_OPCODE = 0x00AA;
inline constexpr UINT16 EFI_BOOT_SCRIPT_TERMINATE_OPCODE = 0x00FF;
inline constexpr UINT16 BOOT_SCRIPT_TABLE_VERSION = 1;

enum EFI_BOOT_SCRIPT_WIDTH : UINT32 {
  EfiBootScriptWidthUint8 = 0,
  EfiBootScriptWidthUint16,
  EfiBootScriptWidthUint32,
  EfiBootScriptWidthUint64,
  EfiBootScriptWidthFifoUint8,
  EfiBootScriptWidthFifoUint16,
  EfiBootScriptWidthFifoUint32,
  EfiBootScriptWidthFifoUint64,
  EfiBootScriptWidthFillUint8,
  EfiBootScriptWidthFillUint16,
  EfiBootScriptWidthFillUint32,
  EfiBootScriptWidthFillUint64,
  EfiBootScriptWidthMaximum
};
static_assert(sizeof(EFI_BOOT_SCRIPT_WIDTH) == 4);

// The part that every entry shares.
struct BootScriptEntryHead {
  UINT16 OpCode;
  UINT8 Length;
} PACKED;
static_assert(OFFSET_OF(BootScriptEntryHead, OpCode) == 0);
static_assert(OFFSET_OF(BootScriptEntryHead, Length) == 2);
static_assert(sizeof(BootScriptEntryHead) == 3);

// At offset 0 of the table. ScriptLength stays 0 until a terminator is written; the
// reserved bytes are never written by the recorder.
struct BootScriptTableHeader {
  UINT16 OpCode;
  UINT8 Length;
  UINT16 Version;
  UINT32 ScriptLength;
  UINT8 Reserved[4];
} PACKED;
static_assert(OFFSET_OF(BootScriptTableHeader, OpCode) == 0);
static_assert(OFFSET_OF(BootScriptTableHeader, Length) == 2);
static_assert(OFFSET_OF(BootScriptTableHeader, Version) == 3);
static_assert(OFFSET_OF(BootScriptTableHeader, ScriptLength) == 5);
static_assert(OFFSET_OF(BootScriptTableHeader, Reserved) == 9);
static_assert(sizeof(BootScriptTableHeader) == 13);

struct BootScriptTerminator {
  UINT16 OpCode;
  UINT8 Length;
} PACKED;
static_assert(OFFSET_OF(BootScriptTerminator, OpCode) == 0);
static_assert(OFFSET_OF(BootScriptTerminator, Length) == 2);
static_assert(sizeof(BootScriptTerminator) == 3);

// The head of a PCI configuration write; the N data bytes follow it, N = 1 << (Width & 3).
struct PciConfigWriteRecord {
  UINT16 OpCode;
  UINT8 Length;
  UINT32 Width;
  UINT32 Count;
  UINT64 Address;  // Bus << 24 | Device << 16 | Function << 8 | Register
} PACKED;
static_assert(OFFSET_OF(PciConfigWriteRecord, OpCode) == 0);
static_assert(OFFSET_OF(PciConfigWriteRecord, Length) == 2);
static_assert(OFFSET_OF(PciConfigWriteRecord, Width) == 3);
static_assert(OFFSET_OF(PciConfigWriteRecord, Count) == 7);
static_assert(OFFSET_OF(PciConfigWriteRecord, Address) == 11);
static_assert(sizeof(PciConfigWriteRecord) == 19);

// Table area: whole pages of reserved memory below 4 GiB.
inline constexpr UINT16 BOOT_SCRIPT_NEW_TABLE_PAGES = 4;
inline constexpr UINT16 BOOT_SCRIPT_SPARE_PAGES = 2;
inline constexpr UINT16 BOOT_SCRIPT_GROWTH_PAGES = 2;
inline constexpr UINT16 BOOT_SCRIPT_MAX_PAGE_COUNT = 65534;  // PageCount is 16 bits and always even
inline constexpr EFI_PHYSICAL_ADDRESS BOOT_SCRIPT_MAX_ADDRESS = 0xFFFFFFFF;

// The recorder's private record. Shared by address between images and saved to the vault
// as these 24 bytes, so the layout is fixed byte for byte.
struct BootScriptPrivateData {
  UINT64 TableAddress;
  UINT32 UsedLength;  // header and entries, never the terminator
  UINT16 PageCount;
  BOOLEAN IsSmmCopy;
  BOOLEAN RuntimeEntered;
  UINT32 BootTimeLength;  // boot-time script with its terminator
  BOOLEAN Locked;
  BOOLEAN RestorePending;
  UINT8 Reserved[2];
} PACKED;
static_assert(OFFSET_OF(BootScriptPrivateData, TableAddress) == 0);
static_assert(OFFSET_OF(BootScriptPrivateData, UsedLength) == 8);
static_assert(OFFSET_OF(BootScriptPrivateData, PageCount) == 12);
static_assert(OFFSET_OF(BootScriptPrivateData, IsSmmCopy) == 14);
static_assert(OFFSET_OF(BootScriptPrivateData, RuntimeEntered) == 15);
static_assert(OFFSET_OF(BootScriptPrivateData, BootTimeLength) == 16);
static_assert(OFFSET_OF(BootScriptPrivateData, Locked) == 20);
static_assert(OFFSET_OF(BootScriptPrivateData, RestorePending) == 21);
static_assert(OFFSET_OF(BootScriptPrivateData, Reserved) == 22);
static_assert(sizeof(BootScriptPrivateData) == 24);

// ScriptDataAddressSetting: the DXE record's address, through EFI_PCD_PROTOCOL.
inline constexpr EFI_GUID ScriptDataAddressSettingTokenSpace = {
    0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
inline constexpr UINTN ScriptDataAddressSettingToken = 0x30000;
// SmmScriptDataAddressSetting: the SMM copy's address, through TokenPcdProtocol.
inline constexpr UINTN SmmScriptDataAddressSettingToken = 678;

// What the recorder keeps in the vault.
inline constexpr EFI_GUID ScriptDataVaultId = {
    0xAEA6B965, 0xDCF5, 0x4311, {0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2}};  // the whole table area
inline constexpr EFI_GUID BootTimeScriptVaultId = {
    0xB5AF1D7A, 0xB8CF, 0x4EB3, {0x89, 0x25, 0xA8, 0x20, 0xE1, 0x6B, 0x68, 0x7D}};  // the boot-time script
inline constexpr EFI_GUID ScriptAddressVaultId = {
    0x1810AB4A, 0x2314, 0x4DF6, {0x81, 0xEB, 0x67, 0xC6, 0xEC, 0x05, 0x85, 0x91}};  // the 8-byte TableAddress
inline constexpr EFI_GUID SmmScriptDataVaultId = {
    0x627EE2DA, 0x3BF9, 0x439B, {0x92, 0x9F, 0x2E, 0x0E, 0x6E, 0x9D, 0xBA, 0x62}};  // the SMM copy of the record
