// The SMM handle database: installed interfaces and their protocol notifications.
#include "sim/smm/Smm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Protocol/SmmReadyToLock.h"
#include "sim/image/CallIntoImage.h"

namespace sim {
namespace {

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class T>
T* SmramPointer(std::uint64_t address) {
  return reinterpret_cast<T*>(address);
}

}  // namespace

// Returns null for an unknown key. The result points into registrations_, so it must not be kept
// across anything that adds or removes a registration.
Smm::Registration* Smm::FindRegistration(void* key) {
  for (auto& registration : registrations_) {
    if (registration.key == key) {
      return &registration;
    }
  }
  return nullptr;
}

// Works in a fixed order: settle the handle, record the interface, lock if this is the
// ready-to-lock protocol, queue the interface for its registrations, then call them. A null
// *handle asks for a new handle. The interface itself is not checked, so null is recorded like any
// other value.
EFI_STATUS Smm::InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                         VOID* interface) {
  if (!RequireSmm("SmmInstallProtocolInterface")) {
    return EFI_ACCESS_DENIED;
  }
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE target = *handle;
  if (target == nullptr) {
    // A handle is the address of a one-byte SMRAM block, which keeps it distinct from the other
    // live handles and registration keys.
    auto block = smram_.Allocate(1);
    if (!block) {
      return EFI_OUT_OF_RESOURCES;
    }
    target = SmramPointer<VOID>(*block);
    handles_.push_back(target);
  } else {
    // The caller's handle must be one made above. It can carry many protocols but each GUID once;
    // the same GUID on another handle is accepted.
    if (std::find(handles_.begin(), handles_.end(), target) == handles_.end()) {
      return EFI_INVALID_PARAMETER;
    }
    for (const auto& entry : handleDatabase_) {
      if (entry.handle == target && SameGuid(entry.guid, *protocol)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  // Recorded, and *handle written, before any notification runs: a notify function that calls
  // LocateProtocol already finds the new interface.
  handleDatabase_.push_back({target, *protocol, interface});
  *handle = target;
  if (SameGuid(*protocol, gEfiSmmReadyToLockProtocolGuid)) {
    Lock();  // its notifications already run under the lock
  }

  // Every registration for the protocol is told, in registration order; a notification may
  // undo registrations, so each key is looked up again before its call.
  std::vector<void*> keys;
  // All the queues are filled before the first function is called, so a notify function can pass
  // its key to LocateProtocol and receive this interface. Interfaces not fetched yet stay ahead of
  // it in the queue.
  for (auto& registration : registrations_) {
    if (SameGuid(registration.guid, *protocol)) {
      registration.pending.push_back(interface);
      keys.push_back(registration.key);
    }
  }
  for (void* key : keys) {
    Registration* registration = FindRegistration(key);
    if (registration != nullptr && registration->function != nullptr) {
      // The pointer is copied out because the function may undo its own registration, which would
      // leave registration dangling during the call. The outcome of the call is dropped: the
      // install succeeds whatever the notification does.
      EFI_SMM_NOTIFY_FN function = registration->function;
      (void)CallIntoImage("an SMM protocol notify function", [&] { (void)function(protocol, interface, target); });
    }
  }
  return EFI_SUCCESS;
}

// Has two modes. With a registration key it takes the next interface from that registration's
// queue; without one it searches the whole database. In both, *interface is null when nothing is
// found.
EFI_STATUS Smm::LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface) {
  if (!RequireSmm("SmmLocateProtocol")) {
    return EFI_ACCESS_DENIED;
  }
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  if (registration != nullptr) {
    Registration* found = FindRegistration(registration);
    // The key must belong to this protocol, so a key registered for another GUID cannot drain the
    // wrong queue.
    if (found == nullptr || !SameGuid(found->guid, *protocol) || found->pending.empty()) {
      return EFI_NOT_FOUND;
    }
    *interface = found->pending.front();
    // A successful call uses up one entry. With A and B queued, the first call returns A, the
    // second B and the third EFI_NOT_FOUND.
    found->pending.erase(found->pending.begin());
    return EFI_SUCCESS;
  }
  // Without a key the earliest installed match wins and nothing is used up, so repeated calls give
  // the same answer.
  for (const auto& entry : handleDatabase_) {
    if (SameGuid(entry.guid, *protocol)) {
      *interface = entry.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// A null function undoes the registration named by *registration; otherwise a new key is written
// there. Calls refused by the first two checks leave no entry in notifyLog_, while later outcomes,
// failures included, are logged.
EFI_STATUS Smm::RegisterProtocolNotify(const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function, VOID** registration) {
  if (!RequireSmm("SmmRegisterProtocolNotify")) {
    return EFI_ACCESS_DENIED;
  }
  if (protocol == nullptr || registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SmmNotifyEvent event;
  event.registered = function != nullptr;
  event.guid = *protocol;
  if (function == nullptr) {
    // Undo: the key must name a live registration for this very protocol.
    event.key = *registration;
    auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
      return r.key == *registration && SameGuid(r.guid, *protocol);
    });
    if (it == registrations_.end()) {
      event.status = EFI_NOT_FOUND;
      notifyLog_.push_back(event);
      return EFI_NOT_FOUND;
    }
    // The key is the block's address, so it has to be read and freed before erase destroys the
    // entry that holds it.
    smram_.Free(reinterpret_cast<std::uint64_t>(it->key));
    registrations_.erase(it);
    notifyLog_.push_back(event);
    return EFI_SUCCESS;
  }
  auto key = smram_.Allocate(1);
  if (!key) {
    event.status = EFI_OUT_OF_RESOURCES;
    notifyLog_.push_back(event);
    return EFI_OUT_OF_RESOURCES;
  }
  // Interfaces installed before this point are neither queued nor announced: the registration sees
  // later installs.
  Registration added;
  added.guid = *protocol;
  added.function = function;
  added.key = SmramPointer<void>(*key);
  registrations_.push_back(added);
  *registration = added.key;
  event.key = added.key;
  notifyLog_.push_back(event);
  return EFI_SUCCESS;
}

// Lets the platform install from outside SMM: the entry scope satisfies RequireSmm and stays open
// while the notifications run. The null handle gives every call a handle of its own, so the same
// GUID can be installed repeatedly.
EFI_STATUS Smm::InstallProtocol(const EFI_GUID& guid, void* interface) {
  SmmEntry entry(*this);
  EFI_HANDLE handle = nullptr;
  return InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface);
}

std::vector<SmmInstalledProtocol> Smm::Installed() const {
  std::vector<SmmInstalledProtocol> result;
  for (const auto& entry : handleDatabase_) {
    result.push_back({entry.handle, entry.guid, entry.interface});
  }
  return result;
}

// The flag is true throughout because a notification is always tied to a GUID; root handlers may
// have none.
std::vector<Smm::CodeReference> Smm::NotifyFunctions() const {
  std::vector<CodeReference> out;
  for (const auto& registration : registrations_) {
    out.push_back({registration.guid, true, reinterpret_cast<const void*>(registration.function)});
  }
  return out;
}

// For an untyped handler the flag is false and the GUID carries no meaning. Handlers added through
// RegisterHandler all show the same entry, PlatformHandlerEntry.
std::vector<Smm::CodeReference> Smm::RootHandlerEntries() const {
  std::vector<CodeReference> out;
  for (const auto& root : rootHandlers_) {
    out.push_back({root.type, root.typed, reinterpret_cast<const void*>(root.entry)});
  }
  return out;
}

std::size_t Smm::LiveRegistrations(const EFI_GUID& guid) const {
  return static_cast<std::size_t>(std::count_if(registrations_.begin(), registrations_.end(),
                                                [&](const Registration& r) { return SameGuid(r.guid, guid); }));
}

}  // namespace sim
