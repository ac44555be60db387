// Events and TPLs as a driver sees them through EFI_BOOT_SERVICES.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "DxeFixture.h"

namespace dxetest {
namespace {

// Drives events and task priority levels (TPLs) through the boot services table and checks when,
// and in what order, notify functions run. Make ties an event to the notify function Record and to
// a Probe as its context; on dispatch, Record appends a Call to the fixture's shared vector and
// may then signal another event or close its own. The tests read ids and TPLs back from that
// vector, and consult the platform's fault list where misuse matters. Events keep the address of a
// Probe on the test's stack, so a Probe has to outlive the last dispatch of its event.
struct Call {
  int id;
  EFI_TPL tpl;  // the TPL the notify function ran at
};

// Context of one event, read by Record. Tests write Probe{nullptr, id} because Make fills in calls
// and bs; toSignal and closeSelf may be set after creation, since Record reads them only when it
// runs.
struct Probe {
  std::vector<Call>* calls;
  int id;
  EFI_BOOT_SERVICES* bs = nullptr;
  EFI_EVENT toSignal = nullptr;  // signalled from inside the notify function
  bool closeSelf = false;
  EFI_EVENT seen = nullptr;  // the event the notify function was given
};

// A free function that receives only the event and its context, so it finds the current TPL
// through the active platform. It logs before it signals, which puts a nested notification after
// its cause in calls.
VOID EFIAPI Record(EFI_EVENT event, VOID* context) {
  auto* probe = static_cast<Probe*>(context);
  probe->seen = event;
  probe->calls->push_back({probe->id, sim::Platform::Active().events().CurrentTpl()});
  if (probe->toSignal != nullptr) {
    (void)probe->bs->SignalEvent(probe->toSignal);
  }
  // Closing comes last, once the event has been logged and any signal sent.
  if (probe->closeSelf) {
    (void)probe->bs->CloseEvent(event);
  }
}

class EventSystemTest : public DxeFixture {
 protected:
  // A null group selects CreateEvent, any other CreateEventEx. The event keeps the address of
  // probe, so pass a named variable that lives as long as the event. The status check is an EXPECT
  // because ASSERT macros cannot be used in a function that returns a value.
  EFI_EVENT Make(Probe& probe, EFI_TPL tpl, const EFI_GUID* group = nullptr) {
    probe.calls = &calls;
    probe.bs = bs();
    EFI_EVENT event = nullptr;
    EFI_STATUS status = group != nullptr
                            ? bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, Record, &probe, group, &event)
                            : bs()->CreateEvent(EVT_NOTIFY_SIGNAL, tpl, Record, &probe, &event);
    EXPECT_EQ(status, EFI_SUCCESS);
    return event;
  }
  // Shared by all probes of a test, so the order between different events shows.
  std::vector<Call> calls;
};

TEST_F(EventSystemTest, ImagesStartAtApplicationLevel) {
  EXPECT_EQ(platform().events().CurrentTpl(), TPL_APPLICATION);
}

// The notify level, 8, is above the application level, 4, so the function runs before SignalEvent
// returns and the level is back at 4 afterwards.
TEST_F(EventSystemTest, CallbackNotifyRunsInsideSignalFromApplicationLevel) {
  Probe probe{nullptr, 1};
  EFI_EVENT event = Make(probe, TPL_CALLBACK);
  ASSERT_EQ(bs()->SignalEvent(event), EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tpl, TPL_CALLBACK);
  EXPECT_EQ(platform().events().CurrentTpl(), TPL_APPLICATION);
  // Dispatch leaves the signalled state, so a second signal runs it again.
  ASSERT_EQ(bs()->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(calls.size(), 2u);
}

// A notification runs only when its TPL is strictly above the current one. At level 8 an event of
// level 8 therefore waits, and the restore to 4 releases it.
TEST_F(EventSystemTest, SignalAtRaisedLevelQueuesUntilRestore) {
  Probe probe{nullptr, 1};
  EFI_EVENT event = Make(probe, TPL_CALLBACK);
  EFI_TPL old = bs()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(old, TPL_APPLICATION);
  ASSERT_EQ(bs()->SignalEvent(event), EFI_SUCCESS);
  ASSERT_EQ(bs()->SignalEvent(event), EFI_SUCCESS);  // already pending: not queued twice
  EXPECT_TRUE(calls.empty());
  bs()->RestoreTPL(old);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tpl, TPL_CALLBACK);
  EXPECT_EQ(platform().events().CurrentTpl(), TPL_APPLICATION);
}

// The callback event is signalled first yet runs last: the level decides before the order of
// signalling.
TEST_F(EventSystemTest, RestoreRunsHigherLevelsFirstAndOnlyThoseAboveTheNewLevel) {
  Probe callback{nullptr, 1};
  Probe notify{nullptr, 2};
  EFI_EVENT callbackEvent = Make(callback, TPL_CALLBACK);
  EFI_EVENT notifyEvent = Make(notify, TPL_NOTIFY);
  EFI_TPL old = bs()->RaiseTPL(TPL_HIGH_LEVEL);
  ASSERT_EQ(bs()->SignalEvent(callbackEvent), EFI_SUCCESS);
  ASSERT_EQ(bs()->SignalEvent(notifyEvent), EFI_SUCCESS);
  EXPECT_TRUE(calls.empty());
  // Down to TPL_CALLBACK: only the TPL_NOTIFY function may run.
  EFI_TPL high = bs()->RaiseTPL(TPL_HIGH_LEVEL);
  // 16 is above 8, so the notify function runs here. The callback function, at 8, is not above the
  // new level and stays queued until the restore to 4.
  bs()->RestoreTPL(TPL_CALLBACK);
  (void)high;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, 2);
  EXPECT_EQ(calls[0].tpl, TPL_NOTIFY);
  bs()->RestoreTPL(old);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].id, 1);
  EXPECT_EQ(calls[1].tpl, TPL_CALLBACK);
}

TEST_F(EventSystemTest, SignalFromANotifyFunctionHonoursTheLevels) {
  Probe inner{nullptr, 2};
  Probe outer{nullptr, 1};
  EFI_EVENT innerEvent = Make(inner, TPL_CALLBACK);
  EFI_EVENT outerEvent = Make(outer, TPL_CALLBACK);
  outer.toSignal = innerEvent;
  ASSERT_EQ(bs()->SignalEvent(outerEvent), EFI_SUCCESS);
  // The inner function, at the same TPL, waits until the outer one has returned.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, 1);
  EXPECT_EQ(calls[1].id, 2);

  // The events stay open; only the log starts anew. The outer event now signals one at TPL_NOTIFY,
  // and since 16 is above 8 that function runs inside the outer one. The log still reads 1, 3
  // because Record logs before it signals.
  calls.clear();
  Probe high{nullptr, 3};
  EFI_EVENT highEvent = Make(high, TPL_NOTIFY);
  outer.toSignal = highEvent;
  ASSERT_EQ(bs()->SignalEvent(outerEvent), EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, 1);
  EXPECT_EQ(calls[1].id, 3);
  EXPECT_EQ(calls[1].tpl, TPL_NOTIFY);
}

TEST_F(EventSystemTest, ClosingAPendingEventDropsItsNotification) {
  Probe probe{nullptr, 1};
  EFI_EVENT event = Make(probe, TPL_CALLBACK);
  // Level 16 holds back the callback notification, so the event is still pending when it is
  // closed.
  EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(bs()->SignalEvent(event), EFI_SUCCESS);
  ASSERT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
  bs()->RestoreTPL(old);
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(platform().events().IsOpen(event));
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(EventSystemTest, ClosedOrUnknownEventsAreRefusedAndRecorded) {
  Probe probe{nullptr, 1};
  EFI_EVENT event = Make(probe, TPL_CALLBACK);
  // Taken after Make, so the count includes the event about to be closed.
  std::size_t openBefore = platform().events().OpenEventCount();
  ASSERT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
  EXPECT_EQ(platform().events().OpenEventCount(), openBefore - 1);
  EXPECT_TRUE(platform().faults().Empty());

  EXPECT_EQ(bs()->CloseEvent(event), EFI_INVALID_PARAMETER);
  // Comparing the whole list shows that the valid close recorded nothing and the second close
  // exactly one fault.
  EXPECT_EQ(FaultKinds(), std::vector<std::string>{"bad-close-event"});
  int notAnEvent = 0;
  EXPECT_EQ(bs()->CloseEvent(&notAnEvent), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CloseEvent(nullptr), EFI_INVALID_PARAMETER);
  // One fault for each refused close: the closed event, an address that never was an event, and
  // null.
  EXPECT_EQ(platform().faults().All().size(), 3u);
  EXPECT_EQ(bs()->SignalEvent(event), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(calls.empty());
}

// The event goes away while its own notify function is still running; dispatch has to finish
// without touching it as an open event.
TEST_F(EventSystemTest, ANotifyFunctionMayCloseItsOwnEvent) {
  Probe probe{nullptr, 1};
  probe.closeSelf = true;
  EFI_EVENT event = Make(probe, TPL_CALLBACK);
  ASSERT_EQ(bs()->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_FALSE(platform().events().IsOpen(event));
  EXPECT_TRUE(platform().faults().Empty());
}

// An image holds its events as values in platform memory: writing over them (as a wild image
// may) changes simulated RAM, never the host's own records, and the event still works.
TEST_F(EventSystemTest, EventsAreValuesInPlatformMemoryThatSurviveBeingWrittenOver) {
  Probe first{nullptr, 1};
  Probe second{nullptr, 2};
  EFI_EVENT a = Make(first, TPL_CALLBACK);
  EFI_EVENT b = Make(second, TPL_NOTIFY);
  for (EFI_EVENT event : {a, b}) {
    // Checked before the write, so that the memset can only hit simulated RAM. The eight bytes are
    // those at the address the event value itself gives.
    ASSERT_TRUE(platform().ram().Contains(reinterpret_cast<std::uint64_t>(event), 8)) << event;
    std::memset(event, 0xA5, 8);
  }
  ASSERT_EQ(bs()->SignalEvent(a), EFI_SUCCESS);
  ASSERT_EQ(bs()->SignalEvent(b), EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 2u);
  // The notify function gets the same value that CreateEvent returned, although the bytes behind
  // it have changed.
  EXPECT_EQ(first.seen, a);
  EXPECT_EQ(second.seen, b);
  EXPECT_EQ(bs()->CloseEvent(a), EFI_SUCCESS);
  EXPECT_FALSE(platform().events().IsOpen(a));
  EXPECT_TRUE(platform().events().IsOpen(b));
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(EventSystemTest, CreateEventRefusesWhatUefiRefuses) {
  // Each case departs in one field from a valid call: EVT_NOTIFY_SIGNAL at TPL_CALLBACK with a
  // notify function and a place for the event.
  struct Case {
    const char* what;
    UINT32 type;
    EFI_TPL tpl;
    bool notify;
    bool out;
  };
  const Case cases[] = {
      {"no notify function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, true},
      {"notify at TPL_APPLICATION", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, true},
      {"notify at TPL_HIGH_LEVEL", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, true},
      {"notify at an odd level", EVT_NOTIFY_SIGNAL, 9, true, true},
      {"wait and signal at once", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, true},
      {"unknown type bit", 0x00000400, TPL_CALLBACK, true, true},
      {"no place for the event", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, false},
  };
  // Filled in by hand because these events bypass Make.
  Probe probe{&calls, 1};
  for (const Case& c : cases) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs()->CreateEvent(c.type, c.tpl, c.notify ? Record : nullptr, &probe, c.out ? &event : nullptr),
              EFI_INVALID_PARAMETER)
        << c.what;
    EXPECT_EQ(event, nullptr) << c.what;
  }
  // Refused calls leave no half-made event behind. The exact zero also relies on a new platform
  // having no open events of its own.
  EXPECT_EQ(platform().events().OpenEventCount(), 0u);
  // An exit-boot-services event already names its group.
  EFI_EVENT event = nullptr;
  EXPECT_EQ(bs()->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Record, &probe, &kGuidA, &event),
            EFI_INVALID_PARAMETER);
  // A plain event needs no notify function, and its handle is unique.
  EFI_EVENT first = nullptr;
  EFI_EVENT second = nullptr;
  // Type 0 asks for no notification, so TPL 0 is accepted here although a notify function could
  // not run at it.
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &first), EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &second), EFI_SUCCESS);
  EXPECT_NE(first, second);
  EXPECT_NE(first, nullptr);
}

TEST_F(EventSystemTest, SignallingOneGroupMemberSignalsTheWholeGroup) {
  Probe a{nullptr, 1}, b{nullptr, 2}, other{nullptr, 3}, lone{nullptr, 4};
  EFI_EVENT eventA = Make(a, TPL_CALLBACK, &kGuidA);
  // The returned event is not needed: the group alone reaches this member.
  Make(b, TPL_NOTIFY, &kGuidA);
  Make(other, TPL_CALLBACK, &kGuidB);
  Make(lone, TPL_CALLBACK);
  ASSERT_EQ(bs()->SignalEvent(eventA), EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 2u);
  // Member b runs first although a was the one signalled, because 16 goes before 8. The event in
  // the other group and the one without a group stay silent.
  EXPECT_EQ(calls[0].id, 2);  // TPL_NOTIFY first
  EXPECT_EQ(calls[1].id, 1);

  calls.clear();
  // Signals from the host's side, by GUID, with no member event at hand.
  platform().events().SignalGroup(kGuidB);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, 3);
}

// Closing has to take the event out of its group as well, or signalling a would still reach b.
TEST_F(EventSystemTest, ClosedGroupMembersAreNotSignalled) {
  Probe a{nullptr, 1}, b{nullptr, 2};
  EFI_EVENT eventA = Make(a, TPL_CALLBACK, &kGuidA);
  EFI_EVENT eventB = Make(b, TPL_CALLBACK, &kGuidA);
  ASSERT_EQ(bs()->CloseEvent(eventB), EFI_SUCCESS);
  ASSERT_EQ(bs()->SignalEvent(eventA), EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, 1);
}

// RaiseTPL returns only a TPL and RestoreTPL returns nothing, so the fault list is where misuse
// shows. A refused request leaves the level as it was: 16 stays 16 after a raise to 8, and 4 stays
// 4 after a restore to 8.
TEST_F(EventSystemTest, TplMisuseIsRecorded) {
  EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  EXPECT_TRUE(platform().faults().Empty());
  EXPECT_EQ(bs()->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);  // lowering by raising
  EXPECT_EQ(FaultKinds(), std::vector<std::string>{"bad-raise-tpl"});
  EXPECT_EQ(platform().events().CurrentTpl(), TPL_NOTIFY);
  bs()->RestoreTPL(old);
  bs()->RestoreTPL(TPL_CALLBACK);  // raising by restoring
  EXPECT_EQ(FaultKinds(), (std::vector<std::string>{"bad-raise-tpl", "bad-restore-tpl"}));
  EXPECT_EQ(platform().events().CurrentTpl(), TPL_APPLICATION);
}

}  // namespace
}  // namespace dxetest
