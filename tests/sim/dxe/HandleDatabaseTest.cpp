// The handle database through EFI_BOOT_SERVICES: installation, lookups, notifications.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "DxeFixture.h"

namespace dxetest {
namespace {

// Installs, finds, watches and removes protocol interfaces through the boot services table. Most
// tests begin with Install, which checks the status and hands back the handle for the next call;
// interfaces are plain addresses, so lookups are checked by comparing pointers. For notifications,
// an event runs OnInstall, which uses a registration key to drain new instances into a NotifyLog.
// The host's own view of handles, pool and faults confirms what the services report. The GUID test
// at the end needs no platform.
class HandleDatabaseTest : public DxeFixture {
 protected:
  // A null handle asks for a new one; any other is extended. The service writes to the local copy,
  // so the caller's variable is untouched and the result shows what the service left there, also
  // after a refused call.
  EFI_HANDLE Install(EFI_HANDLE handle, const EFI_GUID& guid, VOID* interface, EFI_STATUS expected = EFI_SUCCESS) {
    EXPECT_EQ(bs()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface), expected);
    return handle;
  }
  // Only the addresses count: three distinct interface pointers.
  int a = 0, b = 0, c = 0;
};

TEST_F(HandleDatabaseTest, InstallCreatesOrExtendsHandles) {
  EFI_HANDLE first = Install(nullptr, kGuidA, &a);
  EFI_HANDLE second = Install(nullptr, kGuidA, &b);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(Install(first, kGuidB, &c), first);

  VOID* got = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(first, &kGuidB, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &c);
  ASSERT_EQ(bs()->HandleProtocol(second, &kGuidA, &got), EFI_SUCCESS);
  // Each handle keeps its own interface for the same GUID: &a on the first, &b on the second.
  EXPECT_EQ(got, &b);

  // The same GUID twice on one handle, an unknown handle, a foreign interface type.
  Install(first, kGuidA, &b, EFI_INVALID_PARAMETER);
  int bogus = 0;
  // The address of a local is no handle. The refused call leaves the value as it was instead of
  // replacing it with a new handle.
  EXPECT_EQ(Install(&bogus, kGuidC, &c, EFI_INVALID_PARAMETER), &bogus);
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(bs()->InstallProtocolInterface(&handle, &kGuidC, static_cast<EFI_INTERFACE_TYPE>(1), &c),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->InstallProtocolInterface(&handle, nullptr, EFI_NATIVE_INTERFACE, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->InstallProtocolInterface(nullptr, &kGuidC, EFI_NATIVE_INTERFACE, &c), EFI_INVALID_PARAMETER);
  // None of the refused calls above left an instance of kGuidC behind.
  EXPECT_TRUE(platform().handles().HandlesWith(kGuidC).empty());
}

TEST_F(HandleDatabaseTest, HandleProtocolStatuses) {
  EFI_HANDLE handle = Install(nullptr, kGuidA, &a);
  int bogus = 0;
  struct Case {
    const char* what;
    EFI_HANDLE handle;
    const EFI_GUID* guid;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"installed", handle, &kGuidA, EFI_SUCCESS},
      {"protocol not on the handle", handle, &kGuidB, EFI_UNSUPPORTED},
      {"NULL handle", nullptr, &kGuidA, EFI_INVALID_PARAMETER},
      {"unknown handle", &bogus, &kGuidA, EFI_INVALID_PARAMETER},
      {"NULL protocol", handle, nullptr, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Starts out non-null, so the check below sees that a failed lookup writes null.
    VOID* got = &bogus;
    EXPECT_EQ(bs()->HandleProtocol(c.handle, c.guid, &got), c.expected) << c.what;
    EXPECT_EQ(got, c.expected == EFI_SUCCESS ? static_cast<VOID*>(&a) : nullptr) << c.what;
  }
  // Apart from the table, because the loop passes a place for the result each time.
  EXPECT_EQ(bs()->HandleProtocol(handle, &kGuidA, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HandleDatabaseTest, UninstallRemovesTheInterfaceAndFinallyTheHandle) {
  EFI_HANDLE handle = Install(nullptr, kGuidA, &a);
  Install(handle, kGuidB, &b);
  // The interface has to match as well as the GUID. kGuidA holds &a here, so asking with &b
  // removes nothing and the next call can still succeed.
  EXPECT_EQ(bs()->UninstallProtocolInterface(handle, &kGuidA, &b), EFI_NOT_FOUND);  // other interface
  ASSERT_EQ(bs()->UninstallProtocolInterface(handle, &kGuidA, &a), EFI_SUCCESS);
  VOID* got = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(handle, &kGuidA, &got), EFI_UNSUPPORTED);
  // kGuidB still keeps the handle alive; removing that last protocol ends it.
  EXPECT_TRUE(platform().handles().IsHandle(handle));
  ASSERT_EQ(bs()->UninstallProtocolInterface(handle, &kGuidB, &b), EFI_SUCCESS);
  EXPECT_FALSE(platform().handles().IsHandle(handle));
  // The status is no longer EFI_NOT_FOUND, because the handle itself is now unknown.
  EXPECT_EQ(bs()->UninstallProtocolInterface(handle, &kGuidB, &b), EFI_INVALID_PARAMETER);
  // A stale handle stays unknown: new handles never reuse it.
  EXPECT_NE(Install(nullptr, kGuidA, &a), handle);
}

// The age of the instance decides, not that of the handle. The handle made first gets kGuidA last,
// so &b, installed before &a, is the answer.
TEST_F(HandleDatabaseTest, LocateProtocolFindsTheFirstInstalledInstance) {
  VOID* got = &a;
  EXPECT_EQ(bs()->LocateProtocol(&kGuidA, nullptr, &got), EFI_NOT_FOUND);
  EXPECT_EQ(got, nullptr);
  EFI_HANDLE later = Install(nullptr, kGuidB, &c);
  Install(nullptr, kGuidA, &b);
  Install(later, kGuidA, &a);  // older handle, newer instance
  ASSERT_EQ(bs()->LocateProtocol(&kGuidA, nullptr, &got), EFI_SUCCESS);
  EXPECT_EQ(got, &b);
  EXPECT_EQ(bs()->LocateProtocol(&kGuidA, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->LocateProtocol(nullptr, nullptr, &got), EFI_INVALID_PARAMETER);
}

// Context of OnInstall. Both bs and registration have to be set before the event is first
// dispatched, since the function uses them without a check.
struct NotifyLog {
  EFI_BOOT_SERVICES* bs = nullptr;
  VOID* registration = nullptr;
  std::vector<VOID*> found;  // what LocateProtocol with the key gave, per notification
  int runs = 0;
};

VOID EFIAPI OnInstall(EFI_EVENT, VOID* context) {
  auto* log = static_cast<NotifyLog*>(context);
  ++log->runs;
  VOID* interface = nullptr;
  // Each success yields the next instance the key has not yet reported, so the loop ends once all
  // are taken. One run may collect several, which matters when installs have been merged into one
  // pending notification.
  while (log->bs->LocateProtocol(&kGuidA, log->registration, &interface) == EFI_SUCCESS) {
    log->found.push_back(interface);
  }
}

// The counter moves from 1 for the manual signal to 2 for &b, then to 3 for &c and &a together.
TEST_F(HandleDatabaseTest, ProtocolNotifyRunsOnEachInstallAndTheKeyYieldsOnlyNewInstances) {
  Install(nullptr, kGuidA, &a);  // before the registration: never reported by the key
  NotifyLog log;
  log.bs = bs();
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnInstall, &log, &event), EFI_SUCCESS);
  ASSERT_EQ(bs()->RegisterProtocolNotify(&kGuidA, event, &log.registration), EFI_SUCCESS);
  ASSERT_NE(log.registration, nullptr);
  // As a ready-to-lock notification does: signal once at once.
  ASSERT_EQ(bs()->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(log.runs, 1);
  // The instance installed before the registration is not reported, although a LocateProtocol
  // without a key would find it.
  EXPECT_TRUE(log.found.empty());

  Install(nullptr, kGuidB, &c);  // another protocol: no notification
  EXPECT_EQ(log.runs, 1);
  Install(nullptr, kGuidA, &b);
  EXPECT_EQ(log.runs, 2);
  EXPECT_EQ(log.found, std::vector<VOID*>{&b});

  // Installed while notifications wait above the current TPL: one run sees both.
  EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  // The callback event, level 8, cannot run at level 16. Both installs signal it, but it is queued
  // once, so the restore gives a single run that finds two instances.
  Install(nullptr, kGuidA, &c);
  Install(nullptr, kGuidA, &a);
  EXPECT_EQ(log.runs, 2);
  bs()->RestoreTPL(old);
  EXPECT_EQ(log.runs, 3);
  // &a stands here for the install just made on a new handle, not for the one before the
  // registration.
  EXPECT_EQ(log.found, (std::vector<VOID*>{&b, &c, &a}));

  // A closed event hears nothing more.
  ASSERT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
  // The registration outlives its event; an install must then neither run the function nor record
  // a fault.
  Install(nullptr, kGuidA, &b);
  EXPECT_EQ(log.runs, 3);
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(HandleDatabaseTest, RegisterProtocolNotifyChecksItsArguments) {
  EFI_EVENT event = nullptr;
  // Left without boot services, which works only because nothing here signals the event.
  NotifyLog log;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnInstall, &log, &event), EFI_SUCCESS);
  VOID* key = nullptr;
  EXPECT_EQ(bs()->RegisterProtocolNotify(nullptr, event, &key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->RegisterProtocolNotify(&kGuidA, nullptr, &key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->RegisterProtocolNotify(&kGuidA, event, nullptr), EFI_INVALID_PARAMETER);
  int bogus = 0;
  VOID* got = &bogus;
  // An address that no registration returned gives EFI_NOT_FOUND, the same status as having no
  // instance; the recorded fault tells the two apart.
  EXPECT_EQ(bs()->LocateProtocol(&kGuidA, &bogus, &got), EFI_NOT_FOUND);  // not a registration key
  EXPECT_EQ(got, nullptr);
  EXPECT_TRUE(HasFault("bad-registration"));
}

TEST_F(HandleDatabaseTest, LocateHandleBufferIsPoolTheCallerFrees) {
  EFI_HANDLE first = Install(nullptr, kGuidA, &a);
  Install(nullptr, kGuidB, &b);
  EFI_HANDLE third = Install(nullptr, kGuidA, &c);

  // A value no lookup here should give, so a count that was not written would show.
  UINTN count = 99;
  EFI_HANDLE* buffer = nullptr;
  ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  // Handles come in the order they were created, and the one with only kGuidB between them is
  // skipped.
  EXPECT_EQ(buffer[0], first);
  EXPECT_EQ(buffer[1], third);
  // Asks the host's pool records about the buffer: it has to be a block of its own, sized for
  // exactly two handles, or the caller could not free it.
  auto block = platform().memory().FindPool(reinterpret_cast<std::uint64_t>(buffer));
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->type, EfiBootServicesData);
  EXPECT_EQ(block->size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);

  ASSERT_EQ(bs()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &buffer), EFI_SUCCESS);
  // A set counts a handle once however often the list names it. Equal sizes and equal sets
  // together show that the buffer holds each live handle exactly once.
  std::set<EFI_HANDLE> live;  // the platform's own handles count too
  for (const auto& installed : platform().handles().Installed()) {
    live.insert(installed.handle);
  }
  ASSERT_EQ(count, live.size());
  EXPECT_EQ(std::set<EFI_HANDLE>(buffer, buffer + count), live);
  EXPECT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);

  // Any non-null address will do: the failing call has to replace it with null and set the count
  // to 0.
  buffer = reinterpret_cast<EFI_HANDLE*>(&count);
  EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kGuidC, nullptr, &count, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, nullptr, nullptr, &count, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, nullptr, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, nullptr), EFI_INVALID_PARAMETER);

  // kGuidA still has two holders, so the lookup needs a buffer and meets the armed failure.
  platform().memory().FailNextPoolAllocations(1);
  EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(HandleDatabaseTest, LocateHandleReportsTheSizeItNeeds) {
  EFI_HANDLE first = Install(nullptr, kGuidA, &a);
  EFI_HANDLE second = Install(nullptr, kGuidA, &b);
  UINTN size = sizeof(EFI_HANDLE);
  EFI_HANDLE handles[2] = {};
  // There is room for one handle but two match. The call writes the needed size and no handles,
  // and the same size variable then serves the second call.
  ASSERT_EQ(bs()->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, handles), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(handles[0], nullptr);
  ASSERT_EQ(bs()->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, handles), EFI_SUCCESS);
  EXPECT_EQ(handles[0], first);
  EXPECT_EQ(handles[1], second);
  // Non-zero, so the null buffer contradicts the size. That is reported as a bad argument rather
  // than as a buffer too small.
  size = 8;
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  // Set again so that only the absent protocol can make the next call fail.
  size = sizeof(handles);
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &kGuidC, nullptr, &size, handles), EFI_NOT_FOUND);
}

// The first two bytes of Data4 form the fourth group and the other six the last one; each field is
// padded with zeros, so 0x0001 prints as 0001.
TEST(GuidTest, TextFormAndEquality) {
  EXPECT_EQ(sim::HandleDatabase::GuidToString(gEfiPcdProtocolGuid), "13A3F0F6-264A-3EF0-F2E0-DEC512342F34");
  EXPECT_EQ(sim::HandleDatabase::GuidToString(kGuidA), "1A2B3C4D-0001-4000-8000-0000000000A1");
  EFI_GUID copy = kGuidA;
  EXPECT_TRUE(copy == kGuidA);
  EXPECT_TRUE(sim::operator==(copy, kGuidA));  // also reachable by its platform name
  // 0xA1 becomes 0xA0, which a comparison that stopped short of the sixteenth byte would miss.
  copy.Data4[7] ^= 1;  // the last byte alone
  EXPECT_FALSE(copy == kGuidA);
}

}  // namespace
}  // namespace dxetest
