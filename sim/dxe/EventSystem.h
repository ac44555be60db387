// Events, event groups and task priority levels with UEFI dispatch semantics.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "Uefi/Uefi.h"
#include "sim/base/FaultLog.h"

namespace sim {

class PlatformObjects;

class EventSystem {
 public:
  explicit EventSystem(FaultLog& faults);
  ~EventSystem();
  // From then on the EFI_EVENT values handed out are blocks of platform memory, not host
  // addresses (before, and without it, they are the host's own records).
  void PlaceEventsIn(PlatformObjects& objects);

  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, VOID* context, EFI_EVENT* event);
  EFI_STATUS CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                           const EFI_GUID* group, EFI_EVENT* event);
  // Signalling an event in a group signals every member. A notify function whose TPL is
  // above the current TPL runs at once (at its TPL); otherwise it is queued and runs
  // when RestoreTPL drops below it.
  EFI_STATUS SignalEvent(EFI_EVENT event);
  // Closing an unknown or already closed event is EFI_INVALID_PARAMETER and a fault.
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_TPL RaiseTpl(EFI_TPL newTpl);
  void RestoreTpl(EFI_TPL oldTpl);
  EFI_TPL CurrentTpl() const;
  // Puts the TPL back to what a guarded image call found, after that call ended abnormally
  // (sim/image/CallIntoImage); nothing queued is dispatched.
  void ResetTpl(EFI_TPL tpl);

  // Platform side: signal every event of a group (e.g. ready to boot).
  void SignalGroup(const EFI_GUID& group);
  bool IsOpen(EFI_EVENT event) const;
  std::size_t OpenEventCount() const;
  // The open events with their notify functions and contexts, in creation order.
  struct OpenEvent {
    EFI_EVENT event = nullptr;
    EFI_EVENT_NOTIFY notify = nullptr;
    const VOID* context = nullptr;
  };
  std::vector<OpenEvent> OpenEvents() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
