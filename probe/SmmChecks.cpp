// SMM from the DXE side: SMM base reports that this code is not in SMM, and a message to a
// handler nobody registered comes back without harm. Firmware built without SMM has neither
// protocol; those checks are skipped, not passed.
#include "Probe.h"

#include "Guid/SmmCommRegionTable.h"
#include "Library/FirmwareServices.h"
#include "Protocol/SmmBase2.h"
#include "Protocol/SmmCommunication.h"

extern "C" {

// Calls the two SMM protocols from outside SMM and expects one to refuse and the other to leave
// the message alone. CheckSmmBase needs only the protocol pointer, while CheckCommunicate also
// needs memory for a message, which CommunicationBuffer finds or allocates. The message is filled
// from a seed, sent, and compared with a second fill from the same seed. A protocol that is not
// found leads to a skip, and any other lookup error to a failure.
static constexpr EFI_GUID kUnownedHandlerGuid = {
    0x71D84B2E, 0x0C5A, 0x4E93, {0xB6, 0x2F, 0x4A, 0x18, 0xE9, 0x57, 0xC0, 0x3D}};
// Sizes the data in the message, the total passed to Communicate and the expected copy, which have
// to agree.
static constexpr UINTN kMessageLength = 16;

static VOID CheckSmmBase() {
  EFI_SMM_BASE2_PROTOCOL *SmmBase = NULL;
  EFI_STATUS Status =
      mProbeBootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, NULL, reinterpret_cast<VOID **>(&SmmBase));
  // Both checks depend on this protocol, so each gets its own skip line in the report.
  if (Status == EFI_NOT_FOUND) {
    ProbeSkip("SmmBase2.InSmm", "EFI_SMM_BASE2_PROTOCOL not installed: firmware without SMM");
    ProbeSkip("SmmBase2.GetSmstLocation.OutsideSmm", "EFI_SMM_BASE2_PROTOCOL not installed: firmware without SMM");
    return;
  }
  PROBE_LINE Detail = {};
  if (Status != EFI_SUCCESS || SmmBase == NULL) {
    ProbeFail("SmmBase2.InSmm", Detail.Str("LocateProtocol ").Status(Status));
    return;
  }
  // The start value is neither TRUE nor FALSE, so a service that reports success without storing
  // an answer fails the check.
  BOOLEAN InSmram = 0xA5;
  Status = SmmBase->InSmm(SmmBase, &InSmram);
  Detail.Status(Status).Str(", InSmram ").Dec(InSmram);
  ProbeCheck("SmmBase2.InSmm", Status == EFI_SUCCESS && InSmram == FALSE, Detail);

  // The driver asks for the table only inside SMM; outside, the service must refuse.
  EFI_SMM_SYSTEM_TABLE2 *Smst = reinterpret_cast<EFI_SMM_SYSTEM_TABLE2 *>(&Smst);
  // Smst goes in as a non-null pointer and is not looked at afterwards; the check rests on the
  // status alone.
  Status = SmmBase->GetSmstLocation(SmmBase, &Smst);
  PROBE_LINE Location = {};
  Location.Status(Status);
  ProbeCheck("SmmBase2.GetSmstLocation.OutsideSmm", Status == EFI_UNSUPPORTED, Location);
}

// The driver's choice of buffer: the first free region that the communication region table
// announces, else memory of its own.
static UINT8 *CommunicationBuffer(PROBE_LINE &Detail, EFI_PHYSICAL_ADDRESS *Allocated) {
  *Allocated = 0;
  VOID *Table = NULL;
  if (FindConfigurationTable(&gSmmCommRegionTableGuid, &Table) == EFI_SUCCESS && Table != NULL) {
    const SMM_COMM_REGION_TABLE_HEADER *Header = static_cast<const SMM_COMM_REGION_TABLE_HEADER *>(Table);
    const UINT8 *Descriptor = static_cast<const UINT8 *>(Table) + sizeof(SMM_COMM_REGION_TABLE_HEADER);
    for (UINT32 Index = 0; Index < Header->DescriptorCount; Index++) {
      const EFI_MEMORY_DESCRIPTOR *Memory = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Descriptor);
      if (Memory->Type == EfiConventionalMemory && Memory->NumberOfPages != 0) {
        Detail.Str("region table buffer ").Hex(Memory->PhysicalStart);
        // Allocated is still zero on this path, which tells the caller that there is no page to
        // free.
        return reinterpret_cast<UINT8 *>(static_cast<UINTN>(Memory->PhysicalStart));
      }
      // The step is the size given in the table, since an entry may be longer than the declared
      // structure. With entries of 48 bytes the second one starts 48 bytes after the first, even
      // if the structure has only 40.
      Descriptor += Header->DescriptorSize;
    }
  }
  // AllocateMaxAddress reads Page as the highest address allowed and then stores the page's
  // address in it, so the buffer lies below 4 GB.
  EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFFULL;
  if (mProbeBootServices->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, 1, &Page) != EFI_SUCCESS) {
    return NULL;
  }
  *Allocated = Page;
  Detail.Str("own runtime-data page ").Hex(Page);
  return reinterpret_cast<UINT8 *>(static_cast<UINTN>(Page));
}

static VOID CheckCommunicate() {
  VOID *Table = NULL;
  EFI_STATUS TableStatus = FindConfigurationTable(&gSmmCommRegionTableGuid, &Table);
  PROBE_LINE Region = {};
  if (TableStatus == EFI_SUCCESS) {
    const SMM_COMM_REGION_TABLE_HEADER *Header = static_cast<const SMM_COMM_REGION_TABLE_HEADER *>(Table);
    Region.Str("version ").Dec(Header->Version).Str(", ").Dec(Header->DescriptorCount).Str(" descriptors of ");
    Region.Dec(Header->DescriptorSize).Str(" bytes");
    // Entries may be longer than the declared structure but not shorter, because its fields are
    // read from each of them.
    bool Sane = Header->DescriptorCount != 0 && Header->DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR);
    ProbeCheck("SmmCommRegionTable", Sane, Region);
  } else {
    ProbeSkip("SmmCommRegionTable", "no SmmCommRegionTable in the configuration table");
  }

  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = NULL;
  EFI_STATUS Status = mProbeBootServices->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, NULL,
                                                         reinterpret_cast<VOID **>(&Communication));
  if (Status == EFI_NOT_FOUND) {
    ProbeSkip("SmmCommunication.Communicate.UnownedGuid",
              "EFI_SMM_COMMUNICATION_PROTOCOL not installed: firmware without SMM");
    return;
  }
  PROBE_LINE Detail = {};
  if (Status != EFI_SUCCESS || Communication == NULL) {
    ProbeFail("SmmCommunication.Communicate.UnownedGuid", Detail.Str("LocateProtocol ").Status(Status));
    return;
  }
  // Stays zero unless CommunicationBuffer allocates a page of its own.
  EFI_PHYSICAL_ADDRESS Allocated = 0;
  UINT8 *Buffer = CommunicationBuffer(Detail, &Allocated);
  if (Buffer == NULL) {
    ProbeFail("SmmCommunication.Communicate.UnownedGuid", Detail.Str("no buffer for the message"));
    return;
  }
  EFI_SMM_COMMUNICATE_HEADER *Message = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(Buffer);
  Message->HeaderGuid = kUnownedHandlerGuid;
  Message->MessageLength = kMessageLength;
  ProbeFill(Message->Data, kMessageLength, 0x42);
  // Size covers header and data together, whereas MessageLength counts the data alone. The call
  // may change Size, so the report shows what it holds afterwards.
  UINTN Size = SMM_COMMUNICATE_HEADER_SIZE + kMessageLength;
  Status = Communication->Communicate(Communication, Message, &Size);

  // The expected bytes are made again in separate memory, because the message buffer is the very
  // thing that might have been changed.
  UINT8 Expected[kMessageLength];
  ProbeFill(Expected, sizeof Expected, 0x42);
  bool HeaderKept = ProbeGuidEqual(Message->HeaderGuid, kUnownedHandlerGuid);
  bool DataKept = ProbeBytesEqual(Message->Data, Expected, kMessageLength);
  // Detail already names the buffer that CommunicationBuffer chose, so the text goes on after a
  // colon.
  Detail.Str(": ").Status(Status).Str(", size after ").Dec(Size).Str(HeaderKept ? ", header kept" : ", header changed");
  Detail.Str(DataKept ? ", data kept" : ", data changed");
  // No handler owns the GUID: the firmware answers success or not-found, and nothing is written.
  bool Passed = (Status == EFI_SUCCESS || Status == EFI_NOT_FOUND) && HeaderKept && DataKept;
  ProbeCheck("SmmCommunication.Communicate.UnownedGuid", Passed, Detail);
  // Only a page allocated here is given back; a region from the table belongs to the firmware.
  if (Allocated != 0) {
    (VOID)mProbeBootServices->FreePages(Allocated, 1);
  }
}

// Neither check needs the other's outcome, so the message is tried even when SMM base was skipped
// or failed.
VOID RunSmmChecks() {
  CheckSmmBase();
  CheckCommunicate();
}

}  // extern "C"
