// The three service tables' headers (their sizes are the size of our declarations), the
// configuration table walk, and the driver's own lookup and notify routines on top of them.
#include "Probe.h"

#include "Library/FirmwareServices.h"

extern "C" {

// Checks the tables the firmware hands over, then two of the driver's routines. RunTableChecks
// compares the three headers, walks the configuration table by hand for three known GUIDs, and
// then runs FindConfigurationTable on the same data, so that a wrong lookup can be told from a
// wrong table. The last check registers a notify and learns from a static counter how often it
// ran. An empty or missing configuration table ends the walk and the lookup, but the notify check
// still runs.
static constexpr EFI_GUID kAcpi20TableGuid = {
    0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
static constexpr EFI_GUID kHobListGuid = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
static constexpr EFI_GUID kDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};
static constexpr EFI_GUID kAbsentTableGuid = {
    0x6A1F3C07, 0x2B9E, 0x4D51, {0xA4, 0x0C, 0x93, 0x7E, 0x18, 0xB5, 0x62, 0xDA}};
// Compared as one 64-bit number; on little-endian x86 the first letter is the lowest byte, here
// 0x44 for D.
static constexpr UINT64 kDxeServicesSignature = 0x565245535F455844ULL;  // "DXE_SERV"

// The sizes must be equal, not merely large enough: a member missing from our declaration or added
// to it would shift the ones behind it, and calls would go through the wrong pointer. The revision
// is printed but not judged.
static VOID CheckHeader(const CHAR8 *Name, const EFI_TABLE_HEADER &Header, UINT64 Signature, UINTN DeclaredSize) {
  PROBE_LINE Detail = {};
  Detail.Str("signature ").Hex(Header.Signature).Str(", revision ").Hex(Header.Revision);
  Detail.Str(", header size ").Hex(Header.HeaderSize).Str(" (declared ").Hex(DeclaredSize).Char(')');
  ProbeCheck(Name, Header.Signature == Signature && Header.HeaderSize == DeclaredSize, Detail);
}

static bool IsAcpiRootPointer(const VOID *Table) {
  const UINT8 *Bytes = static_cast<const UINT8 *>(Table);
  static constexpr CHAR8 Signature[] = "RSD PTR ";
  // Comparing 8 bytes leaves out the terminating zero of the string. The revision is at offset 15,
  // after the signature (8), a checksum byte (1) and the OEM ID (6).
  return ProbeBytesEqual(Bytes, Signature, 8) && Bytes[15] >= 2;  // revision 2: the 2.0 form
}

// The handoff block leads the HOB list: type 1, 56 bytes long.
static bool IsHobList(const VOID *Table) {
  // A HOB starts with a 16-bit type followed by a 16-bit length, so two words are enough to
  // recognise the first block.
  const UINT16 *Words = static_cast<const UINT16 *>(Table);
  return Words[0] == 0x0001 && Words[1] == 56;
}

static bool IsDxeServicesTable(const VOID *Table) {
  return static_cast<const EFI_TABLE_HEADER *>(Table)->Signature == kDxeServicesSignature;
}

static VOID CheckConfigurationTable() {
  struct KNOWN_TABLE {
    const CHAR8 *Name;
    const EFI_GUID *Guid;
    // Looks at the table's contents, so an entry with the right GUID that points to something else
    // still fails.
    bool (*Matches)(const VOID *Table);
  };
  static constexpr KNOWN_TABLE Known[] = {
      {"SystemTable.ConfigurationTable.Acpi20", &kAcpi20TableGuid, IsAcpiRootPointer},
      {"SystemTable.ConfigurationTable.HobList", &kHobListGuid, IsHobList},
      {"SystemTable.ConfigurationTable.DxeServices", &kDxeServicesTableGuid, IsDxeServicesTable},
  };
  UINTN Count = mProbeSystemTable->NumberOfTableEntries;
  const EFI_CONFIGURATION_TABLE *Entries = mProbeSystemTable->ConfigurationTable;
  PROBE_LINE Walk = {};
  Walk.Dec(Count).Str(" entries at ").Hex(reinterpret_cast<UINTN>(Entries));
  ProbeCheck("SystemTable.ConfigurationTable.Walk", Count != 0 && Entries != NULL, Walk);
  if (Count == 0 || Entries == NULL) {
    return;
  }
  for (const KNOWN_TABLE &Table : Known) {
    UINTN Matches = 0;
    const VOID *Found = NULL;
    // The loop does not stop at the first match, so a GUID listed twice gives 2 and fails the
    // check. Found then holds the last of them.
    for (UINTN Index = 0; Index < Count; Index++) {
      if (ProbeGuidEqual(Entries[Index].VendorGuid, *Table.Guid)) {
        Matches++;
        Found = Entries[Index].VendorTable;
      }
    }
    PROBE_LINE Detail = {};
    Detail.Dec(Matches).Str(" entry, table at ").Hex(reinterpret_cast<UINTN>(Found));
    // Found is tested before Matches is called, because that function reads through the pointer.
    ProbeCheck(Table.Name, Matches == 1 && Found != NULL && Table.Matches(Found), Detail);
  }

  VOID *Acpi = NULL;
  // Starts as a non-null value, so the check passes only if the lookup sets the output to null for
  // a GUID it does not find.
  VOID *Absent = &Absent;
  EFI_STATUS Status = FindConfigurationTable(&kAcpi20TableGuid, &Acpi);
  EFI_STATUS AbsentStatus = FindConfigurationTable(&kAbsentTableGuid, &Absent);
  PROBE_LINE Lookup = {};
  Lookup.Status(Status).Str(" at ").Hex(reinterpret_cast<UINTN>(Acpi)).Str(", absent ").Status(AbsentStatus);
  bool Passed = Status == EFI_SUCCESS && Acpi != NULL && IsAcpiRootPointer(Acpi) && AbsentStatus == EFI_NOT_FOUND &&
                Absent == NULL;
  ProbeCheck("Driver.FindConfigurationTable", Passed, Lookup);
}

// Raised by the notify and read by CheckReadyToLockNotify. It is not reset, so the expected count
// of 1 holds for one run of that check.
static UINTN mReadyToLockNotifies;

static VOID EFIAPI CountReadyToLock(EFI_EVENT Event, VOID *Context) {
  (VOID)Event;
  (VOID)Context;
  mReadyToLockNotifies++;
}

// The image entry runs below TPL_CALLBACK, so the notify runs once inside the registration.
static VOID CheckReadyToLockNotify() {
  VOID *Registration = NULL;
  EFI_EVENT Event = CreateReadyToLockNotify(CountReadyToLock, &Registration);
  UINTN Count = mReadyToLockNotifies;
  // Without an event there is nothing to close, and EFI_NOT_STARTED shows in the report that
  // CloseEvent was not called. Closing the event also keeps the notify from running again later.
  EFI_STATUS Close = Event != NULL ? mProbeBootServices->CloseEvent(Event) : EFI_NOT_STARTED;
  PROBE_LINE Detail = {};
  Detail.Str("event ").Hex(reinterpret_cast<UINTN>(Event)).Str(", registration ");
  Detail.Hex(reinterpret_cast<UINTN>(Registration)).Str(", notifies ").Dec(Count).Str(", CloseEvent ").Status(Close);
  ProbeCheck("Driver.CreateReadyToLockNotify", Event != NULL && Registration != NULL && Count == 1 &&
                                                   Close == EFI_SUCCESS,
             Detail);
}

VOID RunTableChecks() {
  CheckHeader("SystemTable.Hdr", mProbeSystemTable->Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof(EFI_SYSTEM_TABLE));
  CheckHeader("BootServices.Hdr", mProbeBootServices->Hdr, EFI_BOOT_SERVICES_SIGNATURE, sizeof(EFI_BOOT_SERVICES));
  CheckHeader("RuntimeServices.Hdr", mProbeRuntimeServices->Hdr, EFI_RUNTIME_SERVICES_SIGNATURE,
              sizeof(EFI_RUNTIME_SERVICES));
  CheckConfigurationTable();
  CheckReadyToLockNotify();
}

}  // extern "C"
