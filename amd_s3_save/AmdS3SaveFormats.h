// The AMD S3 save table, its private record and the close-table message: formats shared
// with every image that carries the library and with the AMD S3 SMM handler.
#pragma once
#include "Uefi/Uefi.h"
#include "Protocol/SmmCommunication.h"

// TokenPcdProtocol settings (64-bit values).
inline constexpr UINTN AmdS3PrivateDataSetting = 565;
inline constexpr UINTN AmdS3TableSetting = 566;
inline constexpr UINTN AmdS3TableSizeSetting = 567;
inline constexpr UINTN AmdS3CommBufferSetting = 568;

// Found at AmdS3PrivateDataSetting; lives in EfiRuntimeServicesData pool and is never freed.
struct AmdS3LibPrivateData {
  UINT8 BootScriptLocked;  // 1 once DXE-SMM ready-to-lock has been seen
  UINT8 TableClosed;       // 1 once the table was handed to SMM and released
  UINT8 Reserved[6];
  UINT64 TableAddress;  // 0 while no table is attached
} PACKED;
static_assert(sizeof(AmdS3LibPrivateData) == 16);
static_assert(OFFSET_OF(AmdS3LibPrivateData, BootScriptLocked) == 0);
static_assert(OFFSET_OF(AmdS3LibPrivateData, TableClosed) == 1);
static_assert(OFFSET_OF(AmdS3LibPrivateData, Reserved) == 2);
static_assert(OFFSET_OF(AmdS3LibPrivateData, TableAddress) == 8);

// The first bytes of the table; entries of other modules follow up to NextOffset.
struct AmdS3LibTableHeader {
  UINT32 Signature;
  UINT32 Version;
  UINT8 Reserved[24];
  UINT64 BoundaryOffset;
  UINT64 NextOffset;
} PACKED;
static_assert(sizeof(AmdS3LibTableHeader) == 0x30);
static_assert(OFFSET_OF(AmdS3LibTableHeader, Signature) == 0x00);
static_assert(OFFSET_OF(AmdS3LibTableHeader, Version) == 0x04);
static_assert(OFFSET_OF(AmdS3LibTableHeader, Reserved) == 0x08);
static_assert(OFFSET_OF(AmdS3LibTableHeader, BoundaryOffset) == 0x20);
static_assert(OFFSET_OF(AmdS3LibTableHeader, NextOffset) == 0x28);

inline constexpr UINT32 kAmdS3TableSignature = 0x54335341;  // "AS3T"
inline constexpr UINT32 kAmdS3TableVersion = 1;
// Every table is built with its boundary here, whatever its allocated size.
inline constexpr UINT64 kAmdS3TableBoundaryOffset = 0x4000;
inline constexpr UINT32 kAmdS3TableBoundaryMark = 0x01558844;
inline constexpr UINTN kAmdS3TableBoundaryMarkSize = sizeof(UINT32);
inline constexpr UINT16 kAmdS3TableEndMark = 0xFFFF;
inline constexpr UINTN kAmdS3TableEndMarkSize = sizeof(UINT16);
inline constexpr UINT64 kAmdS3TableMinimumSize = kAmdS3TableBoundaryOffset;

inline constexpr EFI_GUID AmdS3SmmHandlerGuid = {
    0x5C4061F0, 0xD051, 0x4F43, {0xBC, 0x23, 0x5E, 0x5E, 0x89, 0xB3, 0xCE, 0xC0}};

// Built at the address in AmdS3CommBufferSetting and handed whole to Communicate.
struct AmdS3CloseTableMessage {
  EFI_GUID HeaderGuid;
  UINT64 MessageLength;
  UINT32 RequestCode;
  UINT32 Reserved;
  UINT64 PrivateDataAddress;
} PACKED;
static_assert(sizeof(AmdS3CloseTableMessage) == 40);
static_assert(OFFSET_OF(AmdS3CloseTableMessage, HeaderGuid) == 0);
static_assert(OFFSET_OF(AmdS3CloseTableMessage, MessageLength) == 16);
static_assert(OFFSET_OF(AmdS3CloseTableMessage, RequestCode) == 24);
static_assert(OFFSET_OF(AmdS3CloseTableMessage, Reserved) == 28);
static_assert(OFFSET_OF(AmdS3CloseTableMessage, PrivateDataAddress) == 32);
static_assert(OFFSET_OF(AmdS3CloseTableMessage, MessageLength) == OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, MessageLength));
static_assert(OFFSET_OF(AmdS3CloseTableMessage, RequestCode) == SMM_COMMUNICATE_HEADER_SIZE);

inline constexpr UINT64 kAmdS3CloseTableMessageLength = sizeof(AmdS3CloseTableMessage) - SMM_COMMUNICATE_HEADER_SIZE;
inline constexpr UINT32 kAmdS3CloseTableRequest = 1;
static_assert(kAmdS3CloseTableMessageLength == 16);

// What AmdS3TableCheck returns for a table with a wrong signature or boundary mark.
inline constexpr UINT32 kAmdS3TableCheckFailed = 7;
