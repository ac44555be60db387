#include "sim/dxe/EventSystem.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>

#include "sim/dxe/HandleDatabase.h"
#include "sim/dxe/PlatformObjects.h"
#include "sim/image/CallIntoImage.h"

namespace sim {

namespace {

// The groups that the two legacy signal types stand for.
constexpr EFI_GUID kExitBootServicesGroup = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
constexpr EFI_GUID kVirtualAddressChangeGroup = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};

// An event. Records live as long as the event system, so a closed event's value is never
// handed out again and is always recognised as closed.
struct EventRecord {
  EFI_EVENT handle = nullptr;  // the value the image holds
  UINT32 type = 0;
  EFI_TPL tpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  VOID* context = nullptr;
  bool grouped = false;
  EFI_GUID group{};
  bool open = true;
  bool signaled = false;
  bool queued = false;
};

bool ValidType(UINT32 type) {
  constexpr std::array<UINT32, 8> kTypes = {0,
                                            EVT_TIMER,
                                            EVT_NOTIFY_WAIT,
                                            EVT_NOTIFY_SIGNAL,
                                            EVT_TIMER | EVT_NOTIFY_WAIT,
                                            EVT_TIMER | EVT_NOTIFY_SIGNAL,
                                            EVT_SIGNAL_EXIT_BOOT_SERVICES,
                                            EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE};
  if (type != EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    type &= ~EVT_RUNTIME;
  }
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

}  // namespace

struct EventSystem::Impl {
  FaultLog& faults;
  EFI_TPL current = TPL_APPLICATION;
  std::vector<std::unique_ptr<EventRecord>> events;  // creation order
  PlatformObjects* objects = nullptr;  // where the values handed out live, once placed
  std::map<const void*, EventRecord*> open;
  std::map<EFI_TPL, std::deque<EventRecord*>, std::greater<>> queues;  // highest TPL first

  EventRecord* Open(EFI_EVENT event) const {
    auto found = event == nullptr ? open.end() : open.find(event);
    return found == open.end() ? nullptr : found->second;
  }

  // Puts the event into the signalled state; a notify-signal event joins its TPL's queue once.
  void Notify(EventRecord& event) {
    event.signaled = true;
    if ((event.type & EVT_NOTIFY_SIGNAL) != 0 && !event.queued) {
      event.queued = true;
      queues[event.tpl].push_back(&event);
    }
  }

  void Dequeue(EventRecord& event) {
    if (!event.queued) {
      return;
    }
    auto& queue = queues[event.tpl];
    queue.erase(std::remove(queue.begin(), queue.end(), &event), queue.end());
    event.queued = false;
  }

  // Runs every queued notify function above `floor`, highest TPL first, each at its own
  // TPL; then the TPL is `floor`.
  void DispatchAbove(EFI_TPL floor) {
    for (;;) {
      auto level = std::find_if(queues.begin(), queues.end(),
                                [&](const auto& entry) { return entry.first > floor && !entry.second.empty(); });
      if (level == queues.end()) {
        break;
      }
      EventRecord* event = level->second.front();
      level->second.pop_front();
      event->queued = false;
      event->signaled = false;  // a notify-signal event leaves the signalled state as it is dispatched
      current = level->first;
      // Ended abnormally inside another image call: the guards are unwinding to the
      // outermost and the calls still queued are not made.
      (void)CallIntoImage("an event notify function", [&] { event->notify(event->handle, event->context); });
    }
    current = floor;
  }

  void SignalGroupMembers(const EFI_GUID& group) {
    for (const auto& event : events) {
      if (event->open && event->grouped && event->group == group) {
        Notify(*event);
      }
    }
  }
};

EventSystem::EventSystem(FaultLog& faults)
    : impl_(std::make_unique<Impl>(Impl{faults, TPL_APPLICATION, {}, nullptr, {}, {}})) {}

void EventSystem::PlaceEventsIn(PlatformObjects& objects) { impl_->objects = &objects; }

EventSystem::~EventSystem() = default;

EFI_STATUS EventSystem::CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                    EFI_EVENT* event) {
  return CreateEventEx(type, notifyTpl, notify, context, nullptr, event);
}

EFI_STATUS EventSystem::CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                                      const EFI_GUID* group, EFI_EVENT* event) {
  if (event == nullptr || !ValidType(type)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    if (notify == nullptr || (notifyTpl != TPL_CALLBACK && notifyTpl != TPL_NOTIFY)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  const EFI_GUID* legacyGroup = nullptr;
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    legacyGroup = &kExitBootServicesGroup;
  } else if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    legacyGroup = &kVirtualAddressChangeGroup;
  }
  if (legacyGroup != nullptr) {
    if (group != nullptr) {
      return EFI_INVALID_PARAMETER;  // the type already names its group
    }
    group = legacyGroup;
  }
  auto record = std::make_unique<EventRecord>();
  // A wild image writing through its event then changes simulated RAM, not the host's heap.
  record->handle = impl_->objects != nullptr ? impl_->objects->Allocate(sizeof(std::uint64_t)) : record.get();
  if (record->handle == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  record->type = type;
  record->tpl = notifyTpl;
  record->notify = notify;
  record->context = const_cast<VOID*>(context);
  if (group != nullptr) {
    record->grouped = true;
    record->group = *group;
  }
  *event = record->handle;
  impl_->open.emplace(record->handle, record.get());
  impl_->events.push_back(std::move(record));
  return EFI_SUCCESS;
}

EFI_STATUS EventSystem::SignalEvent(EFI_EVENT event) {
  EventRecord* record = impl_->Open(event);
  if (record == nullptr) {
    impl_->faults.Record("bad-signal-event", fmt::format("SignalEvent({}): not an open event", event));
    return EFI_INVALID_PARAMETER;
  }
  if (record->grouped) {
    impl_->SignalGroupMembers(record->group);
  } else {
    impl_->Notify(*record);
  }
  impl_->DispatchAbove(impl_->current);
  return EFI_SUCCESS;
}

EFI_STATUS EventSystem::CloseEvent(EFI_EVENT event) {
  EventRecord* record = impl_->Open(event);
  if (record == nullptr) {
    impl_->faults.Record("bad-close-event", fmt::format("CloseEvent({}): not an open event", event));
    return EFI_INVALID_PARAMETER;
  }
  impl_->Dequeue(*record);
  record->open = false;
  impl_->open.erase(record->handle);
  return EFI_SUCCESS;
}

EFI_TPL EventSystem::RaiseTpl(EFI_TPL newTpl) {
  EFI_TPL old = impl_->current;
  if (newTpl < old || newTpl > TPL_HIGH_LEVEL) {
    impl_->faults.Record("bad-raise-tpl", fmt::format("RaiseTPL({}) at TPL {}", newTpl, old));
    return old;
  }
  impl_->current = newTpl;
  return old;
}

void EventSystem::RestoreTpl(EFI_TPL oldTpl) {
  if (oldTpl > impl_->current) {
    impl_->faults.Record("bad-restore-tpl", fmt::format("RestoreTPL({}) at TPL {}", oldTpl, impl_->current));
    return;
  }
  impl_->DispatchAbove(oldTpl);
}

EFI_TPL EventSystem::CurrentTpl() const { return impl_->current; }

void EventSystem::ResetTpl(EFI_TPL tpl) { impl_->current = tpl; }

void EventSystem::SignalGroup(const EFI_GUID& group) {
  impl_->SignalGroupMembers(group);
  impl_->DispatchAbove(impl_->current);
}

bool EventSystem::IsOpen(EFI_EVENT event) const { return impl_->Open(event) != nullptr; }

std::size_t EventSystem::OpenEventCount() const { return impl_->open.size(); }

std::vector<EventSystem::OpenEvent> EventSystem::OpenEvents() const {
  std::vector<OpenEvent> out;
  for (const auto& record : impl_->events) {
    if (record->open) out.push_back({record->handle, record->notify, record->context});
  }
  return out;
}

}  // namespace sim
