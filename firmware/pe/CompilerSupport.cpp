// Routines the compiler may emit calls to in a freestanding PE32+ image.
#include "Base.h"

extern "C" {

// MSVC-target code expects this symbol when floating point is present; the image has none.
int _fltused = 0;

// The volatile stores keep the compiler from turning these loops back into calls to themselves.
VOID *memcpy(VOID *Destination, const VOID *Source, UINTN Length) {
  volatile UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  while (Length-- != 0) {
    *To++ = *From++;
  }
  return Destination;
}

VOID *memmove(VOID *Destination, const VOID *Source, UINTN Length) {
  volatile UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  if (reinterpret_cast<UINTN>(To) < reinterpret_cast<UINTN>(From)) {
    while (Length-- != 0) {
      *To++ = *From++;
    }
  } else {
    while (Length-- != 0) {
      To[Length] = From[Length];
    }
  }
  return Destination;
}

VOID *memset(VOID *Buffer, int Value, UINTN Length) {
  volatile UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
  while (Length-- != 0) {
    *Bytes++ = static_cast<UINT8>(Value);
  }
  return Buffer;
}

int memcmp(const VOID *First, const VOID *Second, UINTN Length) {
  const UINT8 *A = static_cast<const UINT8 *>(First);
  const UINT8 *B = static_cast<const UINT8 *>(Second);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return A[Index] < B[Index] ? -1 : 1;
    }
  }
  return 0;
}

}  // extern "C"
