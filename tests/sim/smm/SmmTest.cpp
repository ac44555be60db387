// The simulated SMM core: CPU mode, SMRAM protection, the SMM system table and its pool, the
// SMM handle database with notifications, the root SMI handlers by GUID and Communicate's
// dispatch through them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Protocol/SmmBootSignals.h"
#include "Protocol/SmmReadyToLock.h"
#include "sim/ActivePlatform.h"
#include "sim/smm/Smm.h"
#include "sim/image/CallIntoImage.h"
#include "sim/smm/VaultHandler.h"
#include "vault/VaultMessages.h"

namespace {

constexpr EFI_GUID kTestGuid = {0x1B2C3D4E, 0x5F60, 0x4172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xFA}};
// Has to differ from kTestGuid: tests use it for a message without an owner, and for a second
// registration that must not be mixed up with the first.
constexpr EFI_GUID kOtherGuid = {0x0A1B2C3D, 0x4E5F, 0x4061, {0x72, 0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9}};

// The declaration order is a rule: smm refers to faults, and active points at both, so they are
// built in this order and torn down in reverse.
class SmmTest : public ::testing::Test {
 protected:
  sim::FaultLog faults;
  sim::Smm smm{faults};
  // Table services such as SmmAllocatePool take no argument that says which simulator they belong
  // to, so the log and the core under test are made the active ones for the length of each test.
  sim::ActivePlatformScope active{{.faults = &faults, .smm = &smm}};

  bool HasFault(const std::string& kind) const {
    for (const auto& fault : faults.All()) {
      if (fault.kind == kind) {
        return true;
      }
    }
    return false;
  }
};

// The notification functions record what they saw, including the CPU's mode.
struct NotifySeen {
  int calls = 0;
  bool inSmm = false;
  void* interface = nullptr;
};
// Global because a notification function is a plain function pointer without a context argument. A
// test that reads these values resets them first, or it would count an earlier test's calls.
NotifySeen gSeen;
// Must be set before an installation can trigger RecordNotify, which dereferences it without a
// check.
sim::Smm* gSmmUnderTest = nullptr;

EFI_STATUS EFIAPI RecordNotify(const EFI_GUID*, VOID* Interface, EFI_HANDLE) {
  ++gSeen.calls;
  gSeen.inSmm = gSmmUnderTest->InSmm();
  gSeen.interface = Interface;
  return EFI_SUCCESS;
}

TEST_F(SmmTest, InSmmFollowsNestedEntriesAndSmramIsOpenOnlyInside) {
  // Starts as TRUE, the opposite of the expected answer, so a call that succeeds without writing
  // its output is caught.
  BOOLEAN inSmm = TRUE;
  EFI_SMM_BASE2_PROTOCOL* base2 = smm.Base2Protocol();
  ASSERT_EQ(base2->InSmm(base2, &inSmm), EFI_SUCCESS);
  EXPECT_FALSE(inSmm);
  EXPECT_FALSE(smm.smram().IsOpen());
  {
    // Each SmmEntry stays in SMM until its scope ends. The depth goes 1, 2, 1, 0 here, and only
    // the last step may close SMRAM.
    sim::SmmEntry outer(smm);
    {
      sim::SmmEntry inner(smm);
      ASSERT_EQ(base2->InSmm(base2, &inSmm), EFI_SUCCESS);
      EXPECT_TRUE(inSmm);
    }
    // Leaving the inner entry keeps the CPU in SMM and SMRAM open.
    ASSERT_EQ(base2->InSmm(base2, &inSmm), EFI_SUCCESS);
    EXPECT_TRUE(inSmm);
    EXPECT_TRUE(smm.smram().IsOpen());
  }
  ASSERT_EQ(base2->InSmm(base2, &inSmm), EFI_SUCCESS);
  EXPECT_FALSE(inSmm);
  EXPECT_FALSE(smm.smram().IsOpen());
  EXPECT_EQ(base2->InSmm(base2, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SmmTest, SmstIsHandedOutOnlyInsideSmmAndLivesInSmram) {
  EFI_SMM_BASE2_PROTOCOL* base2 = smm.Base2Protocol();
  EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  // Outside SMM the location is refused and the output stays null, so the caller never learns the
  // table's address this way.
  EXPECT_EQ(base2->GetSmstLocation(base2, &smst), EFI_UNSUPPORTED);
  EXPECT_EQ(smst, nullptr);
  sim::SmmEntry entry(smm);
  ASSERT_EQ(base2->GetSmstLocation(base2, &smst), EFI_SUCCESS);
  ASSERT_EQ(smst, smm.SystemTable());
  // Checks the table's full extent, not just its first byte.
  EXPECT_TRUE(smm.smram().Contains(reinterpret_cast<std::uint64_t>(smst), sizeof *smst));
  EXPECT_EQ(smst->Hdr.Signature, SMM_SMST_SIGNATURE);
  EXPECT_EQ(smst->Hdr.HeaderSize, sizeof(EFI_SMM_SYSTEM_TABLE2));
  EXPECT_EQ(smst->NumberOfCpus, 1u);
  EXPECT_EQ(base2->GetSmstLocation(base2, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SmmTest, PoolAllocatesInSmramAndRefusesMisuse) {
  sim::SmmEntry entry(smm);
  EFI_SMM_SYSTEM_TABLE2* smst = smm.SystemTable();
  VOID* block = nullptr;
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 24, &block), EFI_SUCCESS);
  EXPECT_TRUE(smm.smram().Contains(reinterpret_cast<std::uint64_t>(block), 24));
  // Writes the block to its last byte, which shows all 24 are usable, and leaves a known value for
  // the free to overwrite.
  std::memset(block, 0x5A, 24);
  // The output is the same variable on purpose: a refused allocation must not change it, since the
  // free below still needs the first block's address.
  EXPECT_EQ(smst->SmmAllocatePool(EfiBootServicesData, 24, &block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 24, nullptr), EFI_INVALID_PARAMETER);

  ASSERT_EQ(smst->SmmFreePool(block), EFI_SUCCESS);
  // SMRAM stays readable while the CPU is in SMM, so the freed block can be inspected: its first
  // byte is the poison and no longer 0x5A.
  EXPECT_EQ(static_cast<std::uint8_t*>(block)[0], sim::kSmramFreedPoison);
  // Has to come before the second free. The refused allocations above return an error without
  // recording a fault, whereas freeing an unknown block does both.
  EXPECT_TRUE(faults.Empty());
  EXPECT_EQ(smst->SmmFreePool(block), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(HasFault("smm-pool-free-unknown"));

  // Arms exactly one failure: the next allocation runs out of resources and the one after it
  // succeeds again.
  smm.FailNextPoolAllocations(1);
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 8, &block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 8, &block), EFI_SUCCESS);
}

TEST_F(SmmTest, SmstServicesRefuseOutsideSmm) {
  EFI_SMM_SYSTEM_TABLE2* smst = smm.SystemTable();
  EFI_SMM_ALLOCATE_POOL allocate = nullptr;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY registerNotify = nullptr;
  // The members are copied inside SMM because the table lives in SMRAM, which is closed outside.
  // The calls below then test the services' own check, not the memory protection.
  smm.RunInSmm([&] {
    allocate = smst->SmmAllocatePool;
    registerNotify = smst->SmmRegisterProtocolNotify;
  });
  VOID* block = nullptr;
  // Both services refuse through their status and also record a fault, so a caller that ignores
  // the status is still noticed.
  EXPECT_EQ(allocate(EfiRuntimeServicesData, 8, &block), EFI_ACCESS_DENIED);
  VOID* key = nullptr;
  EXPECT_EQ(registerNotify(&kTestGuid, RecordNotify, &key), EFI_ACCESS_DENIED);
  EXPECT_TRUE(HasFault("smm-service-outside-smm"));
}

TEST_F(SmmTest, MembersWithoutAServiceRecordAFault) {
  sim::SmmEntry entry(smm);
  EFI_SMM_SYSTEM_TABLE2* smst = smm.SystemTable();
  EFI_PHYSICAL_ADDRESS memory = 0;
  UINTN size = 0;
  EFI_HANDLE handle = nullptr;
  VOID* interface = nullptr;
  // A braced list is evaluated from left to right, and each call both returns a status and records
  // a fault. Adding a member here raises the expected number of faults by itself.
  std::vector<EFI_STATUS> statuses = {
      smst->SmmInstallConfigurationTable(smst, &kTestGuid, nullptr, 0),
      smst->SmmIo.Mem.Read(&smst->SmmIo, 0, 0, 1, &memory),
      smst->SmmIo.Io.Write(&smst->SmmIo, 0, 0x80, 1, &memory),
      smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &memory),
      smst->SmmFreePages(memory, 1),
      smst->SmmStartupThisAp(nullptr, 0, nullptr),
      smst->SmmUninstallProtocolInterface(handle, &kTestGuid, nullptr),
      smst->SmmHandleProtocol(handle, &kTestGuid, &interface),
      smst->SmmLocateHandle(AllHandles, nullptr, nullptr, &size, nullptr),
  };
  for (EFI_STATUS status : statuses) {
    EXPECT_EQ(status, EFI_UNSUPPORTED);
  }
  std::size_t recorded = 0;
  for (const auto& fault : faults.All()) {
    // The comparison adds 1 for a matching fault and 0 for others.
    recorded += fault.kind == "smm-unsupported-service";
  }
  EXPECT_EQ(recorded, statuses.size());
}

TEST_F(SmmTest, InstallationNotifiesInsideSmmAndANullFunctionUndoesTheRegistration) {
  gSeen = {};
  gSmmUnderTest = &smm;
  VOID* key = nullptr;
  int marker = 0;
  smm.RunInSmm([&] {
    ASSERT_EQ(smm.SystemTable()->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, RecordNotify, &key),
              EFI_SUCCESS);
  });
  ASSERT_NE(key, nullptr);
  // Called from outside SMM, yet the function must see the CPU in SMM: InstallProtocol enters SMM
  // itself before it notifies.
  ASSERT_EQ(smm.InstallProtocol(gEfiSmmReadyToLockProtocolGuid, &marker), EFI_SUCCESS);
  EXPECT_EQ(gSeen.calls, 1);
  EXPECT_TRUE(gSeen.inSmm);
  EXPECT_EQ(gSeen.interface, &marker);
  // Another protocol does not reach this registration.
  ASSERT_EQ(smm.InstallProtocol(gSmmExitBootSignalProtocolGuid), EFI_SUCCESS);
  EXPECT_EQ(gSeen.calls, 1);

  smm.RunInSmm([&] {
    // With a null function the same service removes a registration instead of adding one, and the
    // key says which.
    EFI_SMM_SYSTEM_TABLE2* smst = smm.SystemTable();
    // The key must be undone with its own protocol.
    EXPECT_EQ(smst->SmmRegisterProtocolNotify(&gSmmExitBootSignalProtocolGuid, nullptr, &key), EFI_NOT_FOUND);
    // Succeeds only because the attempt with the wrong protocol left the registration in place.
    // The repeat below then finds nothing to remove.
    EXPECT_EQ(smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, nullptr, &key), EFI_SUCCESS);
    EXPECT_EQ(smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, nullptr, &key), EFI_NOT_FOUND);
    EXPECT_EQ(smst->SmmRegisterProtocolNotify(nullptr, RecordNotify, &key), EFI_INVALID_PARAMETER);
  });
  // Installs the same protocol again now that the registration is undone, so the call count must
  // stay at 1.
  ASSERT_EQ(smm.InstallProtocol(gEfiSmmReadyToLockProtocolGuid), EFI_SUCCESS);
  EXPECT_EQ(gSeen.calls, 1);
  EXPECT_EQ(smm.LiveRegistrations(gEfiSmmReadyToLockProtocolGuid), 0u);
}

TEST_F(SmmTest, LocateProtocolWithAKeyReturnsEachNewInstanceOnce) {
  sim::SmmEntry entry(smm);
  EFI_SMM_SYSTEM_TABLE2* smst = smm.SystemTable();
  int first = 1;
  int second = 2;
  VOID* key = nullptr;
  // Registered before anything is installed, so both instances below count as new for this key.
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&kTestGuid, RecordNotify, &key), EFI_SUCCESS);
  // Needed although this test checks no notification: the installations below call RecordNotify,
  // which uses this pointer.
  gSmmUnderTest = &smm;
  EFI_HANDLE handle = nullptr;
  // A null handle asks for a new one and receives it. The next call reuses it, and is refused
  // because one handle carries a protocol only once.
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&handle, &kTestGuid, EFI_NATIVE_INTERFACE, &first), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmInstallProtocolInterface(&handle, &kTestGuid, EFI_NATIVE_INTERFACE, &second),
            EFI_INVALID_PARAMETER);
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&other, &kTestGuid, EFI_NATIVE_INTERFACE, &second), EFI_SUCCESS);

  VOID* found = nullptr;
  // Each lookup with the key consumes one pending instance: first, then second, then not found.
  ASSERT_EQ(smst->SmmLocateProtocol(&kTestGuid, key, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &first);
  ASSERT_EQ(smst->SmmLocateProtocol(&kTestGuid, key, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &second);
  EXPECT_EQ(smst->SmmLocateProtocol(&kTestGuid, key, &found), EFI_NOT_FOUND);
  // Without a key nothing is consumed and nothing is remembered, so the first instance comes back
  // even though the key has passed it.
  ASSERT_EQ(smst->SmmLocateProtocol(&kTestGuid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &first);
  EXPECT_EQ(smst->SmmLocateProtocol(&kOtherGuid, nullptr, &found), EFI_NOT_FOUND);
  // A failed lookup clears the output; the pointer left by the previous success must not survive.
  EXPECT_EQ(found, nullptr);
}

// A message for kTestGuid with `payload` bytes of data behind the header.
std::vector<std::uint8_t> Message(const EFI_GUID& guid, std::uint64_t payload) {
  // Fills header and data with 0xC3 so that a byte a handler changes stands out, then overwrites
  // the header fields.
  std::vector<std::uint8_t> bytes(SMM_COMMUNICATE_HEADER_SIZE + payload, 0xC3);
  std::memcpy(bytes.data(), &guid, sizeof guid);
  // The length follows the 16-byte GUID and counts the data alone, without the header.
  std::memcpy(bytes.data() + 16, &payload, sizeof payload);
  return bytes;
}

TEST_F(SmmTest, CommunicateHandsTheWholeMessageToItsHandlerInsideSmm) {
  // The three values start out opposite to what the first call must produce, so a handler that
  // never ran cannot pass.
  std::size_t seenSize = 0;
  bool seenFromSmm = true;
  bool ranInSmm = false;
  smm.RegisterHandler(kTestGuid, [&](std::span<std::uint8_t> message, bool fromSmm) {
    seenSize = message.size();
    seenFromSmm = fromSmm;
    ranInSmm = smm.InSmm();
    // Changes the first data byte, to show below that the handler's answer reaches the sender's
    // buffer.
    message[SMM_COMMUNICATE_HEADER_SIZE] = 0x42;
    return EFI_SUCCESS;
  });
  auto message = Message(kTestGuid, 8);
  UINTN size = message.size() + 16;  // a buffer larger than the message is fine
  EFI_SMM_COMMUNICATION_PROTOCOL* communication = smm.CommunicationProtocol();
  ASSERT_EQ(communication->Communicate(communication, message.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(seenSize, SMM_COMMUNICATE_HEADER_SIZE + 8);
  EXPECT_FALSE(seenFromSmm);
  EXPECT_TRUE(ranInSmm);
  EXPECT_FALSE(smm.InSmm());
  EXPECT_EQ(message[SMM_COMMUNICATE_HEADER_SIZE], 0x42);
  // The size is both input and output: it went in as header plus 24 and comes back as header plus
  // 8, the length of the message itself.
  EXPECT_EQ(size, SMM_COMMUNICATE_HEADER_SIZE + 8);

  smm.RunInSmm([&] {
    // A fresh variable, since Communicate writes the size back. This time the sender is already in
    // SMM, and the handler must be told so.
    UINTN again = message.size();
    ASSERT_EQ(communication->Communicate(communication, message.data(), &again), EFI_SUCCESS);
  });
  EXPECT_TRUE(seenFromSmm);
  ASSERT_EQ(smm.CommunicateLog().size(), 2u);
  EXPECT_TRUE(smm.CommunicateLog()[1].fromSmm);
}

TEST_F(SmmTest, CommunicateRefusesBadBuffersBeforeAnyHandlerRuns) {
  int runs = 0;
  smm.RegisterHandler(kTestGuid, [&](std::span<std::uint8_t>, bool) {
    ++runs;
    return EFI_SUCCESS;
  });
  EFI_SMM_COMMUNICATION_PROTOCOL* communication = smm.CommunicationProtocol();
  auto message = Message(kTestGuid, 8);

  // The header announces 8 data bytes and the size leaves room for 7, so the message does not fit.
  UINTN tooSmall = SMM_COMMUNICATE_HEADER_SIZE + 7;  // MessageLength does not fit CommSize
  EXPECT_EQ(communication->Communicate(communication, message.data(), &tooSmall), EFI_BAD_BUFFER_SIZE);
  // One byte short of a header: there is no complete length to compare, hence a different status
  // from the case above.
  UINTN headerless = SMM_COMMUNICATE_HEADER_SIZE - 1;
  EXPECT_EQ(communication->Communicate(communication, message.data(), &headerless), EFI_INVALID_PARAMETER);
  UINTN size = message.size();
  EXPECT_EQ(communication->Communicate(communication, nullptr, &size), EFI_INVALID_PARAMETER);

  // A message for a GUID nobody owns: not found, and the buffer stays as it was.
  auto unowned = Message(kOtherGuid, 8);
  auto before = unowned;
  size = unowned.size();
  EXPECT_EQ(communication->Communicate(communication, unowned.data(), &size), EFI_NOT_FOUND);
  EXPECT_EQ(unowned, before);

  // A buffer in SMRAM, sent from outside SMM, is refused without being read.
  VOID* inSmram = nullptr;
  // The message is valid and its handler is registered, so only its place in SMRAM can cause the
  // refusal below.
  smm.RunInSmm([&] {
    ASSERT_EQ(smm.SystemTable()->SmmAllocatePool(EfiRuntimeServicesData, message.size(), &inSmram), EFI_SUCCESS);
    std::memcpy(inSmram, message.data(), message.size());
  });
  size = message.size();
  EXPECT_EQ(communication->Communicate(communication, inSmram, &size), EFI_ACCESS_DENIED);
  // Counts over all the refusals above: none of them may reach the handler.
  EXPECT_EQ(runs, 0);
  // The same buffer is accepted once the sender is in SMM itself, so it is the sender's mode that
  // decides.
  smm.RunInSmm([&] {
    UINTN inside = message.size();
    EXPECT_EQ(communication->Communicate(communication, inSmram, &inside), EFI_SUCCESS);
  });
  EXPECT_EQ(runs, 1);
}

// Root handlers as an image registers them: what each call saw.
struct RootSeen {
  std::vector<int> order;
  const void* context = nullptr;
  std::uint64_t buffer = 0;
  UINTN size = 0;
  bool guarded = false;  // called inside a guard, as every call into an image is
};
// Global for the same reason as gSeen: root handlers are plain functions, and Context carries only
// what the sender passes. Tests that read it reset it first.
RootSeen gRoot;

EFI_STATUS EFIAPI FirstRootHandler(EFI_HANDLE, const VOID* Context, VOID* CommBuffer, UINTN* CommBufferSize) {
  gRoot.order.push_back(1);
  gRoot.guarded = sim::image_call::Active();
  gRoot.context = Context;
  gRoot.buffer = reinterpret_cast<std::uint64_t>(CommBuffer);
  // Both pointers are checked because a dispatch may come without data.
  gRoot.size = CommBufferSize != nullptr ? *CommBufferSize : 0;
  if (CommBuffer != nullptr) {
    static_cast<std::uint8_t*>(CommBuffer)[0] = 0x5A;
  }
  return EFI_SUCCESS;
}
// Returns a warning where the first handler returns success, so the result of a dispatch shows
// whose status came out.
EFI_STATUS EFIAPI SecondRootHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
  gRoot.order.push_back(2);
  return EFI_WARN_WRITE_FAILURE;
}

TEST_F(SmmTest, SmiManageRunsTheRootHandlersOfItsGuidInRegistrationOrder) {
  gRoot = {};
  sim::SmmEntry entry(smm);
  EFI_SMM_SYSTEM_TABLE2* smst = smm.SystemTable();
  EFI_HANDLE first = nullptr;
  EFI_HANDLE second = nullptr;
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(smst->SmiHandlerRegister(FirstRootHandler, &kTestGuid, &first), EFI_SUCCESS);
  ASSERT_EQ(smst->SmiHandlerRegister(SecondRootHandler, &kTestGuid, &second), EFI_SUCCESS);
  ASSERT_EQ(smst->SmiHandlerRegister(SecondRootHandler, &kOtherGuid, &other), EFI_SUCCESS);
  // The dispatch handle is itself memory in SMRAM, which is why later tests count live blocks to
  // find handles left behind.
  EXPECT_TRUE(smm.OverlapsSmram(reinterpret_cast<std::uint64_t>(first), 1));
  EXPECT_NE(first, second);

  std::array<std::uint8_t, 8> data{};
  UINTN size = data.size();
  int context = 0;
  // The second handler's warning is returned although the first succeeded. The handler registered
  // for kOtherGuid must not run, so the order is 1, 2 and not 1, 2, 2.
  EXPECT_EQ(smst->SmiManage(&kTestGuid, &context, data.data(), &size), EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(gRoot.order, (std::vector<int>{1, 2}));
  EXPECT_EQ(gRoot.context, &context);
  // From SMM code the handler gets the caller's own buffer, not a copy, unlike a message that
  // arrives through Communicate.
  EXPECT_EQ(gRoot.buffer, reinterpret_cast<std::uint64_t>(data.data()));
  EXPECT_EQ(gRoot.size, data.size());
  EXPECT_EQ(data[0], 0x5A);
  EXPECT_TRUE(gRoot.guarded);

  // Unregistered, a handler no longer runs; its handle is then unknown.
  gRoot = {};
  ASSERT_EQ(smst->SmiHandlerUnRegister(second), EFI_SUCCESS);
  EXPECT_EQ(smst->SmiHandlerUnRegister(second), EFI_INVALID_PARAMETER);
  // With the second handler gone, the result is the first one's success. Once that one is gone
  // too, the GUID has no handler and the answer is not found.
  EXPECT_EQ(smst->SmiManage(&kTestGuid, nullptr, data.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(gRoot.order, (std::vector<int>{1}));
  ASSERT_EQ(smst->SmiHandlerUnRegister(first), EFI_SUCCESS);
  EXPECT_EQ(smst->SmiManage(&kTestGuid, nullptr, data.data(), &size), EFI_NOT_FOUND);
  EXPECT_EQ(smst->SmiHandlerRegister(nullptr, &kTestGuid, &first), EFI_INVALID_PARAMETER);
  // Unknown handles and a null function are refused by status alone and leave no fault.
  EXPECT_TRUE(faults.Empty());
}

TEST_F(SmmTest, RootHandlerServicesRefuseOutsideSmm) {
  // The members are taken from the table inside SMM; outside it SMRAM cannot be read.
  EFI_SMM_INTERRUPT_REGISTER registerHandler = nullptr;
  EFI_SMM_INTERRUPT_MANAGE manage = nullptr;
  EFI_SMM_INTERRUPT_UNREGISTER unregister = nullptr;
  smm.RunInSmm([&] {
    registerHandler = smm.SystemTable()->SmiHandlerRegister;
    manage = smm.SystemTable()->SmiManage;
    unregister = smm.SystemTable()->SmiHandlerUnRegister;
  });
  EFI_HANDLE handle = nullptr;
  UINTN size = 0;
  EXPECT_EQ(registerHandler(FirstRootHandler, &kTestGuid, &handle), EFI_ACCESS_DENIED);
  EXPECT_EQ(manage(&kTestGuid, nullptr, nullptr, &size), EFI_ACCESS_DENIED);
  // The handle is still null because the registration was refused. Access denied rather than
  // invalid parameter shows that the CPU mode is checked before the handle.
  EXPECT_EQ(unregister(handle), EFI_ACCESS_DENIED);
  EXPECT_TRUE(HasFault("smm-service-outside-smm"));
}

// Communicate reaches an image's root handler with the data of a copy in SMRAM, and the
// sender's buffer gets the handler's changes back; the sender cannot race the handler.
TEST_F(SmmTest, CommunicateDispatchesACopyInSmramThroughSmiManage) {
  gRoot = {};
  EFI_HANDLE dispatch = nullptr;
  smm.RunInSmm([&] {
    ASSERT_EQ(smm.SystemTable()->SmiHandlerRegister(FirstRootHandler, &kTestGuid, &dispatch), EFI_SUCCESS);
  });
  auto message = Message(kTestGuid, 8);
  UINTN size = message.size();
  EFI_SMM_COMMUNICATION_PROTOCOL* communication = smm.CommunicationProtocol();
  ASSERT_EQ(communication->Communicate(communication, message.data(), &size), EFI_SUCCESS);
  // The sender's vector lies outside SMRAM, so an address inside it proves that the handler worked
  // on a copy.
  EXPECT_TRUE(smm.OverlapsSmram(gRoot.buffer, 8));
  // A root handler sees only the 8 data bytes; the header is taken off before the call.
  EXPECT_EQ(gRoot.size, 8u);
  EXPECT_EQ(message[SMM_COMMUNICATE_HEADER_SIZE], 0x5A);
  EXPECT_TRUE(smm.HasHandler(kTestGuid));
  EXPECT_FALSE(smm.HasHandler(kOtherGuid));
}

// SMM code calls SmiManage with the data alone; a platform handler still reads a whole
// message, from a sender in SMM, and its answer reaches the caller's buffer.
TEST_F(SmmTest, APlatformHandlerServesSmiManageFromSmmCode) {
  std::size_t seen = 0;
  bool seenFromSmm = false;
  smm.RegisterHandler(kTestGuid, [&](std::span<std::uint8_t> message, bool fromSmm) {
    seen = message.size();
    seenFromSmm = fromSmm;
    // Copied out instead of cast, which avoids assuming that the byte span is aligned for the
    // header type.
    EFI_SMM_COMMUNICATE_HEADER header;
    std::memcpy(&header, message.data(), sizeof header);
    EXPECT_EQ(std::memcmp(&header.HeaderGuid, &kTestGuid, sizeof kTestGuid), 0);
    EXPECT_EQ(header.MessageLength, 4u);
    // Writes the last data byte: offset 3 behind the header must land in data[3] of the caller's
    // buffer, which has no header.
    message[SMM_COMMUNICATE_HEADER_SIZE + 3] = 0x77;
    return EFI_SUCCESS;
  });
  std::array<std::uint8_t, 4> data{};
  UINTN size = data.size();
  smm.RunInSmm([&] { EXPECT_EQ(smm.SystemTable()->SmiManage(&kTestGuid, nullptr, data.data(), &size), EFI_SUCCESS); });
  // The caller passed 4 bytes and the handler saw the header size plus 4, so a header was built in
  // front of the data.
  EXPECT_EQ(seen, SMM_COMMUNICATE_HEADER_SIZE + 4);
  EXPECT_TRUE(seenFromSmm);
  EXPECT_EQ(data[3], 0x77);
  // Registering the GUID again replaces the platform's handler rather than adding one.
  int replaced = 0;
  smm.RegisterHandler(kTestGuid, [&](std::span<std::uint8_t>, bool) {
    ++replaced;
    return EFI_SUCCESS;
  });
  // Cleared so that the final check can tell that the replaced handler did not run again.
  seen = 0;
  smm.RunInSmm([&] { (void)smm.SystemTable()->SmiManage(&kTestGuid, nullptr, data.data(), &size); });
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(seen, 0u);
}

// A platform registration names itself alone: undoing it after it was replaced leaves the
// replacement, and taking every platform handler away leaves the images' root handlers.
TEST_F(SmmTest, APlatformRegistrationUndoesOnlyItself) {
  int firstRuns = 0;
  int secondRuns = 0;
  // The returned value identifies this one registration and not the GUID, which is what lets an
  // outdated one be told apart below.
  auto first = smm.RegisterHandler(kTestGuid, [&](std::span<std::uint8_t>, bool) {
    ++firstRuns;
    return EFI_SUCCESS;
  });
  auto second = smm.RegisterHandler(kTestGuid, [&](std::span<std::uint8_t>, bool) {
    ++secondRuns;
    return EFI_SUCCESS;
  });
  EXPECT_NE(first, second);
  smm.UnregisterHandler(first);  // replaced already: nothing to undo
  auto message = Message(kTestGuid, 8);
  UINTN size = message.size();
  EXPECT_EQ(smm.Communicate(message.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(firstRuns, 0);
  EXPECT_EQ(secondRuns, 1);
  smm.UnregisterHandler(second);
  // Undoing the same registration twice does nothing the second time, and the check at the end
  // shows that it records no fault.
  smm.UnregisterHandler(second);
  size = message.size();
  EXPECT_EQ(smm.Communicate(message.data(), &size), EFI_NOT_FOUND);

  (void)smm.RegisterHandler(kTestGuid, [](std::span<std::uint8_t>, bool) { return EFI_SUCCESS; });
  (void)smm.RegisterHandler(kOtherGuid, [](std::span<std::uint8_t>, bool) { return EFI_SUCCESS; });
  EFI_HANDLE image = nullptr;
  // An image's root handler shares kOtherGuid with a platform handler, so removing by GUID instead
  // of by owner would take it away too.
  smm.RunInSmm([&] { ASSERT_EQ(smm.SmiHandlerRegister(FirstRootHandler, &kOtherGuid, &image), EFI_SUCCESS); });
  // Taken with three registrations alive: two from the platform and one from the image. The
  // removal must free two blocks and keep the third.
  const std::size_t before = smm.smram().LiveBlocks();
  smm.UnregisterPlatformHandlers();
  EXPECT_FALSE(smm.HasHandler(kTestGuid));
  ASSERT_EQ(smm.RootHandlerEntries().size(), 1u);
  EXPECT_EQ(smm.RootHandlerEntries()[0].function, reinterpret_cast<const void*>(&FirstRootHandler));
  EXPECT_EQ(smm.smram().LiveBlocks(), before - 2) << "the dispatch handles go back to the pool";
  EXPECT_TRUE(faults.Empty());
}

// A vault that goes away while registered takes its registration along; one whose
// registration another vault replaced leaves that one answering.
TEST_F(SmmTest, AVaultGoneIsNoLongerCalled) {
  const std::size_t baseline = smm.smram().LiveBlocks();
  auto message = Message(VaultHandlerGuid, 4);  // too short for a request: the vault refuses it
  // Each send needs a fresh size because Communicate writes it back.
  auto send = [&] {
    UINTN size = message.size();
    return smm.Communicate(message.data(), &size);
  };
  // Created but not registered yet. It is held by pointer so that the test can destroy it at a
  // chosen moment, before the blocks are counted.
  auto kept = std::make_unique<sim::VaultHandler>(smm);
  {
    sim::VaultHandler passing(smm);
    passing.Register();
    // The vault's own refusal serves as proof that it was reached; with no vault registered the
    // answer is not found.
    EXPECT_EQ(send(), EFI_BAD_BUFFER_SIZE);
  }
  EXPECT_EQ(send(), EFI_NOT_FOUND);
  {
    sim::VaultHandler replaced(smm);
    replaced.Register();
    // Takes over the GUID while the other vault still exists. When that one is destroyed at the
    // end of the scope, it must not remove this registration.
    kept->Register();
  }
  EXPECT_EQ(send(), EFI_BAD_BUFFER_SIZE);
  // A refused request is logged as well. It is the only one, because the first message went to the
  // vault that is gone.
  EXPECT_EQ(kept->Requests().size(), 1u);
  kept.reset();
  EXPECT_EQ(send(), EFI_NOT_FOUND);
  EXPECT_EQ(smm.smram().LiveBlocks(), baseline) << "no dispatch handle is left behind";
}

// SMRAM's protection changes when the CPU enters or leaves SMM and at no other time: not for
// the platform's own bookkeeping, nor for the host reading SMRAM.
TEST_F(SmmTest, SmramSwitchesOnlyWhenTheCpuChangesMode) {
  (void)smm.RegisterHandler(kTestGuid, [](std::span<std::uint8_t>, bool) { return EFI_SUCCESS; });
  auto message = Message(kTestGuid, 8);
  auto unknown = Message(kOtherGuid, 8);
  struct Case {
    const char* what;
    bool senderInSmm;
    std::function<void()> act;
    // Changes of SMRAM's protection caused by the action alone: opening and closing count as one
    // each.
    std::uint64_t switches;
  };
  // The returned function keeps a reference to the bytes, so the message must outlive the case
  // table. It also checks the status, so a count of 0 cannot come from a send that failed
  // unexpectedly.
  auto send = [&](std::vector<std::uint8_t>& bytes, EFI_STATUS expected) {
    return [&bytes, expected, this] {
      UINTN size = bytes.size();
      EXPECT_EQ(smm.Communicate(bytes.data(), &size), expected);
    };
  };
  const Case cases[] = {
      {"a message from outside SMM: one entry, one exit", false, send(message, EFI_SUCCESS), 2},
      {"a message from a sender already in SMM", true, send(message, EFI_SUCCESS), 0},
      {"a message no handler takes, refused outside SMM", false, send(unknown, EFI_NOT_FOUND), 0},
      {"the platform registering a handler and taking it away", false,
       [&] { smm.UnregisterHandler(smm.RegisterHandler(kOtherGuid, [](std::span<std::uint8_t>, bool) { return EFI_SUCCESS; })); },
       0},
      {"the host reading SMRAM for itself", false,
       [&] { EXPECT_FALSE(smm.smram().HostView(smm.smram().Base(), 16).empty()); }, 0},
  };
  for (const Case& c : cases) {
    // Ends with each pass of the loop, so a case that starts in SMM leaves it before the next one
    // begins.
    std::optional<sim::SmmEntry> entry;
    if (c.senderInSmm) entry.emplace(smm);
    // Read after the sender's entry, so that the switch made by entering SMM is not charged to the
    // action. The comparison also comes before the entry ends.
    const std::uint64_t before = smm.smram().Switches();
    c.act();
    EXPECT_EQ(smm.smram().Switches() - before, c.switches) << c.what;
  }
}

}  // namespace
