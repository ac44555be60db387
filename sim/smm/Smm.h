// System management mode as images and platform code meet it: whether the CPU is in SMM,
// SMRAM and its pool, EFI_SMM_BASE2_PROTOCOL, EFI_SMM_SYSTEM_TABLE2 (itself in SMRAM), the
// SMM handle database with its protocol notifications, the root SMI handlers by GUID
// (SmiHandlerRegister, SmiManage), EFI_SMM_COMMUNICATION_PROTOCOL that dispatches through
// them, and the SMM lock after which SMM code must call nothing outside SMRAM.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Protocol/SmmBase2.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmSystemTable2.h"
#include "Uefi/Uefi.h"
#include "sim/base/EventSequence.h"
#include "sim/base/FaultLog.h"
#include "sim/dxe/PhysicalMemory.h"
#include "sim/smm/OsMemoryReads.h"
#include "sim/smm/Smram.h"

namespace sim {

// One Communicate as the platform saw it.
struct CommunicateCall {
  EFI_GUID headerGuid{};        // zero when the header could not be read
  std::uint64_t buffer = 0;     // address of the communicate buffer
  std::uint64_t commSize = 0;   // *CommSize as passed (0 when CommSize was NULL)
  bool fromSmm = false;
  bool delivered = false;       // a handler ran
  EFI_STATUS status = EFI_SUCCESS;
  std::uint64_t sequence = NextEventSequence();  // when it was logged, over all the platform's logs
};

// A registration or unregistration through SmmRegisterProtocolNotify.
struct SmmNotifyEvent {
  bool registered = false;  // false: a NULL function undid the registration
  EFI_GUID guid{};
  void* key = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  std::uint64_t sequence = NextEventSequence();  // when it was logged, over all the platform's logs
};

struct SmmInstalledProtocol {
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid{};
  void* interface = nullptr;
};

class Smm;

// The protocol interfaces handed to images, each with the SMM it belongs to. The protocol
// comes first: a member's `This` leads back to its instance, checked by the signature.
struct SmmBase2Instance {
  static constexpr std::uint64_t kSignature = 0x3245534142534F52ull;  // "ROSBASE2"
  EFI_SMM_BASE2_PROTOCOL protocol;
  std::uint64_t signature;
  Smm* owner;
  static SmmBase2Instance* From(const EFI_SMM_BASE2_PROTOCOL* This);  // nullptr: not an instance
};
struct SmmCommunicationInstance {
  static constexpr std::uint64_t kSignature = 0x4D4D4F43534F52ull;  // "ROSCOMM"
  EFI_SMM_COMMUNICATION_PROTOCOL protocol;
  std::uint64_t signature;
  Smm* owner;
  static SmmCommunicationInstance* From(const EFI_SMM_COMMUNICATION_PROTOCOL* This);
};

class Smm {
 public:
  // A handler receives the whole message, the communicate header included (24 +
  // MessageLength bytes), and whether the sender was itself in SMM; it returns the status
  // Communicate returns. It runs with the CPU in SMM.
  using Handler = std::function<EFI_STATUS(std::span<std::uint8_t> commBuffer, bool fromSmm)>;

  explicit Smm(FaultLog& faults, std::size_t smramSize = kDefaultSmramSize);
  ~Smm();
  Smm(const Smm&) = delete;
  Smm& operator=(const Smm&) = delete;

  // The SMST's services carry no `This`: they reach the active platform's SMM
  // (ActivePlatformScope).

  // The CPU's mode. Entries nest; SMRAM is accessible from the first entry to the last exit.
  bool InSmm() const { return depth_ > 0; }
  void Enter();
  void Leave();
  void RunInSmm(const std::function<void()>& body);
  // The nesting of SMM entries, and putting it back to what a guarded image call found
  // (sim/image/CallIntoImage) after that call ended abnormally.
  unsigned Depth() const { return depth_; }
  void RestoreDepth(unsigned depth);

  Smram& smram() { return smram_; }
  const Smram& smram() const { return smram_; }
  bool OverlapsSmram(std::uint64_t address, std::uint64_t length) const { return smram_.Overlaps(address, length); }
  FaultLog& faults() { return faults_; }
  // The one accessor SMM handlers read memory outside SMRAM through (OsMemoryReads.h).
  OsMemoryReads& osReads() { return osReads_; }
  // Platform memory: Communicate refuses a sender outside SMM whose buffer is neither wholly
  // in it nor on the sender's own stack. Without it (a bare SMM) only SMRAM is refused.
  void AttachMemory(const PhysicalMemory* ram) { ram_ = ram; }

  EFI_SMM_BASE2_PROTOCOL* Base2Protocol() { return &base2_->protocol; }
  EFI_SMM_COMMUNICATION_PROTOCOL* CommunicationProtocol() { return &communication_->protocol; }
  EFI_SMM_SYSTEM_TABLE2* SystemTable() const { return smst_; }

  // Platform SMI handlers, registered as root SMI handlers for `guid` through
  // SmiHandlerRegister. Registering a GUID again replaces the platform's handler for it. The
  // registration returned names this one registration, never a later one (0: none).
  using HandlerRegistration = std::uint64_t;
  HandlerRegistration RegisterHandler(const EFI_GUID& guid, Handler handler);
  void UnregisterHandler(const EFI_GUID& guid);
  // Nothing happens when the registration was replaced or undone already.
  void UnregisterHandler(HandlerRegistration registration);
  // Every platform handler goes; the images' root handlers stay.
  void UnregisterPlatformHandlers();
  bool HasHandler(const EFI_GUID& guid) const;  // any root handler, the images' included
  // Checks the sender's buffer, copies the message into SMRAM (each byte read once), runs
  // SmiManage for its HeaderGuid on the copy and copies the message back.
  EFI_STATUS Communicate(void* commBuffer, UINTN* commSize);
  const std::vector<CommunicateCall>& CommunicateLog() const { return communicateLog_; }
  // Empties the Communicate and notification logs (their storage is kept for what follows).
  void ClearLogs();
  // True for exactly the SMRAM copy Communicate is delivering now: a handler may accept it
  // from a sender outside SMM, whose own buffer was checked before the copy.
  bool IsDeliveredMessage(std::uint64_t address, std::uint64_t length) const;
  // The sender's own buffer behind the copy Communicate is delivering now, whose bytes the
  // copy replaces when the handler returns; 0 when no Communicate is delivering.
  std::uint64_t DeliveredFrom() const { return delivery_ ? delivery_->sender : 0; }

  // PI root SMI handler services (the SMST thunks call these); in SMM only.
  EFI_STATUS SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID* handlerType,
                                EFI_HANDLE* dispatchHandle);
  EFI_STATUS SmiHandlerUnRegister(EFI_HANDLE dispatchHandle);
  // Runs every handler for `handlerType` (NULL: the untyped root handlers) in registration
  // order; EFI_NOT_FOUND when there is none, else what the last handler returned.
  EFI_STATUS SmiManage(const EFI_GUID* handlerType, const VOID* context, VOID* commBuffer, UINTN* commSize);
  // The platform handler behind a dispatch handle, for the trampoline it is registered with.
  EFI_STATUS RunPlatformHandler(EFI_HANDLE dispatchHandle, VOID* commBuffer, UINTN* commSize);

  // The SMM lock: from the installation of EFI_SMM_READY_TO_LOCK_PROTOCOL in SMM (and after
  // ExitBootServices, which the DXE tables tell through NoteBootServicesExited) code in SMM
  // must call nothing that lives outside SMRAM.
  bool Locked() const { return locked_; }
  void Lock();
  // Records an "smm-callout" fault naming `what` when the CPU is in SMM under the lock, once
  // per SMM entry for a call repeated within it; returns whether the call is a callout.
  bool CheckCallout(std::string_view what);

  // SMST services (the thunks call these). Outside SMM each records a fault and refuses.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID** buffer);
  EFI_STATUS FreePool(VOID* buffer);
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                      VOID* interface);
  EFI_STATUS LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function, VOID** registration);

  // Platform side: installs `guid` on a new SMM handle with the CPU in SMM, so its
  // notifications run there (SMM ready-to-lock, the boot signals).
  EFI_STATUS InstallProtocol(const EFI_GUID& guid, void* interface = nullptr);
  std::vector<SmmInstalledProtocol> Installed() const;
  std::size_t LiveRegistrations(const EFI_GUID& guid) const;
  // The code the SMM core would call: notify functions by protocol, root handlers by type.
  struct CodeReference {
    EFI_GUID guid{};
    bool typed = true;  // false: an untyped root SMI handler
    const void* function = nullptr;
  };
  std::vector<CodeReference> NotifyFunctions() const;
  std::vector<CodeReference> RootHandlerEntries() const;
  const std::vector<SmmNotifyEvent>& NotifyLog() const { return notifyLog_; }

  // The next `count` SMM pool allocations fail with EFI_OUT_OF_RESOURCES.
  void FailNextPoolAllocations(unsigned count) { failPools_ = count; }

  // Faults on the SMST that members without a service record.
  void RecordUnsupported(const char* member);

 private:
  struct Registration {
    EFI_GUID guid{};
    EFI_SMM_NOTIFY_FN function = nullptr;
    void* key = nullptr;
    std::vector<void*> pending;  // interfaces installed since, for LocateProtocol with this key
  };
  struct RootHandler {
    EFI_HANDLE dispatch = nullptr;  // an SMRAM block
    bool typed = false;
    EFI_GUID type{};
    EFI_SMM_HANDLER_ENTRY_POINT2 entry = nullptr;
    Handler platform;  // set for the platform's own handlers
    HandlerRegistration registration = 0;  // the platform's own handlers only
  };
  struct Delivery {
    std::uint64_t message = 0;  // the SMRAM copy, header included
    std::uint64_t total = 0;
    bool fromSmm = false;
    std::uint64_t sender = 0;  // the sender's buffer, as long
  };
  struct HandleEntry {
    EFI_HANDLE handle = nullptr;
    EFI_GUID guid{};
    void* interface = nullptr;
  };

  bool RequireSmm(const char* service);
  void UnregisterPlatform(const std::function<bool(const RootHandler&)>& chosen);
  // SmiHandlerRegister and SmiHandlerUnRegister without the check that the CPU is in SMM.
  EFI_STATUS AddRootHandler(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID* handlerType,
                            EFI_HANDLE* dispatchHandle);
  EFI_STATUS RemoveRootHandler(EFI_HANDLE dispatchHandle);
  Registration* FindRegistration(void* key);
  void BuildProtocols();    // SmmCommunication.cpp
  void BuildSystemTable();  // SmmSystemTable.cpp

  FaultLog& faults_;
  Smram smram_;
  OsMemoryReads osReads_{faults_};
  const PhysicalMemory* ram_ = nullptr;
  unsigned depth_ = 0;
  unsigned failPools_ = 0;
  std::unique_ptr<SmmBase2Instance> base2_;
  std::unique_ptr<SmmCommunicationInstance> communication_;
  EFI_SMM_SYSTEM_TABLE2* smst_ = nullptr;  // in SMRAM
  std::vector<RootHandler> rootHandlers_;  // in registration order
  HandlerRegistration nextRegistration_ = 1;
  std::optional<Delivery> delivery_;
  bool locked_ = false;
  std::vector<std::string> calloutsThisEntry_;
  std::uint64_t guardedTablePage_ = 0;  // the DXE system table's page while guarded (DxeTableGuard.h)
  void GuardDxeTables();
  std::vector<CommunicateCall> communicateLog_;
  std::vector<HandleEntry> handleDatabase_;  // in installation order
  std::vector<EFI_HANDLE> handles_;          // SMRAM blocks standing for handles
  std::vector<std::uint64_t> pools_;         // blocks handed out by SmmAllocatePool
  std::vector<Registration> registrations_;  // in registration order
  std::vector<SmmNotifyEvent> notifyLog_;
};

// Whether [address, address + length) lies on the calling host thread's stack, where code in
// the host build keeps its locals (defined with the vault, which accepts them from SMM too).
bool OnCurrentStack(std::uint64_t address, std::uint64_t length);

// Scoped SMM entry: the CPU is in SMM from construction to destruction. Nesting-safe.
class SmmEntry {
 public:
  explicit SmmEntry(Smm& smm) : smm_(smm) { smm_.Enter(); }
  ~SmmEntry() { smm_.Leave(); }
  SmmEntry(const SmmEntry&) = delete;
  SmmEntry& operator=(const SmmEntry&) = delete;

 private:
  Smm& smm_;
};

// The check for calls that reach platform code living outside SMRAM (boot and runtime
// services, DXE protocol members): an smm-callout fault when the active platform's CPU is in
// SMM under the lock.
void CheckSmmCallout(std::string_view what);

}  // namespace sim
