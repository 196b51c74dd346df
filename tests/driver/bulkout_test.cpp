// The bulk-out transmit pump on the real bus, under each bus completion mode: the ring leaves
// in chunks of at most 64 bytes, SERIAL_EV_TXEMPTY when the ring and the write queue are
// empty, a start while sending, a failed chunk lost alone while the pipe is reset and the rest
// goes on in order, the stop of a pending transfer, refusals and allocation failures.
#include <gtest/gtest.h>

#include <vector>

#include "port_requests.h"
#include "pump_bed.h"

namespace korva::test {
namespace {

using BulkOutTest = PumpTest;

bool Sending(PumpBed& b) {
  return b.Locked([](PPORT_EXTENSION p) { return p->BulkOutIrp != nullptr && p->BulkOutPump.Out; });
}

// ---- The ring leaves in chunks; SERIAL_EV_TXEMPTY once it is empty -------------------------

struct DrainCase {
  const char* name;
  size_t bytes;
  bool txEmptyInMask;
  bool writeQueued;
  std::vector<ULONG> chunks;
  bool txEmpty;  // recorded in EventHistory
};
void PrintTo(const DrainCase& c, std::ostream* os) {
  *os << c.name;
}
class Drain : public testing::TestWithParam<std::tuple<testbed::BusMode, DrainCase>> {};

TEST_P(Drain, RingLeavesInChunksThenTxEmpty) {
  const DrainCase& c = std::get<1>(GetParam());
  PumpBed b(std::get<0>(GetParam()));
  // The application waits for its mask; Event_CompleteWait reports what the pump recorded.
  ControlRequest mask(b.port(), IOCTL_SERIAL_SET_WAIT_MASK,
                      ControlRequest::Word(c.txEmptyInMask ? SERIAL_EV_TXEMPTY : SERIAL_EV_RXCHAR),
                      0);
  ASSERT_EQ(mask.Call(), STATUS_SUCCESS);
  ControlRequest wait(b.port(), IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
  ASSERT_EQ(wait.Send(), STATUS_PENDING);
  LIST_ENTRY queuedWrite;  // stands for a write request waiting in the queue
  if (c.writeQueued) {
    b.Locked([&](PPORT_EXTENSION p) {
      InsertTailList(&p->WriteQueue, &queuedWrite);
      return 0;
    });
  }
  std::vector<UCHAR> data = Pattern(c.bytes);
  b.PutTx(data);
  ASSERT_EQ(BulkOut_Start(b.port()), STATUS_SUCCESS);
  ASSERT_TRUE(b.modem().WaitSent(data.size(), testbed::kBound));
  ASSERT_TRUE(PumpBed::Until([&] { return !b.BulkOutHolds(); }));
  EXPECT_TRUE(b.Idle(b.ext()->BulkOutIdle));
  EXPECT_EQ(b.modem().Sent(), data);
  EXPECT_EQ(b.tap().Transfers(b.BulkOutPipe()), c.chunks);
  if (c.writeQueued) {
    b.Locked([&](PPORT_EXTENSION) {
      RemoveEntryList(&queuedWrite);
      return 0;
    });
  }
  if (c.txEmpty) {
    ASSERT_TRUE(wait.Wait(testbed::kBound));
    EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
    EXPECT_EQ(wait.Word0(), (ULONG)SERIAL_EV_TXEMPTY);
  } else {
    EXPECT_FALSE(wait.Done());
    Queue_CancelAll(b.port(), &b.ext()->WaitQueue, &b.ext()->CurrentWaitIrp);
    ASSERT_TRUE(wait.Wait(testbed::kBound));
    EXPECT_EQ(wait.Status(), STATUS_CANCELLED);
  }
  EXPECT_TRUE(PumpBed::Until([&] { return b.Outstanding() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Rings, Drain,
    testing::Combine(
        testing::ValuesIn(testbed::kBusModes),
        testing::Values(DrainCase{"Bytes200", 200, true, false, {64, 64, 64, 8}, true},
                        DrainCase{"Bytes200WriteQueued", 200, true, true, {64, 64, 64, 8}, false},
                        DrainCase{"Bytes200NotInMask", 200, false, false, {64, 64, 64, 8}, false},
                        DrainCase{"Bytes64", 64, true, false, {64}, true},
                        DrainCase{"EmptyRing", 0, true, false, {}, true},
                        DrainCase{"EmptyRingWriteQueued", 0, true, true, {}, false})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// A start while a chunk is out changes nothing; the new bytes follow in the next chunks.
TEST_P(BulkOutTest, StartWhileSendingCarriesOnWithTheNewBytes) {
  PumpBed& b = bed();
  b.modem().Hold(modem::kBulkOutEndpoint);
  std::vector<UCHAR> first = Pattern(100, 1);
  std::vector<UCHAR> second = Pattern(50, 2);
  b.PutTx(first);
  ASSERT_EQ(BulkOut_Start(b.port()), STATUS_SUCCESS);
  ASSERT_TRUE(PumpBed::Until([&] { return Sending(b); }));
  PIRP irp = b.ext()->BulkOutIrp;
  b.PutTx(second);
  EXPECT_EQ(BulkOut_Start(b.port()), STATUS_SUCCESS);
  EXPECT_EQ(b.ext()->BulkOutIrp, irp);
  EXPECT_EQ(b.tap().Transfers(b.BulkOutPipe()).size(), 1u);
  b.modem().Release(modem::kBulkOutEndpoint);
  std::vector<UCHAR> all = first;
  all.insert(all.end(), second.begin(), second.end());
  ASSERT_TRUE(b.modem().WaitSent(all.size(), testbed::kBound));
  ASSERT_TRUE(PumpBed::Until([&] { return !b.BulkOutHolds(); }));
  EXPECT_EQ(b.modem().Sent(), all);
  EXPECT_EQ(b.tap().Transfers(b.BulkOutPipe()), (std::vector<ULONG>{64, 64, 22}));
}

// ---- A failed transfer loses its chunk only -----------------------------------------------

struct FailureCase {
  const char* name;
  bool stall;  // a stall until RESET_PIPE; else one transaction error
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}
class BulkOutFailure : public testing::TestWithParam<std::tuple<testbed::BusMode, FailureCase>> {};

TEST_P(BulkOutFailure, DropsTheChunkResetsThePipeAndSendsTheRestInOrder) {
  const FailureCase& c = std::get<1>(GetParam());
  PumpBed b(std::get<0>(GetParam()));
  if (c.stall) {
    b.modem().StallEndpoint(modem::kBulkOutEndpoint);
  } else {
    b.modem().FailNext(modem::kBulkOutEndpoint, 1, USBD_STATUS_CRC);
  }
  std::vector<UCHAR> data = Pattern(200, 4);
  b.PutTx(data);
  // Inside IofCallDriver the first chunk fails before the start returns, and it says so.
  NTSTATUS started = BulkOut_Start(b.port());
  EXPECT_TRUE(started == STATUS_SUCCESS || started == STATUS_DEVICE_NOT_CONNECTED) << started;
  // No further write: the reset restarts the pump on the rest of the ring.
  std::vector<UCHAR> rest(data.begin() + 64, data.end());
  ASSERT_TRUE(b.modem().WaitSent(rest.size(), testbed::kBound));
  ASSERT_TRUE(b.Settled());
  ASSERT_TRUE(PumpBed::Until([&] { return !b.BulkOutHolds(); }));
  EXPECT_EQ(b.modem().Sent(), rest);
  EXPECT_EQ(b.tap().Resets(b.BulkOutPipe()), 1u);
  EXPECT_EQ(b.HaltClears(modem::kBulkOutEndpoint), 1u);
  EXPECT_EQ(b.tap().Transfers(b.BulkOutPipe()), (std::vector<ULONG>{64, 64, 64, 8}));
  EXPECT_EQ(b.TxCount(), 0u);
  EXPECT_TRUE(PumpBed::Until([&] { return b.Outstanding() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, BulkOutFailure,
                         testing::Combine(testing::ValuesIn(testbed::kBusModes),
                                          testing::Values(FailureCase{"Stall", true},
                                                          FailureCase{"TransactionError", false})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// A refusal inside IofCallDriver: the chunk is lost, the pipe reset, the rest sent.
TEST_P(BulkOutTest, RefusedChunkIsLostAndTheRestFollows) {
  PumpBed& b = bed();
  b.tap().Refuse(b.BulkOutPipe(), 1, STATUS_UNSUCCESSFUL);
  std::vector<UCHAR> data = Pattern(100, 5);
  b.PutTx(data);
  EXPECT_EQ(BulkOut_Start(b.port()), STATUS_DEVICE_NOT_CONNECTED);
  std::vector<UCHAR> rest(data.begin() + 64, data.end());
  ASSERT_TRUE(b.modem().WaitSent(rest.size(), testbed::kBound));
  ASSERT_TRUE(b.Settled());
  EXPECT_EQ(b.modem().Sent(), rest);
  EXPECT_EQ(b.tap().Resets(b.BulkOutPipe()), 1u);
}

TEST_P(BulkOutTest, StopDuringAPendingTransferReturnsOnceReleased) {
  PumpBed& b = bed();
  b.modem().Hold(modem::kBulkOutEndpoint);
  b.PutTx(Pattern(200));
  ASSERT_EQ(BulkOut_Start(b.port()), STATUS_SUCCESS);
  ASSERT_TRUE(PumpBed::Until([&] { return Sending(b); }));
  ASSERT_EQ(BulkOut_Stop(b.port()), STATUS_SUCCESS);
  EXPECT_FALSE(b.BulkOutHolds());
  EXPECT_TRUE(b.Idle(b.ext()->BulkOutIdle));
  // The cancelled chunk has left the ring; the rest stays there, and nothing is reset.
  EXPECT_EQ(b.TxCount(), 136u);
  b.modem().Release(modem::kBulkOutEndpoint);
  ASSERT_TRUE(b.Settled());
  EXPECT_EQ(b.tap().Resets(b.BulkOutPipe()), 0u);
  EXPECT_EQ(b.tap().Transfers(b.BulkOutPipe()).size(), 1u);
}

TEST_P(BulkOutTest, StartWithoutTheSecondDataPipeFailsWithoutATransfer) {
  PumpBed& b = bed();
  ULONG pipes = b.ext()->DataInterface->NumberOfPipes;
  b.Locked([&](PPORT_EXTENSION p) { return p->DataInterface->NumberOfPipes = 1; });
  b.PutTx(Pattern(10));
  EXPECT_EQ(BulkOut_Start(b.port()), STATUS_INVALID_DEVICE_STATE);
  b.Locked([&](PPORT_EXTENSION p) { return p->DataInterface->NumberOfPipes = pipes; });
  EXPECT_FALSE(b.BulkOutHolds());
  EXPECT_TRUE(b.tap().Transfers(b.BulkOutPipe()).empty());
  EXPECT_EQ(b.TxCount(), 10u);
}

TEST_P(BulkOutTest, AllocationFailureOfEachResourceLeavesNothingAndKeepsTheRing) {
  PumpBed& b = bed();
  b.PutTx(Pattern(30));
  struct Fault {
    kernel::FaultKind kind;
    uint64_t nth;
  };
  for (Fault f : {Fault{kernel::FaultKind::Pool, 1}, Fault{kernel::FaultKind::Irp, 1},
                  Fault{kernel::FaultKind::Pool, 2}, Fault{kernel::FaultKind::Pool, 3}}) {
    kernel::FaultPlan plan;
    plan.target.kind = f.kind;
    plan.target.tag = f.kind == kernel::FaultKind::Pool ? KORVA_POOL_TAG : 0;
    plan.nth = f.nth;
    b.kernel().faults().Arm(plan);
    EXPECT_EQ(BulkOut_Start(b.port()), STATUS_INSUFFICIENT_RESOURCES);
    b.kernel().faults().Disarm();
    EXPECT_FALSE(b.BulkOutHolds());
    EXPECT_TRUE(b.Idle(b.ext()->BulkOutIdle));
    EXPECT_EQ(b.TxCount(), 30u);
  }
  EXPECT_TRUE(b.tap().Transfers(b.BulkOutPipe()).empty());
  // The next start sends what waited.
  ASSERT_EQ(BulkOut_Start(b.port()), STATUS_SUCCESS);
  EXPECT_TRUE(b.modem().WaitSent(30, testbed::kBound));
}

INSTANTIATE_TEST_SUITE_P(Modes, BulkOutTest, testing::ValuesIn(testbed::kBusModes),
                         testbed::BusModeName);

}  // namespace
}  // namespace korva::test
