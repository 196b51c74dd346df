// Devices that fail transfers on an open port: each of the three pipes stalled, failed with
// each of the controller's transaction errors (once, or several times in a row), or babbling
// past its packet size; malformed and oversized notifications; short and zero-length packets;
// packet sizes other than the driver's transfer size. After each the port must carry traffic
// again: received bytes in order and none invented, a failed outgoing chunk lost and only it,
// modem status from the next good notification. Every case under each bus completion mode;
// the bed's removal at the end checks that nothing was leaked.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "kernel/faults.h"
#include "kernel/workitem.h"
#include "modem/descriptors.h"
#include "reliability/device_faults.h"

namespace korva::test {
namespace {

using testbed::BusMode;
using testbed::kBusModes;

// ---- Transfer errors on each pipe ---------------------------------------------------------

enum class Pipe { BulkIn, BulkOut, Notification };

struct FaultCase {
  const char* name;
  enum class Kind { Stall, Fail, Babble } kind;
  USBD_STATUS status = USBD_STATUS_SUCCESS;  // Fail
  unsigned count = 1;                        // Fail: transfers failed in a row
};
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

const FaultCase kFaults[] = {
    {"Stall", FaultCase::Kind::Stall},
    {"Crc", FaultCase::Kind::Fail, USBD_STATUS_CRC},
    {"BitStuffing", FaultCase::Kind::Fail, USBD_STATUS_BTSTUFF},
    {"DataToggle", FaultCase::Kind::Fail, USBD_STATUS_DATA_TOGGLE_MISMATCH},
    {"NotResponding", FaultCase::Kind::Fail, USBD_STATUS_DEV_NOT_RESPONDING},
    {"DataOverrun", FaultCase::Kind::Fail, USBD_STATUS_DATA_OVERRUN},
    {"ThreeCrcInARow", FaultCase::Kind::Fail, USBD_STATUS_CRC, 3},
    {"Babble", FaultCase::Kind::Babble},
};

struct PipeCase {
  Pipe pipe;
  FaultCase fault;
};
void PrintTo(const PipeCase& c, std::ostream* os) {
  *os << c.fault.name;
}

const char* PipeName(Pipe pipe) {
  switch (pipe) {
    case Pipe::BulkIn:
      return "BulkIn";
    case Pipe::BulkOut:
      return "BulkOut";
    case Pipe::Notification:
      return "Notification";
  }
  return "?";
}

uint8_t EndpointOf(Pipe pipe) {
  switch (pipe) {
    case Pipe::BulkIn:
      return modem::kBulkInEndpoint;
    case Pipe::BulkOut:
      return modem::kBulkOutEndpoint;
    case Pipe::Notification:
      return modem::kNotifyEndpoint;
  }
  return 0;
}

// Every fault on every pipe it can happen on (an OUT endpoint cannot babble at the host).
std::vector<PipeCase> PipeCases() {
  std::vector<PipeCase> cases;
  for (Pipe pipe : {Pipe::BulkIn, Pipe::BulkOut, Pipe::Notification}) {
    for (const FaultCase& fault : kFaults) {
      if (pipe == Pipe::BulkOut && fault.kind == FaultCase::Kind::Babble) continue;
      cases.push_back({pipe, fault});
    }
  }
  return cases;
}

std::vector<uint8_t> Pattern(size_t count) {
  std::vector<uint8_t> bytes(count);
  std::iota(bytes.begin(), bytes.end(), uint8_t{1});
  return bytes;
}

// Arms a wait-on-mask for a change of DCD.
app::Pending WaitForCarrier(app::Port& port) {
  const ULONG mask = SERIAL_EV_RLSD;
  EXPECT_EQ(port.ControlIn(IOCTL_SERIAL_SET_WAIT_MASK, mask).status, STATUS_SUCCESS);
  return port.ControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
}

ULONG ModemStatus(app::Port& port) {
  ULONG lines = 0;
  EXPECT_EQ(port.ControlOut(IOCTL_SERIAL_GET_MODEMSTATUS, &lines), STATUS_SUCCESS);
  return lines;
}

// Makes the fault on an open port and checks that the port carries traffic again, that each
// failure got its own reset and that the driver saw the fault the device made.
void ExpectTrafficAfter(testbed::TestBed& bed, const PipeCase& c) {
  modem::ScriptedModem& modem = bed.scripted();
  app::Port& port = bed.app();
  const uint8_t endpoint = EndpointOf(c.pipe);
  const unsigned failures = c.fault.kind == FaultCase::Kind::Fail ? c.fault.count : 1;
  auto inject = [&] {
    switch (c.fault.kind) {
      case FaultCase::Kind::Stall:
        modem.StallEndpoint(endpoint);
        break;
      case FaultCase::Kind::Fail:
        modem.FailNext(endpoint, c.fault.count, c.fault.status);
        break;
      case FaultCase::Kind::Babble:
        modem.BabbleNext(endpoint, 7);
        break;
    }
  };

  switch (c.pipe) {
    case Pipe::BulkIn: {
      modem.PushReceived("before");
      EXPECT_EQ(ReadUpTo(port, 6), "before");
      // The pending transfer takes the fault at once; each failure halts the pipe and the
      // reset clears it.
      inject();
      ASSERT_TRUE(modem.WaitHaltClears(endpoint, failures, kBound));
      modem.PushReceived("after");
      // What the device sent after the fault arrives whole, and nothing of the fault (no
      // babble filler) with it.
      EXPECT_EQ(ReadUpTo(port, 5), "after");
      break;
    }
    case Pipe::BulkOut: {
      inject();
      // Four chunks (64, 64, 64, 8): the failed ones are lost, the rest follow in order.
      const std::vector<uint8_t> bytes = Pattern(200);
      ASSERT_EQ(port.Write(bytes).status, STATUS_SUCCESS);
      const size_t lost = 64 * failures;
      ASSERT_TRUE(modem.WaitSent(bytes.size() - lost, kBound));
      EXPECT_TRUE(modem.WaitHaltClears(endpoint, failures, kBound));
      EXPECT_EQ(modem.Sent(), std::vector<uint8_t>(bytes.begin() + lost, bytes.end()));
      // And the next write goes whole.
      ASSERT_EQ(port.Write("next").status, STATUS_SUCCESS);
      ASSERT_TRUE(modem.WaitSent(bytes.size() - lost + 4, kBound));
      break;
    }
    case Pipe::Notification: {
      inject();
      ASSERT_TRUE(modem.WaitHaltClears(endpoint, failures, kBound));
      app::Pending wait = WaitForCarrier(port);
      modem.PushSerialState(modem::kStateRxCarrier | modem::kStateTxCarrier);
      ASSERT_TRUE(wait.Wait(kBound)) << "the carrier was never heard";
      EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
      EXPECT_NE(ModemStatus(port) & SERIAL_DCD_STATE, 0u);
      break;
    }
  }
  // One reset per failure: none lost, none repeated.
  EXPECT_EQ(Resets(bed, endpoint), failures);
  ExpectNothingMovedPastItsBuffer(bed);
  // The fault the driver saw is the one the device made.
  const USBD_STATUS expected = c.fault.kind == FaultCase::Kind::Stall ? USBD_STATUS_STALL_PID
                               : c.fault.kind == FaultCase::Kind::Babble
                                   ? USBD_STATUS_BABBLE_DETECTED
                                   : c.fault.status;
  const auto kind = c.pipe == Pipe::Notification ? usb::TransferRecord::Kind::Interrupt
                                                 : usb::TransferRecord::Kind::Bulk;
  size_t seen = 0;
  for (const usb::TransferRecord& r : Records(bed, kind, endpoint)) seen += r.usbd == expected;
  EXPECT_EQ(seen, failures);
}

class PipeFaults : public testing::TestWithParam<std::tuple<PipeCase, BusMode>> {};

TEST_P(PipeFaults, ThePortCarriesTrafficAgainAfterThem) {
  const auto& [c, mode] = GetParam();
  testbed::TestBed bed(FaultBed(mode));
  ExpectTrafficAfter(bed, c);
}

std::string PipeCaseName(const testing::TestParamInfo<std::tuple<PipeCase, BusMode>>& info) {
  const PipeCase& c = std::get<0>(info.param);
  return std::string(PipeName(c.pipe)) + c.fault.name + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Faults, PipeFaults,
                         testing::Combine(testing::ValuesIn(PipeCases()),
                                          testing::ValuesIn(kBusModes)),
                         PipeCaseName);

// The same on a port whose reset work item could not be allocated at AddDevice: the threads
// that start the pumps reset the halted pipe themselves (the write thread's tick for the
// receiving pipes, the next write or tick for the bulk-out pipe), so the port recovers while
// it stays open.
class PipeFaultsWithoutTheWorkItem : public testing::TestWithParam<std::tuple<PipeCase, BusMode>> {
};

TEST_P(PipeFaultsWithoutTheWorkItem, ThePortCarriesTrafficAgainAfterThem) {
  const auto& [c, mode] = GetParam();
  testbed::TestBed bed(FaultBed(mode, {}, testbed::Stage::Plugged));
  bed.kernel().faults().Arm({{kernel::FaultKind::WorkItem, 0, nullptr}, 1});
  ASSERT_EQ(bed.Add(), STATUS_SUCCESS);
  EXPECT_EQ(bed.kernel().faults().Failures(), 1u);
  bed.kernel().faults().Disarm();
  ASSERT_EQ(bed.Start(), STATUS_SUCCESS);
  ASSERT_EQ(bed.Open(), STATUS_SUCCESS);
  ExpectTrafficAfter(bed, c);
}

const PipeCase kWithoutTheWorkItem[] = {
    {Pipe::BulkIn, kFaults[0]},        // a stall
    {Pipe::BulkOut, kFaults[6]},       // three CRC errors in a row
    {Pipe::Notification, kFaults[0]},  // a stall
};

INSTANTIATE_TEST_SUITE_P(Faults, PipeFaultsWithoutTheWorkItem,
                         testing::Combine(testing::ValuesIn(kWithoutTheWorkItem),
                                          testing::ValuesIn(kBusModes)),
                         PipeCaseName);

// The bulk-out pipe's reset cannot get its URB: the pipe stays recorded as halted, and the
// write thread's next tick asks for the reset again, so the rest of the write goes rather than
// waiting behind the halt.
class BulkOutResetShortage : public testing::TestWithParam<BusMode> {};

TEST_P(BulkOutResetShortage, TheNextTickResetsThePipe) {
  testbed::TestBed bed(FaultBed(GetParam()));
  modem::ScriptedModem& modem = bed.scripted();
  ASSERT_TRUE(WaitTransfersOut(bed, 0)) << "the open port did not settle";
  modem.Hold(modem::kBulkOutEndpoint);
  const std::vector<uint8_t> bytes = Pattern(200);
  ASSERT_EQ(bed.app().Write(bytes).status, STATUS_SUCCESS);
  // The first chunk is out; from here the driver's next pool block is the reset's URB.
  ASSERT_TRUE(WaitTransfersOut(bed, 1));
  kernel::FaultPlan plan;
  plan.target.kind = kernel::FaultKind::Pool;
  plan.target.tag = KORVA_POOL_TAG;
  plan.nth = 1;
  bed.kernel().faults().Arm(plan);
  modem.FailNext(modem::kBulkOutEndpoint, 1, USBD_STATUS_CRC);
  modem.Release(modem::kBulkOutEndpoint);
  ASSERT_TRUE(modem.WaitSent(bytes.size() - 64, kBound)) << "the write stopped at the halt";
  bed.kernel().faults().Disarm();
  EXPECT_EQ(bed.kernel().faults().Failures(), 1u);
  EXPECT_EQ(modem.Sent(), std::vector<uint8_t>(bytes.begin() + 64, bytes.end()));
  // The reset without its URB sent nothing; the one after it cleared the halt.
  EXPECT_TRUE(testbed::Eventually([&] { return Resets(bed, modem::kBulkOutEndpoint) == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Modes, BulkOutResetShortage, testing::ValuesIn(kBusModes),
                         testbed::BusModeName);

// ---- A bulk-in fault while the port is closed ---------------------------------------------

// The bulk-in pump runs while the port is closed, so its pipe can halt then. Nothing asks for
// the reset while closed; the next open resets the pipe before its first transfer, and the
// port receives again (rather than sending that transfer behind the halt for ever).
class ClosedPortHalt : public testing::TestWithParam<std::tuple<FaultCase, BusMode>> {};

TEST_P(ClosedPortHalt, TheNextOpenResetsThePipeFirst) {
  const auto& [fault, mode] = GetParam();
  testbed::TestBed bed(FaultBed(mode));
  modem::ScriptedModem& modem = bed.scripted();
  app::Port& port = bed.app();
  ASSERT_EQ(bed.Close(), STATUS_SUCCESS);
  if (fault.kind == FaultCase::Kind::Stall) {
    modem.StallEndpoint(modem::kBulkInEndpoint);
  } else {
    modem.FailNext(modem::kBulkInEndpoint, 1, fault.status);
  }
  // The pending transfer takes the fault and the pump releases itself, the port still closed.
  PPORT_EXTENSION ext = bed.extension();
  ASSERT_TRUE(testbed::Eventually([&] { return KeReadStateEvent(&ext->BulkInIdle) != 0; }));
  ASSERT_TRUE(bed.kernel().work().WaitIdle(kBound));
  EXPECT_EQ(Resets(bed, modem::kBulkInEndpoint), 0u) << "a reset asked for while closed";

  ASSERT_EQ(bed.Open(), STATUS_SUCCESS);
  modem.PushReceived("after");
  EXPECT_EQ(ReadUpTo(port, 5), "after");
  EXPECT_EQ(Resets(bed, modem::kBulkInEndpoint), 1u);
  EXPECT_FALSE(modem.Stalled(modem::kBulkInEndpoint));
}

INSTANTIATE_TEST_SUITE_P(Faults, ClosedPortHalt,
                         testing::Combine(testing::Values(kFaults[0], kFaults[1], kFaults[4]),
                                          testing::ValuesIn(kBusModes)),
                         [](const testing::TestParamInfo<std::tuple<FaultCase, BusMode>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// ---- Notifications that are not SERIAL_STATE records --------------------------------------

struct RecordCase {
  const char* name;
  std::vector<uint8_t> record;
};
void PrintTo(const RecordCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<uint8_t> DcdRecord() {
  return modem::SerialStateNotification(modem::kStateRxCarrier | modem::kStateTxCarrier);
}
std::vector<uint8_t> Changed(std::vector<uint8_t> record, size_t at, uint8_t value) {
  record[at] = value;
  return record;
}
std::vector<uint8_t> Prefix(std::vector<uint8_t> record, size_t count) {
  record.resize(count);
  return record;
}
std::vector<uint8_t> Longer(std::vector<uint8_t> record, size_t extra) {
  record.resize(record.size() + extra, 0xEE);
  return record;
}

const RecordCase kRecords[] = {
    {"Empty", {}},
    {"OneByte", {0xA1}},
    {"CutShort", Prefix(DcdRecord(), 8)},
    {"WrongRequestType", Changed(DcdRecord(), 0, 0x21)},
    {"WrongValue", Changed(DcdRecord(), 2, 1)},
    {"WrongLength", Changed(DcdRecord(), 6, 4)},
    // Longer than the transfer: the first 16 bytes end one transfer, the rest the next.
    {"SixteenBytes", Longer(DcdRecord(), 6)},
    {"TwentyBytes", Longer(DcdRecord(), 10)},
    {"FortyBytes", Longer(DcdRecord(), 30)},
    {"AllOnes", std::vector<uint8_t>(16, 0xFF)},
};

class MalformedNotifications : public testing::TestWithParam<std::tuple<RecordCase, BusMode>> {};

TEST_P(MalformedNotifications, ChangeNothingAndTheNextRecordCounts) {
  const auto& [c, mode] = GetParam();
  testbed::TestBed bed(FaultBed(mode));
  modem::ScriptedModem& modem = bed.scripted();
  app::Port& port = bed.app();
  const ULONG before = ModemStatus(port);
  modem.PushNotification(c.record);
  ASSERT_TRUE(modem.WaitDrained(kBound));
  // A record the pump has taken is decoded (or refused) before the pump asks for the next,
  // so once a good record after it is heard, the bad one had its turn.
  app::Pending wait = WaitForCarrier(port);
  modem.PushNotification(DcdRecord());
  ASSERT_TRUE(wait.Wait(kBound));
  ULONG events = 0;
  const std::vector<uint8_t> data = wait.Data();
  ASSERT_EQ(data.size(), sizeof(events));
  std::memcpy(&events, data.data(), sizeof(events));
  EXPECT_EQ(events, ULONG{SERIAL_EV_RLSD});
  EXPECT_EQ(ModemStatus(port), before | SERIAL_DCD_STATE);
  // Nothing halted: the records are data, not transfer errors.
  EXPECT_EQ(Resets(bed, modem::kNotifyEndpoint), 0u);
  ExpectNothingMovedPastItsBuffer(bed);
}

INSTANTIATE_TEST_SUITE_P(Records, MalformedNotifications,
                         testing::Combine(testing::ValuesIn(kRecords),
                                          testing::ValuesIn(kBusModes)),
                         [](const testing::TestParamInfo<std::tuple<RecordCase, BusMode>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// ---- Packet sizes other than the driver's transfers ---------------------------------------

// The standard function with the given packet sizes on the notification and bulk-in pipes.
modem::CdcAcmOptions PacketSizes(uint16_t notify, uint16_t bulkIn) {
  modem::ConfigurationBuilder b;
  b.Interface(modem::kCommInterface, 0, 1, 0x02, 0x02, 0x01)
      .CdcFunctional(modem::kCommInterface, modem::kDataInterface)
      .Endpoint(modem::kNotifyEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, notify, modem::kNotifyInterval)
      .Interface(modem::kDataInterface, 0, 2, 0x0A, 0, 0)
      .Endpoint(modem::kBulkInEndpoint, USB_ENDPOINT_TYPE_BULK, bulkIn, 0)
      .Endpoint(modem::kBulkOutEndpoint, USB_ENDPOINT_TYPE_BULK, modem::kBulkPacketSize, 0);
  modem::CdcAcmOptions options;
  options.configuration = b.Build();
  return options;
}

class PacketSizeTest : public testing::TestWithParam<BusMode> {};

// Eight-byte packets: a notification comes in two, a 64-byte transfer in eight.
TEST_P(PacketSizeTest, SmallPacketsMakeWholeTransfers) {
  testbed::TestBed bed(FaultBed(GetParam(), PacketSizes(8, 8)));
  modem::ScriptedModem& modem = bed.scripted();
  app::Port& port = bed.app();
  app::Pending wait = WaitForCarrier(port);
  modem.PushNotification(DcdRecord());
  ASSERT_TRUE(wait.Wait(kBound));
  EXPECT_NE(ModemStatus(port) & SERIAL_DCD_STATE, 0u);
  const std::vector<uint8_t> bytes = Pattern(300);
  modem.PushReceived(bytes);
  const std::string got = ReadUpTo(port, bytes.size());
  EXPECT_EQ(got, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(Resets(bed, modem::kBulkInEndpoint) + Resets(bed, modem::kNotifyEndpoint), 0u);
}

// Endpoints whose packets are larger than the driver's transfers: a packet that does not fit
// the buffer is a data overrun, the rest of it never lands past the buffer, the pipe is
// reset, and what fits comes through afterwards.
TEST_P(PacketSizeTest, PacketsLargerThanTheTransferOverrunAndAreDropped) {
  testbed::TestBed bed(FaultBed(GetParam(), PacketSizes(64, 256)));
  modem::ScriptedModem& modem = bed.scripted();
  app::Port& port = bed.app();
  SetReadTimeout(port, 100);

  // A 100-byte packet into the 64-byte transfer, then one that fits.
  modem.PushReceived(Pattern(100));
  ASSERT_TRUE(modem.WaitHaltClears(modem::kBulkInEndpoint, 1, kBound));
  modem.PushReceived("fits");
  // In the receive ring before the 100 ms reads begin: their time-out is no race with the bus.
  ASSERT_TRUE(modem.WaitDrained(kBound));
  EXPECT_EQ(ReadUpTo(port, 4), "fits");

  // A 20-byte notification into the 16-byte transfer, then a good one.
  modem.PushNotification(Longer(DcdRecord(), 10));
  ASSERT_TRUE(modem.WaitHaltClears(modem::kNotifyEndpoint, 1, kBound));
  app::Pending wait = WaitForCarrier(port);
  modem.PushNotification(DcdRecord());
  ASSERT_TRUE(wait.Wait(kBound));
  EXPECT_NE(ModemStatus(port) & SERIAL_DCD_STATE, 0u);

  size_t overruns = 0;
  for (const usb::TransferRecord& r : bed.bus().History(bed.pdo())) {
    overruns += r.usbd == USBD_STATUS_DATA_OVERRUN;
  }
  EXPECT_EQ(overruns, 2u);
  ExpectNothingMovedPastItsBuffer(bed);
}

// Zero-length and one-byte packets between data: a read is completed by bytes only, never by
// an empty transfer, and every byte comes once, in order.
TEST_P(PacketSizeTest, ZeroLengthAndShortPacketsCarryNoPhantomBytes) {
  testbed::TestBed bed(FaultBed(GetParam()));
  modem::ScriptedModem& modem = bed.scripted();
  app::Port& port = bed.app();
  app::Pending read = port.ReadAsync(16);
  for (int i = 0; i < 5; i++) modem.PushZeroLengthPacket();
  ASSERT_TRUE(modem.WaitDrained(kBound));
  // The empty transfers woke the read thread; the read had nothing to take.
  EXPECT_FALSE(read.Done());
  std::string sent;
  for (char ch : std::string("short")) {
    modem.PushReceived(std::string(1, ch));
    modem.PushZeroLengthPacket();
    sent += ch;
  }
  ASSERT_TRUE(read.Wait(kBound));
  EXPECT_EQ(read.Status(), STATUS_SUCCESS);
  EXPECT_GE(read.Information(), 1u);
  std::string got = read.Text();
  got += ReadUpTo(port, sent.size() - got.size());
  EXPECT_EQ(got, sent);
  EXPECT_EQ(Resets(bed, modem::kBulkInEndpoint), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PacketSizeTest, testing::ValuesIn(kBusModes), testbed::BusModeName);

}  // namespace
}  // namespace korva::test
