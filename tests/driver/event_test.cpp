// Modem status and serial events: the decode of SERIAL_STATE notifications, and the life cycle
// of wait-on-mask requests with the three wait-mask control requests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "port_requests.h"

namespace korva::test {
namespace {

constexpr ULONG kCts = SERIAL_CTS_STATE, kDsr = SERIAL_DSR_STATE, kRi = SERIAL_RI_STATE,
                kDcd = SERIAL_DCD_STATE;

// ---- The decode ---------------------------------------------------------------------------

struct DecodeStep {
  std::vector<UCHAR> record;
  BOOLEAN accepted;
  ULONG modemStatus;   // after the step
  ULONG eventHistory;  // after the step
};

struct DecodeCase {
  const char* name;
  LONG openCount;
  ULONG modemStatus;   // before the first step
  ULONG eventHistory;  // before the first step
  std::vector<DecodeStep> steps;
};

std::vector<UCHAR> Record(std::initializer_list<UCHAR> bytes) {
  return bytes;
}

std::vector<UCHAR> WithLength(size_t length) {
  std::vector<UCHAR> record = SerialState(0x0003);
  record.resize(length, 0);
  return record;
}

class Decode : public PortTest, public testing::WithParamInterface<DecodeCase> {};

TEST_P(Decode, UpdatesLinesAndEvents) {
  const DecodeCase& c = GetParam();
  PPORT_EXTENSION ext = bed.ext();
  KIRQL irql = KfAcquireSpinLock(&ext->PortLock);
  ext->OpenCount = c.openCount;
  WriteULongNoFence(&ext->ModemStatus, c.modemStatus);
  ext->EventHistory = c.eventHistory;
  KfReleaseSpinLock(&ext->PortLock, irql);

  for (size_t i = 0; i < c.steps.size(); i++) {
    const DecodeStep& step = c.steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i);
    irql = KfAcquireSpinLock(&ext->PortLock);
    BOOLEAN accepted =
        Notify_DecodeSerialState(bed.port(), step.record.data(), (ULONG)step.record.size());
    ULONG status = ext->ModemStatus, events = ext->EventHistory;
    KfReleaseSpinLock(&ext->PortLock, irql);
    EXPECT_EQ(accepted, step.accepted);
    EXPECT_EQ(status, step.modemStatus) << std::hex << status;
    EXPECT_EQ(events, step.eventHistory) << std::hex << events;
  }
}

constexpr ULONG kOpened = kCts | kDsr;  // what an open leaves in ModemStatus
constexpr ULONG kUnrelated = SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY;

INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    testing::Values(
        // Carrier and DSR up: only DCD changed; events pending from before stay, whichever
        // line they belong to. Then everything but CTS drops.
        DecodeCase{"CarrierUpThenDown",
                   1,
                   kOpened,
                   SERIAL_EV_CTS | kUnrelated,
                   {{SerialState(0x0003), TRUE, 0xB0, SERIAL_EV_CTS | SERIAL_EV_RLSD | kUnrelated},
                    {SerialState(0x0000), TRUE, 0x10,
                     SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD | kUnrelated}}},
        // A record about another line leaves the carrier's pending event alone: a wait that
        // comes later still sees that DCD changed.
        DecodeCase{"AnUnchangedLineKeepsItsPendingEvent",
                   1,
                   kOpened,
                   0,
                   {{SerialState(0x0003), TRUE, 0xB0, SERIAL_EV_RLSD},
                    {SerialState(0x000B), TRUE, 0xF0, SERIAL_EV_RLSD | SERIAL_EV_RING},
                    {SerialState(0x000B), TRUE, 0xF0, SERIAL_EV_RLSD | SERIAL_EV_RING}}},
        // RI raises its event on the way up and again on the way down.
        DecodeCase{"RingToggles",
                   1,
                   kOpened,
                   0,
                   {{SerialState(0x000A), TRUE, kOpened | kRi, SERIAL_EV_RING},
                    {SerialState(0x0002), TRUE, kOpened, SERIAL_EV_RING},
                    {SerialState(0x0002), TRUE, kOpened, SERIAL_EV_RING}}},
        // Break, framing, parity, overrun and the high bits mean nothing here.
        DecodeCase{"ErrorBitsAreIgnored",
                   1,
                   kOpened,
                   0,
                   {{SerialState(0x0002 | 0x0004), TRUE, kOpened, 0},
                    {SerialState(0x0002 | 0x0010), TRUE, kOpened, 0},
                    {SerialState(0x0002 | 0x0020), TRUE, kOpened, 0},
                    {SerialState(0x0002 | 0x0040), TRUE, kOpened, 0},
                    {SerialState(0x0002 | 0xFF80), TRUE, kOpened, 0}}},
        // DTR and RTS belong to the control requests and survive every decode.
        DecodeCase{"KeepsDtrAndRts",
                   1,
                   kOpened | SERIAL_DTR_STATE | SERIAL_RTS_STATE,
                   0,
                   {{SerialState(0x0001), TRUE, kCts | kDcd | SERIAL_DTR_STATE | SERIAL_RTS_STATE,
                     SERIAL_EV_DSR | SERIAL_EV_RLSD}}},
        // A notification of another kind says nothing about the lines: no loss of carrier,
        // whatever its header says.
        DecodeCase{
            "OtherNotificationIsRefused",
            1,
            kCts | kDsr | kDcd | kRi,
            0,
            {{Record({0xA1, 0x2A, 7, 7, 0, 0, 9, 9, 0xFF, 0xFF}), FALSE, kCts | kDsr | kDcd | kRi,
              0},
             {Record({0xA1, 0x00, 0, 0, 0, 0, 2, 0, 0, 0}), FALSE, kCts | kDsr | kDcd | kRi, 0}}},
        // CTS is always asserted: a port found with it off gets it and its event.
        DecodeCase{"CtsAlwaysAsserted",
                   1,
                   0,
                   0,
                   {{SerialState(0x0000), TRUE, kCts, SERIAL_EV_CTS},
                    {SerialState(0x0000), TRUE, kCts, SERIAL_EV_CTS}}},
        // Refused records change nothing at all.
        DecodeCase{"RefusedRecords",
                   1,
                   kOpened,
                   kUnrelated | SERIAL_EV_DSR,
                   {{WithLength(8), FALSE, kOpened, kUnrelated | SERIAL_EV_DSR},
                    {WithLength(16), FALSE, kOpened, kUnrelated | SERIAL_EV_DSR},
                    {WithLength(9), FALSE, kOpened, kUnrelated | SERIAL_EV_DSR},
                    {Record({0x21, 0x20, 0, 0, 0, 0, 2, 0, 3, 0}), FALSE, kOpened,
                     kUnrelated | SERIAL_EV_DSR},
                    {SerialState(0x0003, 1, 2), FALSE, kOpened, kUnrelated | SERIAL_EV_DSR},
                    {SerialState(0x0003, 0x100, 2), FALSE, kOpened, kUnrelated | SERIAL_EV_DSR},
                    {SerialState(0x0003, 0, 4), FALSE, kOpened, kUnrelated | SERIAL_EV_DSR},
                    {SerialState(0x0003, 0, 0x102), FALSE, kOpened, kUnrelated | SERIAL_EV_DSR}}},
        DecodeCase{
            "PortClosed",
            0,
            kOpened,
            0,
            {{SerialState(0x0003), FALSE, kOpened, 0}, {SerialState(0x0000), FALSE, kOpened, 0}}}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// ---- Wait-mask requests: lengths, values, Information -------------------------------------

struct ControlCase {
  const char* name;
  ULONG code;
  std::vector<uint8_t> input;
  ULONG outputLength;
  NTSTATUS status;
  ULONG_PTR information;
  ULONG maskAfter;  // WaitMask afterwards; the fixture starts with SERIAL_EV_RING
};

class WaitMaskControl : public PortTest, public testing::WithParamInterface<ControlCase> {};

TEST_P(WaitMaskControl, AnswersAndStores) {
  const ControlCase& c = GetParam();
  UseMask(SERIAL_EV_RING);
  ControlRequest& request = Control(c.code, c.input, c.outputLength);
  EXPECT_EQ(request.Call(), c.status);
  EXPECT_EQ(request.Information(), c.information);
  EXPECT_EQ(ReadULongNoFence(&bed.ext()->WaitMask), c.maskAfter);
  EXPECT_EQ(bed.Outstanding(), 1);
}

const std::vector<uint8_t> kNone;
std::vector<uint8_t> Word(ULONG value) {
  return ControlRequest::Word(value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitMaskControl,
    testing::Values(
        ControlCase{"SetAllThirteenEvents", IOCTL_SERIAL_SET_WAIT_MASK, Word(0x1FFF), 4,
                    STATUS_SUCCESS, 4, 0x1FFF},
        ControlCase{"SetZero", IOCTL_SERIAL_SET_WAIT_MASK, Word(0), 4, STATUS_SUCCESS, 4, 0},
        ControlCase{"SetBitAboveEvent2", IOCTL_SERIAL_SET_WAIT_MASK, Word(0x2000), 4,
                    STATUS_INVALID_PARAMETER, 0, SERIAL_EV_RING},
        ControlCase{"SetTopBit", IOCTL_SERIAL_SET_WAIT_MASK, Word(0x80000001), 4,
                    STATUS_INVALID_PARAMETER, 0, SERIAL_EV_RING},
        ControlCase{"SetShortInput",
                    IOCTL_SERIAL_SET_WAIT_MASK,
                    {0x20, 0, 0},
                    4,
                    STATUS_BUFFER_TOO_SMALL,
                    0,
                    SERIAL_EV_RING},
        // Four bytes are reported only to a caller whose output buffer holds them.
        ControlCase{"SetWithNoOutput", IOCTL_SERIAL_SET_WAIT_MASK, Word(0x20), 0, STATUS_SUCCESS, 0,
                    0x20},
        ControlCase{"SetWithShortOutput", IOCTL_SERIAL_SET_WAIT_MASK, Word(0x20), 3, STATUS_SUCCESS,
                    0, 0x20},
        ControlCase{"SetWithLongOutput", IOCTL_SERIAL_SET_WAIT_MASK, Word(0x20), 8, STATUS_SUCCESS,
                    4, 0x20},
        ControlCase{"Get", IOCTL_SERIAL_GET_WAIT_MASK, kNone, 4, STATUS_SUCCESS, 4, SERIAL_EV_RING},
        ControlCase{"GetShortOutput", IOCTL_SERIAL_GET_WAIT_MASK, kNone, 3, STATUS_BUFFER_TOO_SMALL,
                    0, SERIAL_EV_RING},
        ControlCase{"WaitShortOutput", IOCTL_SERIAL_WAIT_ON_MASK, kNone, 3, STATUS_BUFFER_TOO_SMALL,
                    0, SERIAL_EV_RING},
        // Codes that are not the published serial codes, though close to them.
        ControlCase{"WaitMaskCodeWithMethodNeither",
                    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 16, METHOD_NEITHER, FILE_ANY_ACCESS), kNone,
                    4, STATUS_INVALID_PARAMETER, 0, SERIAL_EV_RING},
        ControlCase{"WaitMaskCodeWithReadAccess",
                    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 16, METHOD_BUFFERED, FILE_READ_ACCESS), kNone,
                    4, STATUS_INVALID_PARAMETER, 0, SERIAL_EV_RING},
        ControlCase{"WaitMaskCodeOfAnotherDeviceType",
                    CTL_CODE(FILE_DEVICE_UNKNOWN, 16, METHOD_BUFFERED, FILE_ANY_ACCESS), kNone, 4,
                    STATUS_INVALID_PARAMETER, 0, SERIAL_EV_RING},
        ControlCase{"FunctionBeyondTheSerialCodes",
                    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 40, METHOD_BUFFERED, FILE_ANY_ACCESS), kNone,
                    4, STATUS_INVALID_PARAMETER, 0, SERIAL_EV_RING}),
    [](const testing::TestParamInfo<ControlCase>& info) { return std::string(info.param.name); });

TEST_F(PortTest, GetWaitMaskReturnsTheStoredMask) {
  UseMask(SERIAL_EV_RLSD | SERIAL_EV_RXCHAR);
  ControlRequest& get = Control(IOCTL_SERIAL_GET_WAIT_MASK, {}, 4);
  EXPECT_EQ(get.Call(), STATUS_SUCCESS);
  EXPECT_EQ(get.Word0(), (ULONG)(SERIAL_EV_RLSD | SERIAL_EV_RXCHAR));
}

// ---- The wait life cycle ------------------------------------------------------------------

class WaitTest : public PortTest {
 protected:
  void SetUp() override { bed.AsIfOpened(); }
};

TEST_F(WaitTest, AMaskOfZeroRefusesTheWait) {
  ControlRequest& wait = WaitOnMask();
  EXPECT_EQ(wait.Call(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(wait.Information(), 0u);
  EXPECT_EQ(wait.Word0(), 0u);
  EXPECT_EQ(bed.CurrentWait(), nullptr);
  EXPECT_EQ(bed.Outstanding(), 1);
}

TEST_F(WaitTest, TheCurrentWaitGetsOnlyTheAwaitedEvents) {
  UseMask(SERIAL_EV_RLSD);
  ControlRequest& wait = PendingWait();
  EXPECT_EQ(bed.CurrentWait(), wait.irp());
  EXPECT_EQ(bed.Outstanding(), 2);

  // DSR drops and DCD rises in one record: both are raised, only DCD is awaited.
  bed.Notify(SerialState(0x0001));
  ASSERT_TRUE(wait.Wait(kGenerous));
  EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
  EXPECT_EQ(wait.Word0(), (ULONG)SERIAL_EV_RLSD);
  EXPECT_EQ(wait.Information(), 4u);
  EXPECT_EQ(bed.ext()->EventHistory, 0u) << "the DSR event is dropped";
  EXPECT_EQ(bed.Outstanding(), 1);
}

// An awaited event raised while no wait is current stays until a wait takes it: the next wait
// completes at once with it, and only that wait.
TEST_F(WaitTest, AnEventBetweenTwoWaitsCompletesTheNextAtOnce) {
  UseMask(SERIAL_EV_RLSD | SERIAL_EV_DSR);
  bed.Notify(SerialState(0x0003));  // DCD up, nobody waiting
  Event_CompleteWait(bed.port());   // another pump's completion meanwhile

  ControlRequest& first = WaitOnMask();
  EXPECT_EQ(first.Call(), STATUS_SUCCESS);
  EXPECT_EQ(first.Word0(), (ULONG)SERIAL_EV_RLSD);
  EXPECT_EQ(first.Information(), 4u);
  EXPECT_EQ(bed.ext()->EventHistory, 0u) << "taken by the wait";

  ControlRequest& second = PendingWait();
  Event_CompleteWait(bed.port());
  EXPECT_FALSE(second.Done()) << "an event completes one wait";
  bed.Notify(SerialState(0x0001));  // DSR drops
  ASSERT_TRUE(second.Wait(kGenerous));
  EXPECT_EQ(second.Word0(), (ULONG)SERIAL_EV_DSR);
}

// Only events within the mask are kept, and a new mask starts the history afresh.
TEST_F(WaitTest, TheHistoryKeepsOnlyAwaitedEventsUntilTheMaskChanges) {
  UseMask(SERIAL_EV_RING);
  bed.Notify(SerialState(0x0003));  // DCD up: not awaited, not kept
  EXPECT_EQ(bed.ext()->EventHistory, 0u);
  bed.Notify(SerialState(0x000B));  // RI up: kept
  EXPECT_EQ(bed.ext()->EventHistory, (ULONG)SERIAL_EV_RING);

  UseMask(SERIAL_EV_RING | SERIAL_EV_RLSD);
  EXPECT_EQ(bed.ext()->EventHistory, 0u);
  ControlRequest& wait = PendingWait();
  bed.Notify(SerialState(0x0002));  // DCD and RI drop
  ASSERT_TRUE(wait.Wait(kGenerous));
  EXPECT_EQ(wait.Word0(), (ULONG)(SERIAL_EV_RING | SERIAL_EV_RLSD));
}

TEST_F(WaitTest, OneEventCompletesOnlyTheCurrentWaitAndTheNextMovesUp) {
  UseMask(SERIAL_EV_RING);
  ControlRequest& first = PendingWait();
  ControlRequest& second = PendingWait();
  EXPECT_EQ(bed.CurrentWait(), first.irp());
  EXPECT_EQ(bed.Queued(&bed.ext()->WaitQueue), (std::vector<PIRP>{second.irp()}));

  bed.Notify(SerialState(0x000A));  // RI up
  ASSERT_TRUE(first.Wait(kGenerous));
  EXPECT_EQ(first.Word0(), (ULONG)SERIAL_EV_RING);
  EXPECT_FALSE(second.Done());
  EXPECT_EQ(bed.CurrentWait(), second.irp());
  EXPECT_NE(second.irp()->CancelRoutine, nullptr) << "a current wait stays cancellable";

  bed.Notify(SerialState(0x0002));  // RI down
  ASSERT_TRUE(second.Wait(kGenerous));
  EXPECT_EQ(second.Word0(), (ULONG)SERIAL_EV_RING);
}

// A wait issued while Event_CompleteWait has released PortLock to complete the current one
// (here from that completion itself) finds the slot empty and becomes current. The hand-over
// that follows must leave it there and the queued wait queued, not put the queued one over it.
TEST_F(WaitTest, AWaitIssuedDuringACompletionKeepsTheSlotItFound) {
  UseMask(SERIAL_EV_RING);
  ControlRequest& first = PendingWait();
  ControlRequest& queued = PendingWait();
  ControlRequest& reissued = WaitOnMask();
  NTSTATUS reissuedResult = STATUS_SUCCESS;
  first.OnCompletion([&] { reissuedResult = reissued.Send(); });

  bed.Notify(SerialState(0x000A));  // RI up
  ASSERT_TRUE(first.Wait(kGenerous));
  EXPECT_EQ(reissuedResult, STATUS_PENDING);
  EXPECT_EQ(bed.CurrentWait(), reissued.irp());
  EXPECT_EQ(bed.Queued(&bed.ext()->WaitQueue), (std::vector<PIRP>{queued.irp()}));

  bed.Notify(SerialState(0x0002));  // RI down
  ASSERT_TRUE(reissued.Wait(kGenerous));
  EXPECT_EQ(reissued.Word0(), (ULONG)SERIAL_EV_RING);
  EXPECT_FALSE(queued.Done());
}

// An event raised while Event_CompleteWait has released PortLock to complete the current wait
// (here by that completion itself) finds no wait current and stays pending: the wait moved up
// next takes it at once instead of waiting for another event.
TEST_F(WaitTest, AnEventDuringACompletionGoesToTheWaitMovedUp) {
  UseMask(SERIAL_EV_RING | SERIAL_EV_RLSD);
  ControlRequest& first = PendingWait();
  ControlRequest& second = PendingWait();
  first.OnCompletion([&] { bed.Notify(SerialState(0x000B)); });  // DCD up meanwhile

  bed.Notify(SerialState(0x000A));  // RI up
  ASSERT_TRUE(first.Wait(kGenerous));
  EXPECT_EQ(first.Word0(), (ULONG)SERIAL_EV_RING);
  ASSERT_TRUE(second.Wait(kGenerous)) << "the carrier event was left in the history";
  EXPECT_EQ(second.Word0(), (ULONG)SERIAL_EV_RLSD);
  EXPECT_EQ(bed.CurrentWait(), nullptr);
}

// The same with an event outside the mask: it is dropped, and the wait moved up stays pending
// until an awaited event comes.
TEST_F(WaitTest, AnUnawaitedEventDuringACompletionLeavesTheWaitMovedUpPending) {
  UseMask(SERIAL_EV_RING);
  ControlRequest& first = PendingWait();
  ControlRequest& second = PendingWait();
  // DCD up meanwhile, decoded by the notification pump, whose report (Event_CompleteWait)
  // has not run yet when the completion takes PortLock again.
  first.OnCompletion([&] {
    std::vector<UCHAR> record = SerialState(0x000B);
    KIRQL irql = KfAcquireSpinLock(&bed.ext()->PortLock);
    Notify_DecodeSerialState(bed.port(), record.data(), (ULONG)record.size());
    KfReleaseSpinLock(&bed.ext()->PortLock, irql);
  });

  bed.Notify(SerialState(0x000A));  // RI up
  ASSERT_TRUE(first.Wait(kGenerous));
  EXPECT_EQ(first.Word0(), (ULONG)SERIAL_EV_RING);
  EXPECT_FALSE(second.Done()) << "completed with no awaited event";
  EXPECT_EQ(bed.CurrentWait(), second.irp());

  bed.Notify(SerialState(0x0003));  // RI down
  ASSERT_TRUE(second.Wait(kGenerous));
  EXPECT_EQ(second.Status(), STATUS_SUCCESS);
  EXPECT_EQ(second.Word0(), (ULONG)SERIAL_EV_RING);
  EXPECT_EQ(second.Information(), 4u);
}

TEST_F(WaitTest, SettingTheMaskCompletesTheCurrentWaitWithNoEvents) {
  UseMask(SERIAL_EV_RLSD);
  ControlRequest& wait = PendingWait();
  ControlRequest& set = SetWaitMask(SERIAL_EV_DSR, 4);
  EXPECT_EQ(set.Call(), STATUS_SUCCESS);
  EXPECT_EQ(set.Information(), 4u);

  ASSERT_TRUE(wait.Wait(kGenerous));
  EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
  EXPECT_EQ(wait.Word0(), 0u);
  EXPECT_EQ(wait.Information(), 4u);
  EXPECT_EQ(wait.Order(), set.Order() - 1) << "the superseded wait completes first";
  EXPECT_EQ(bed.CurrentWait(), nullptr);
}

TEST_F(WaitTest, AZeroMaskKeepsQueuedWaitsUntilANonzeroMaskMovesThemUp) {
  UseMask(SERIAL_EV_RLSD);
  ControlRequest& current = PendingWait();
  ControlRequest& first = PendingWait();
  ControlRequest& second = PendingWait();
  PLIST_ENTRY queue = &bed.ext()->WaitQueue;

  UseMask(0);
  ASSERT_TRUE(current.Wait(kGenerous));
  EXPECT_EQ(current.Word0(), 0u);
  EXPECT_EQ(bed.CurrentWait(), nullptr);
  EXPECT_EQ(bed.Queued(queue), (std::vector<PIRP>{first.irp(), second.irp()}));

  ControlRequest& refused = WaitOnMask();
  EXPECT_EQ(refused.Call(), STATUS_UNSUCCESSFUL);

  UseMask(SERIAL_EV_RLSD);
  EXPECT_EQ(bed.CurrentWait(), first.irp());
  EXPECT_EQ(bed.Queued(queue), (std::vector<PIRP>{second.irp()}));
  EXPECT_FALSE(first.Done());

  bed.Notify(SerialState(0x0003));
  ASSERT_TRUE(first.Wait(kGenerous));
  EXPECT_EQ(first.Word0(), (ULONG)SERIAL_EV_RLSD);
  EXPECT_EQ(bed.CurrentWait(), second.irp());
}

// The issuer cancels the current wait: it completes with STATUS_CANCELLED, and the wait
// queued behind it becomes current and takes the next event.
TEST_F(WaitTest, CancellingTheCurrentWaitMovesTheNextUp) {
  UseMask(SERIAL_EV_RLSD);
  ControlRequest& current = PendingWait();
  ControlRequest& queued = PendingWait();
  current.Cancel();
  ASSERT_TRUE(current.Wait(kGenerous));
  EXPECT_EQ(current.Completions(), 1);
  EXPECT_EQ(current.Status(), STATUS_CANCELLED);
  EXPECT_EQ(current.Information(), 0u);
  EXPECT_EQ(bed.CurrentWait(), queued.irp());
  EXPECT_FALSE(queued.Done());

  bed.Notify(SerialState(0x0003));
  ASSERT_TRUE(queued.Wait(kGenerous));
  EXPECT_EQ(queued.Status(), STATUS_SUCCESS);
  EXPECT_EQ(queued.Word0(), (ULONG)SERIAL_EV_RLSD);
  EXPECT_EQ(bed.Outstanding(), 1);
}

// Free-running: a notification pump toggling the carrier, an application waiting again and
// again and cancelling every third wait, and another thread changing the mask, all at once.
// Every wait completes exactly once: with the carrier event, with none when a new mask
// superseded it, or cancelled.
TEST_F(WaitTest, WaitsCompleteOnceUnderConcurrentEventsAndMaskChanges) {
  constexpr int kWaits = 400;
  UseMask(SERIAL_EV_RLSD);
  std::atomic<bool> stop{false};
  auto pump = TestThread("pump", [&] {
    bool carrier = false;
    while (!stop.load()) {
      carrier = !carrier;
      bed.Notify(SerialState(carrier ? 0x0003 : 0x0002));
      YieldToOthers();
    }
  });
  auto masker = TestThread("masker", [&] {
    while (!stop.load()) {
      ControlRequest set(bed.port(), IOCTL_SERIAL_SET_WAIT_MASK,
                         ControlRequest::Word(SERIAL_EV_RLSD), 0);
      EXPECT_EQ(set.Send(), STATUS_SUCCESS);
      YieldToOthers();
    }
  });

  int withEvent = 0, superseded = 0, cancelled = 0;
  for (int i = 0; i < kWaits && !HasFailure(); i++) {
    ControlRequest wait(bed.port(), IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
    // At once when a carrier change came since the last wait took its events.
    NTSTATUS sent = wait.Send();
    EXPECT_TRUE(sent == STATUS_PENDING || sent == STATUS_SUCCESS) << std::hex << sent;
    if (i % 3 == 2) {
      wait.Cancel();
    }
    ASSERT_TRUE(wait.Wait(kGenerous));
    EXPECT_EQ(wait.Completions(), 1);
    if (wait.Status() == STATUS_CANCELLED) {
      EXPECT_EQ(wait.Information(), 0u);
      cancelled++;
      continue;
    }
    EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
    EXPECT_EQ(wait.Information(), 4u);
    if (wait.Word0() == SERIAL_EV_RLSD) {
      withEvent++;
    } else {
      EXPECT_EQ(wait.Word0(), 0u);
      superseded++;
    }
  }
  stop.store(true);
  pump->Join();
  masker->Join();
  RecordProperty("with_event", withEvent);
  RecordProperty("superseded", superseded);
  RecordProperty("cancelled", cancelled);
  EXPECT_EQ(bed.Outstanding(), 1);
}

}  // namespace
}  // namespace korva::test
