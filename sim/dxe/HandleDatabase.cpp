/*
 * Keeps installed protocol interfaces in one flat list in installation order and answers lookups
 * by scanning it. Installing finds or creates a handle record, appends an entry with a rising
 * sequence number, then signals the events registered for that GUID. Callers hold handles and
 * registration keys as plain addresses, which maps lead back to the host's records. Each
 * registration remembers the sequence number it has reached, so key-based lookups hand out later
 * instances one per call. The event system, memory services and fault log are held by reference
 * and must outlive the database.
 */
#include "sim/dxe/HandleDatabase.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "sim/dxe/EventSystem.h"
#include "sim/dxe/MemoryServices.h"
#include "sim/dxe/PlatformObjects.h"

// Comparing the whole struct is sound because EFI_GUID has no padding: 4 + 2 + 2 + 8 bytes make
// 16.
bool operator==(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

#include "sim/base/GuidNames.h"

namespace sim {

namespace {

// The host's record of a handle. The EFI_HANDLE is a block of platform memory (what an image
// writes there changes nothing): a handle is recognised by its address alone. Records are kept
// until the database goes away, so a handle value is never reused and a stale handle is always
// recognised as such.
struct HandleRecord {
  EFI_HANDLE address = nullptr;
  // Index in Impl::handles at creation. Records are never removed from there, so no two handles
  // share a number.
  std::uint64_t order = 0;
  // Set once the block has been allocated, cleared when the last protocol is uninstalled. It must
  // agree with the record's presence in liveHandles.
  bool live = false;
};

// What the platform-memory block of a handle or a registration key holds, for a reader of
// memory dumps only.
struct ObjectTag {
  std::uint64_t signature = 0;
  std::uint64_t order = 0;
};
static_assert(sizeof(ObjectTag) == 16);
constexpr std::uint64_t kHandleSignature = 0x454C444E41485349ull;        // "ISHANDLE"
constexpr std::uint64_t kRegistrationSignature = 0x59454B5952544749ull;  // "IGTRYKEY"

// Returns null when the platform memory is exhausted; both callers turn that into
// EFI_OUT_OF_RESOURCES before they have changed any table.
void* TaggedObject(PlatformObjects& objects, std::uint64_t signature, std::uint64_t order) {
  void* block = objects.Allocate(sizeof(ObjectTag));
  if (block != nullptr) {
    *static_cast<ObjectTag*>(block) = {signature, order};
  }
  return block;
}

// One protocol on one handle. InstallProtocolInterface refuses a second entry with the same handle
// and GUID, so that pair identifies an entry.
struct Interface {
  // Stays valid even after the handle dies, since Impl::handles owns the records and keeps them.
  HandleRecord* handle = nullptr;
  EFI_GUID guid{};
  // May be null, as installation accepts a null interface; a lookup then succeeds with a null
  // result, so callers must go by the status.
  VOID* interface = nullptr;
  // Starts at 1 and is never reused, so a registration position of 0 means that nothing had been
  // installed yet.
  std::uint64_t sequence = 0;
};

// The host's record of a registration; the key is a block of platform memory.
struct Registration {
  VOID* key = nullptr;
  EFI_GUID guid{};
  EFI_EVENT event = nullptr;
  std::uint64_t position = 0;  // sequence of the last instance handed out, or of the registration
  // Goes from true to false once, when a call notices that the event is closed. Until then it can
  // lag behind, so readers also ask EventSystem::IsOpen.
  bool live = true;
};

}  // namespace

struct HandleDatabase::Impl {
  EventSystem& events;
  MemoryServices& memory;
  FaultLog& faults;
  PlatformObjects objects;
  // Owned through pointers so that the raw HandleRecord pointers in liveHandles and interfaces
  // survive growth of the vector.
  std::vector<std::unique_ptr<HandleRecord>> handles;  // creation order
  std::map<const void*, HandleRecord*> liveHandles;
  // Entries are appended and erased in place, so sequence numbers ascend from front to back. The
  // searches depend on this to find the oldest match first.
  std::vector<Interface> interfaces;  // installation order
  std::vector<std::unique_ptr<Registration>> registrations;
  // Keys of ended registrations stay here; FindRegistration still returns their record, and
  // callers must check live.
  std::map<const void*, Registration*> registrationKeys;
  std::uint64_t lastSequence = 0;

  // Turns a caller's handle into its record without dereferencing it, so a stale or arbitrary
  // value is harmless to look up. Null, unknown and dead handles all give nullptr.
  HandleRecord* Live(EFI_HANDLE handle) const {
    auto found = handle == nullptr ? liveHandles.end() : liveHandles.find(handle);
    return found == liveHandles.end() ? nullptr : found->second;
  }

  // A registration ends when its event is closed.
  Registration* FindRegistration(VOID* key) {
    auto found = key == nullptr ? registrationKeys.end() : registrationKeys.find(key);
    if (found == registrationKeys.end()) {
      return nullptr;
    }
    Registration* registration = found->second;
    if (registration->live && !events.IsOpen(registration->event)) {
      registration->live = false;
    }
    return registration;
  }

  // At most one entry can match, so the first hit is the answer. The result points into the vector
  // and is invalid after the next install or uninstall.
  const Interface* Find(const HandleRecord* handle, const EFI_GUID& guid) const {
    for (const Interface& entry : interfaces) {
      if (entry.handle == handle && entry.guid == guid) {
        return &entry;
      }
    }
    return nullptr;
  }

  // The next instance installed since the registration's position (not advanced here).
  const Interface* NextForRegistration(const Registration& registration) const {
    // The first hit has the lowest sequence above the position. With position 3 and matching
    // entries 2, 5 and 7, this returns 5; once the caller commits 5, the next call returns 7.
    // Instances uninstalled in between are simply skipped.
    for (const Interface& entry : interfaces) {
      if (entry.guid == registration.guid && entry.sequence > registration.position) {
        return &entry;
      }
    }
    return nullptr;
  }

  // The handles a search finds; for ByRegisterNotify also the position to commit on success.
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, VOID* key, std::vector<EFI_HANDLE>& found,
                    Registration** registration, std::uint64_t* position) {
    // The out parameters registration and position are written only for ByRegisterNotify with a
    // hit; callers initialise them and take a null registration to mean that there is nothing to
    // commit.
    switch (type) {
      case AllHandles:
        for (const auto& record : handles) {
          if (record->live) {
            found.push_back(record->address);
          }
        }
        break;
      case ByProtocol:
        if (guid == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        // A handle cannot appear twice here, because it carries a GUID at most once.
        for (const Interface& entry : interfaces) {
          if (entry.guid == *guid) {
            found.push_back(entry.handle->address);
          }
        }
        break;
      case ByRegisterNotify: {
        if (key == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        Registration* reg = FindRegistration(key);
        if (reg == nullptr || !reg->live) {
          faults.Record("bad-registration", fmt::format("search key {} is not a live registration", key));
          return EFI_NOT_FOUND;
        }
        // Yields at most one handle per call, unlike the other searches. Without a newer instance
        // the list stays empty and the result is EFI_NOT_FOUND.
        if (const Interface* next = NextForRegistration(*reg)) {
          found.push_back(next->handle->address);
          *registration = reg;
          *position = next->sequence;
        }
        break;
      }
      default:
        return EFI_INVALID_PARAMETER;
    }
    return found.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
  }
};

// Impl is an aggregate, so these values follow the order of its fields; a field added or moved
// there must be matched here.
HandleDatabase::HandleDatabase(EventSystem& events, MemoryServices& memory, FaultLog& faults)
    : impl_(std::make_unique<Impl>(Impl{events, memory, faults, PlatformObjects(memory), {}, {}, {}, {}, {}, 0})) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
HandleDatabase::~HandleDatabase() = default;

EFI_STATUS HandleDatabase::InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID& guid, VOID* interface) {
  if (handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord* record = nullptr;
  if (*handle != nullptr) {
    record = impl_->Live(*handle);
    if (record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (impl_->Find(record, guid) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    // The record joins the tables only after its block is allocated, so running out of memory
    // leaves the database and *handle unchanged.
    auto fresh = std::make_unique<HandleRecord>();
    fresh->order = impl_->handles.size();
    fresh->address = TaggedObject(impl_->objects, kHandleSignature, fresh->order);
    if (fresh->address == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    fresh->live = true;
    // Taken before the move below; the record itself stays at the same host address when ownership
    // passes to the vector.
    record = fresh.get();
    impl_->handles.push_back(std::move(fresh));
    impl_->liveHandles.emplace(record->address, record);
  }
  impl_->interfaces.push_back({record, guid, interface, ++impl_->lastSequence});
  *handle = record->address;

  // Notify after the database is consistent, so the notify functions find the instance.
  std::vector<EFI_EVENT> toSignal;
  // Events are collected first because a notify function may run inside SignalEvent and install or
  // register more, which would invalidate an iteration over registrations. An event registered
  // twice for this GUID is signalled twice.
  for (const auto& registration : impl_->registrations) {
    if (!registration->live || !(registration->guid == guid)) {
      continue;
    }
    if (!impl_->events.IsOpen(registration->event)) {
      registration->live = false;  // closing an event ends its registrations
      continue;
    }
    toSignal.push_back(registration->event);
  }
  for (EFI_EVENT event : toSignal) {
    (void)impl_->events.SignalEvent(event);
  }
  return EFI_SUCCESS;
}

// The interface pointer must match as well as the GUID; a different pointer gives EFI_NOT_FOUND
// and changes nothing.
EFI_STATUS HandleDatabase::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID& guid, VOID* interface) {
  HandleRecord* record = impl_->Live(handle);
  if (record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto& interfaces = impl_->interfaces;
  auto it = std::find_if(interfaces.begin(), interfaces.end(), [&](const Interface& entry) {
    return entry.handle == record && entry.guid == guid && entry.interface == interface;
  });
  if (it == interfaces.end()) {
    return EFI_NOT_FOUND;
  }
  interfaces.erase(it);
  // Checked after the erase, so the entry just removed no longer counts.
  bool stillUsed = std::any_of(interfaces.begin(), interfaces.end(),
                               [&](const Interface& entry) { return entry.handle == record; });
  if (!stillUsed) {
    // A handle without protocols no longer exists.
    record->live = false;
    // The record remains in handles with live false, so AllHandles skips it while its address
    // stays reserved.
    impl_->liveHandles.erase(record->address);
  }
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID& guid, VOID** interface) const {
  if (interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  const HandleRecord* record = impl_->Live(handle);
  if (record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const Interface* entry = impl_->Find(record, guid);
  // EFI_UNSUPPORTED means a live handle without this protocol, while a handle that is not live
  // gives EFI_INVALID_PARAMETER. In both cases *interface has already been set to null.
  if (entry == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *interface = entry->interface;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateProtocol(const EFI_GUID& guid, VOID* registration, VOID** interface) {
  if (interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  // Without a key nothing is advanced, so repeated calls return the same oldest instance until it
  // is uninstalled.
  if (registration == nullptr) {
    for (const Interface& entry : impl_->interfaces) {
      if (entry.guid == guid) {
        *interface = entry.interface;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  Registration* reg = impl_->FindRegistration(registration);
  if (reg == nullptr || !reg->live) {
    impl_->faults.Record("bad-registration",
                         fmt::format("LocateProtocol({}): key {} is not a live registration", GuidToString(guid),
                                     registration));
    return EFI_NOT_FOUND;
  }
  // The mismatch is recorded but does not end the call: the search below uses the registration's
  // GUID, not the one passed in.
  if (!(reg->guid == guid)) {
    // Real firmware follows the key and hands back an instance of the other protocol.
    impl_->faults.Record("registration-mismatch",
                         fmt::format("LocateProtocol({}) with a key registered for {}", GuidToString(guid),
                                     GuidToString(reg->guid)));
  }
  const Interface* next = impl_->NextForRegistration(*reg);
  if (next == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Committing the position makes this instance count as delivered, for LocateHandle and
  // LocateHandleBuffer with the same key too.
  reg->position = next->sequence;
  *interface = next->interface;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* guid, VOID* searchKey,
                                        UINTN* bufferSize, EFI_HANDLE* buffer) {
  // A null buffer is accepted with a size of 0, which lets a caller ask for the size first.
  if (bufferSize == nullptr || (*bufferSize > 0 && buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> found;
  Registration* registration = nullptr;
  std::uint64_t position = 0;
  EFI_STATUS status = impl_->Search(searchType, guid, searchKey, found, &registration, &position);
  if (status == EFI_NOT_FOUND) {
    *bufferSize = 0;
  }
  if (status != EFI_SUCCESS) {
    return status;
  }
  // With 8-byte handles, three results need 24 bytes; a caller passing 16 gets
  // EFI_BUFFER_TOO_SMALL and 24 in *bufferSize.
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::copy(found.begin(), found.end(), buffer);
  *bufferSize = needed;
  // Advanced only after the copy, so a call that ended with EFI_BUFFER_TOO_SMALL finds the same
  // instance again when repeated.
  if (registration != nullptr) {
    registration->position = position;
  }
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* guid,
                                              VOID* searchKey, UINTN* count, EFI_HANDLE** buffer) {
  if (count == nullptr || buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *count = 0;
  *buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  Registration* registration = nullptr;
  std::uint64_t position = 0;
  EFI_STATUS status = impl_->Search(searchType, guid, searchKey, found, &registration, &position);
  if (status != EFI_SUCCESS) {
    return status;
  }
  VOID* block = nullptr;
  // The search succeeded, so there is at least one handle and the size is not zero. If the
  // allocation fails, the outputs stay 0 and null and the registration keeps its position.
  if (impl_->memory.AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &block) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* handles = static_cast<EFI_HANDLE*>(block);
  std::copy(found.begin(), found.end(), handles);
  *buffer = handles;
  *count = found.size();
  if (registration != nullptr) {
    registration->position = position;
  }
  return EFI_SUCCESS;
}

// Instances already installed are neither signalled nor returned for the new key; a caller
// interested in them has to look them up without it.
EFI_STATUS HandleDatabase::RegisterProtocolNotify(const EFI_GUID& guid, EFI_EVENT event, VOID** registration) {
  if (event == nullptr || registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!impl_->events.IsOpen(event)) {
    impl_->faults.Record("bad-event", fmt::format("RegisterProtocolNotify({}) with event {} that is not open",
                                                  GuidToString(guid), event));
    return EFI_INVALID_PARAMETER;
  }
  auto record = std::make_unique<Registration>();
  // Registrations are never removed, so the current count serves as a unique number for the tag.
  record->key = TaggedObject(impl_->objects, kRegistrationSignature, impl_->registrations.size());
  if (record->key == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  record->guid = guid;
  record->event = event;
  record->position = impl_->lastSequence;  // only instances installed from now on
  *registration = record->key;
  // Must come before the move below, after which record is null.
  impl_->registrationKeys.emplace(record->key, record.get());
  impl_->registrations.push_back(std::move(record));
  return EFI_SUCCESS;
}

std::vector<HandleDatabase::NotifyRegistration> HandleDatabase::NotifyRegistrations() const {
  std::vector<NotifyRegistration> out;
  for (const auto& registration : impl_->registrations) {
    // Being const, this asks whether the event is open instead of clearing live, so a registration
    // whose event has closed is left out even if no other call has noticed yet.
    if (registration->live && impl_->events.IsOpen(registration->event)) {
      out.push_back({registration->guid, registration->event});
    }
  }
  return out;
}

bool HandleDatabase::IsHandle(EFI_HANDLE handle) const { return impl_->Live(handle) != nullptr; }

PlatformObjects& HandleDatabase::Objects() { return impl_->objects; }

std::vector<InstalledProtocol> HandleDatabase::Installed() const {
  std::vector<InstalledProtocol> result;
  result.reserve(impl_->interfaces.size());
  for (const Interface& entry : impl_->interfaces) {
    // Reading the address through entry.handle is valid because an installed entry keeps its
    // handle live.
    result.push_back({entry.handle->address, entry.guid, entry.interface, entry.sequence});
  }
  return result;
}

// Gives the same handles in the same order as a ByProtocol search, but an empty list instead of an
// error when there are none.
std::vector<EFI_HANDLE> HandleDatabase::HandlesWith(const EFI_GUID& guid) const {
  std::vector<EFI_HANDLE> result;
  for (const Interface& entry : impl_->interfaces) {
    if (entry.guid == guid) {
      result.push_back(entry.handle->address);
    }
  }
  return result;
}

std::string HandleDatabase::GuidToString(const EFI_GUID& guid) { return GuidText(guid); }

}  // namespace sim
