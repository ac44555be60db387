// TokenPcdProtocol: the platform's settings addressed by token number alone.
// Its services take no This pointer.
#pragma once
#include "Base.h"

// Defines a table of accessors for settings identified by number, grouped into getters, setters,
// change callbacks and enumeration. Every typed operation comes in two forms: the plain one takes
// just a token number, while the Ex one adds a GUID that selects the token space. Getters return
// the value itself and so have no status to report, whereas setters return EFI_STATUS. The order
// of the members is the binary contract, because callers reach a service by its slot.
inline constexpr EFI_GUID gTokenPcdProtocolGuid = {
    0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};

// Receives the token's data as an untyped pointer with a byte count, so one callback can serve
// tokens of different sizes.
typedef VOID(EFIAPI *TOKEN_PCD_CALLBACK)(const EFI_GUID *Guid, UINTN CallBackToken, VOID *TokenData,
                                         UINTN TokenDataSize);

typedef VOID(EFIAPI *TOKEN_PCD_SET_SKU)(UINTN SkuId);
typedef UINT8(EFIAPI *TOKEN_PCD_GET8)(UINTN TokenNumber);
typedef UINT16(EFIAPI *TOKEN_PCD_GET16)(UINTN TokenNumber);
typedef UINT32(EFIAPI *TOKEN_PCD_GET32)(UINTN TokenNumber);
typedef UINT64(EFIAPI *TOKEN_PCD_GET64)(UINTN TokenNumber);
// Yields an address instead of a value; GetSize with the same token number tells how many bytes it
// refers to.
typedef VOID *(EFIAPI *TOKEN_PCD_GET_POINTER)(UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *TOKEN_PCD_GET_BOOLEAN)(UINTN TokenNumber);
typedef UINTN(EFIAPI *TOKEN_PCD_GET_SIZE)(UINTN TokenNumber);
// The same number under a different Guid names a different token, so both arguments are needed to
// identify one.
typedef UINT8(EFIAPI *TOKEN_PCD_GET_EX_8)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT16(EFIAPI *TOKEN_PCD_GET_EX_16)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT32(EFIAPI *TOKEN_PCD_GET_EX_32)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT64(EFIAPI *TOKEN_PCD_GET_EX_64)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef VOID *(EFIAPI *TOKEN_PCD_GET_EX_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *TOKEN_PCD_GET_EX_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber);
typedef UINTN(EFIAPI *TOKEN_PCD_GET_EX_SIZE)(const EFI_GUID *Guid, UINTN TokenNumber);
// The typed setters take Value by width, so caller and token must agree on the size: passing a
// 32-bit setting through Set8 would drop its upper 24 bits.
typedef EFI_STATUS(EFIAPI *TOKEN_PCD_SET8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *TOKEN_PCD_SET16)(UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *TOKEN_PCD_SET32)(UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *TOKEN_PCD_SET64)(UINTN TokenNumber, UINT64 Value);
// SizeOfBuffer is a pointer, which lets the service write a size back as well as read the
// caller's; pass a variable, not a constant.
typedef EFI_STATUS(EFIAPI *TOKEN_PCD_SET_POINTER)(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *TOKEN_PCD_SET_BOOLEAN)(UINTN TokenNumber, BOOLEAN Value);
typedef EFI_STATUS(EFIAPI *TOKEN_PCD_SET_EX_8)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS(EFIAPI *TOKEN_PCD_SET_EX_16)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS(EFIAPI *TOKEN_PCD_SET_EX_32)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS(EFIAPI *TOKEN_PCD_SET_EX_64)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
typedef EFI_STATUS(EFIAPI *TOKEN_PCD_SET_EX_POINTER)(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer,
                                                     VOID *Buffer);
typedef EFI_STATUS(EFIAPI *TOKEN_PCD_SET_EX_BOOLEAN)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
// Cancelling takes the same three arguments as registering, so the caller has to keep the function
// pointer and the token's identity.
typedef EFI_STATUS(EFIAPI *TOKEN_PCD_CALLBACK_ONSET)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                     TOKEN_PCD_CALLBACK CallBackFunction);
typedef EFI_STATUS(EFIAPI *TOKEN_PCD_CANCEL_CALLBACK)(const EFI_GUID *Guid, UINTN TokenNumber,
                                                      TOKEN_PCD_CALLBACK CallBackFunction);
// TokenNumber is read and then overwritten with the next token, which makes it the cursor of a
// loop. GetNextTokenSpace works likewise on the GUID pointer.
typedef EFI_STATUS(EFIAPI *TOKEN_PCD_GET_NEXT_TOKEN)(const EFI_GUID *Guid, UINTN *TokenNumber);
typedef EFI_STATUS(EFIAPI *TOKEN_PCD_GET_NEXT_TOKENSPACE)(const EFI_GUID **Guid);

// Slots 0 to 7 are SetSku and the plain getters, 8 to 14 the Ex getters, 15 to 20 the plain
// setters, 21 to 26 the Ex setters, and 27 to 30 callbacks and enumeration. A new member in the
// middle would shift all later slots.
struct TOKEN_PCD_PROTOCOL {
  TOKEN_PCD_SET_SKU SetSku;
  TOKEN_PCD_GET8 Get8;
  TOKEN_PCD_GET16 Get16;
  TOKEN_PCD_GET32 Get32;
  TOKEN_PCD_GET64 Get64;
  TOKEN_PCD_GET_POINTER GetPtr;
  TOKEN_PCD_GET_BOOLEAN GetBool;
  TOKEN_PCD_GET_SIZE GetSize;
  TOKEN_PCD_GET_EX_8 Get8Ex;
  TOKEN_PCD_GET_EX_16 Get16Ex;
  TOKEN_PCD_GET_EX_32 Get32Ex;
  TOKEN_PCD_GET_EX_64 Get64Ex;
  TOKEN_PCD_GET_EX_POINTER GetPtrEx;
  TOKEN_PCD_GET_EX_BOOLEAN GetBoolEx;
  TOKEN_PCD_GET_EX_SIZE GetSizeEx;
  TOKEN_PCD_SET8 Set8;
  TOKEN_PCD_SET16 Set16;
  TOKEN_PCD_SET32 Set32;
  TOKEN_PCD_SET64 Set64;
  TOKEN_PCD_SET_POINTER SetPtr;
  TOKEN_PCD_SET_BOOLEAN SetBool;
  TOKEN_PCD_SET_EX_8 Set8Ex;
  TOKEN_PCD_SET_EX_16 Set16Ex;
  TOKEN_PCD_SET_EX_32 Set32Ex;
  TOKEN_PCD_SET_EX_64 Set64Ex;
  TOKEN_PCD_SET_EX_POINTER SetPtrEx;
  TOKEN_PCD_SET_EX_BOOLEAN SetBoolEx;
  TOKEN_PCD_CALLBACK_ONSET CallbackOnSet;
  TOKEN_PCD_CANCEL_CALLBACK CancelCallback;
  TOKEN_PCD_GET_NEXT_TOKEN GetNextToken;
  TOKEN_PCD_GET_NEXT_TOKENSPACE GetNextTokenSpace;
};
// The image calls entries 4 (Get64) and 18 (Set64).
static_assert(OFFSET_OF(TOKEN_PCD_PROTOCOL, Get64) == 32);
// Slot 18 at 8 bytes each gives 18 * 8 = 144.
static_assert(OFFSET_OF(TOKEN_PCD_PROTOCOL, Set64) == 144);
// Catches a member added or dropped after Set64, which the two offset checks would miss.
static_assert(sizeof(TOKEN_PCD_PROTOCOL) == 31 * 8);
