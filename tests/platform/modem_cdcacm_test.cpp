// The CDC-ACM modem models as the host sees them through the bus: the scripted device's
// traffic and notifications, the class requests, the descriptor sets, the fault knobs, the
// loopback plug's wiring, and the test bed building and tearing down the whole stack.
#include <gtest/gtest.h>

#include <cstring>

#include "modem/descriptors.h"
#include "testbed/testbed.h"
#include "testbed/urbclient.h"

namespace korva::testbed {
namespace {

// Reads here ask for more than the device sends, 64 bytes for a five-byte "hello" for instance, so
// a short transfer has to count as success.
constexpr ULONG kIn = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG kOut = USBD_TRANSFER_DIRECTION_OUT;

// Fixture without a serial driver: the test itself is the client of the device's PDO. Build
// configures the device and keeps the pipe handles, and each helper sends one URB through its own
// UrbClient and waits for it, so the URB and its buffer stay alive until completion. A test that
// needs a transfer left pending submits it by hand.
class ModemTest : public testing::Test {
 protected:
  void Build(Personality personality = Personality::Scripted, modem::CdcAcmOptions modem = {}) {
    BedOptions options;
    options.stage = Stage::Plugged;
    options.loadDriver = false;
    options.personality = personality;
    options.modem = modem;
    bed_ = std::make_unique<TestBed>(options);
    // Built locally rather than read from the device, so the device can still be configured when
    // it is told to report its configuration as zero bytes.
    descriptor_ = modem::BuildConfiguration(modem.descriptors);
    // This set describes a single interface, so there are no bulk pipes to look up. The device
    // stays unconfigured and the pipe handles stay null; only control requests make sense after
    // this return.
    if (modem.descriptors == modem::DescriptorSet::NoDataInterface) return;
    // Starts as pending so that a selection that never wrote its status could not pass for a
    // success.
    NTSTATUS status = STATUS_PENDING;
    auto interfaces = SelectConfiguration(bed_->pdo(), descriptor_, &status, 4096);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // The positions follow the descriptor: interface 0 carries the notification pipe, interface 1
    // has bulk-in first and bulk-out second.
    notify_ = interfaces.at(0).pipes.at(0).PipeHandle;
    bulkIn_ = interfaces.at(1).pipes.at(0).PipeHandle;
    bulkOut_ = interfaces.at(1).pipes.at(1).PipeHandle;
  }

  // One transfer, waited for; the bytes that came in.
  std::vector<uint8_t> Transfer(USBD_PIPE_HANDLE pipe, ULONG flags, std::vector<uint8_t> data,
                                NTSTATUS expected = STATUS_SUCCESS) {
    // `data` is the buffer for both directions: its contents go out on a write, and its size alone
    // sets the requested length on a read.
    auto urb = BulkUrb(pipe, data.data(), static_cast<ULONG>(data.size()), flags);
    UrbClient client(bed_->pdo());
    client.Submit(urb.get());
    EXPECT_TRUE(client.Wait(kBound));
    EXPECT_EQ(client.status(), expected);
    // On completion the URB holds the count actually moved. A 64-byte read answered with "hello"
    // is cut to 5 bytes, and a zero-length packet gives an empty vector.
    data.resize(urb->UrbBulkOrInterruptTransfer.TransferBufferLength);
    return data;
  }
  std::vector<uint8_t> Read(USBD_PIPE_HANDLE pipe, ULONG length,
                            NTSTATUS expected = STATUS_SUCCESS) {
    return Transfer(pipe, kIn, std::vector<uint8_t>(length), expected);
  }
  // `index` is the interface the request is addressed to: 0 for communications, 1 for data. The
  // status is returned unchecked, since some callers expect the device to stall.
  NTSTATUS ClassRequest(UCHAR request, USHORT value, USHORT index = 0) {
    auto urb = ClassInterfaceUrb(request, value, index, 0, nullptr, 0);
    UrbClient client(bed_->pdo());
    client.Submit(urb.get());
    EXPECT_TRUE(client.Wait(kBound));
    return client.status();
  }
  // A failed transfer halts its pipe; RESET_PIPE lets it run again.
  void ResetPipe(USBD_PIPE_HANDLE pipe) {
    auto urb = ResetPipeUrb(pipe);
    UrbClient client(bed_->pdo());
    client.Submit(urb.get());
    EXPECT_TRUE(client.Wait(kBound));
    EXPECT_EQ(client.status(), STATUS_SUCCESS);
  }
  // Stores the transferred length in `reported` whatever the status, so a caller can tell a
  // success that carried no bytes from a full answer.
  NTSTATUS DescriptorRequest(UCHAR type, ULONG length, ULONG* reported) {
    std::vector<uint8_t> buffer(length);
    auto urb = DescriptorUrb(type, 0, buffer.data(), length);
    UrbClient client(bed_->pdo());
    client.Submit(urb.get());
    EXPECT_TRUE(client.Wait(kBound));
    *reported = urb->UrbControlDescriptorRequest.TransferBufferLength;
    return client.status();
  }

  std::unique_ptr<TestBed> bed_;
  std::vector<uint8_t> descriptor_;
  USBD_PIPE_HANDLE notify_ = nullptr;
  USBD_PIPE_HANDLE bulkIn_ = nullptr;
  USBD_PIPE_HANDLE bulkOut_ = nullptr;
};

std::vector<uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// ---- Scripted device -----------------------------------------------------------------------

TEST_F(ModemTest, ScriptedDeviceDeliversPushedBytesZeroLengthPacketsAndNotifications) {
  Build();
  auto& m = bed_->scripted();
  m.PushReceived("hello");
  // The empty packet has to complete a read of its own. Each of the three pushes answers one
  // 64-byte read, although all ten bytes would fit in the first.
  m.PushZeroLengthPacket();
  m.PushReceived("world");
  EXPECT_EQ(Read(bulkIn_, 64), Bytes("hello"));
  EXPECT_EQ(Read(bulkIn_, 64), Bytes(""));
  EXPECT_EQ(Read(bulkIn_, 64), Bytes("world"));

  m.PushSerialState(modem::kStateRxCarrier | modem::kStateTxCarrier | modem::kStateRingSignal);
  // An eight-byte header whose length field is 2, then the state with its low byte first. The
  // three bits pushed, 1, 2 and 8, add up to 0x0B.
  const std::vector<uint8_t> expected = {0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x0B, 0};
  EXPECT_EQ(Read(notify_, 16), expected);
  // A malformed record goes out as it is; one longer than the buffer is cut at it.
  m.PushNotification({0xA1, 0x20, 0});
  EXPECT_EQ(Read(notify_, 16), (std::vector<uint8_t>{0xA1, 0x20, 0}));
  m.PushNotification(std::vector<uint8_t>(20, 0x77));
  EXPECT_EQ(Read(notify_, 16).size(), 16u);
  // The rest of the cut record is kept for the next read: 20 bytes arrive as 16 and then 4.
  EXPECT_EQ(Read(notify_, 16).size(), 4u);
  EXPECT_TRUE(m.WaitDrained(kBound));
}

TEST_F(ModemTest, ScriptedDeviceRecordsWhatTheHostSends) {
  Build();
  auto& m = bed_->scripted();
  Transfer(bulkOut_, kOut, Bytes("AT\r"));
  Transfer(bulkOut_, kOut, Bytes("ATZ\r"));
  // Three bytes of the first write plus four of the second. TakeSent then hands them over and
  // empties the record, which the next check confirms.
  EXPECT_TRUE(m.WaitSent(7, kBound));
  EXPECT_EQ(m.TakeSent(), Bytes("AT\rATZ\r"));
  EXPECT_TRUE(m.Sent().empty());
}

TEST_F(ModemTest, ClassRequestsAreRecordedAndAnswered) {
  Build();
  auto& m = bed_->scripted();
  for (USHORT value : {1, 0, 3})
    EXPECT_EQ(ClassRequest(modem::kSetControlLineState, value), STATUS_SUCCESS);
  EXPECT_TRUE(m.WaitControlLines(3, kBound));
  EXPECT_EQ(m.ControlLineHistory(), (std::vector<uint16_t>{1, 0, 3}));
  EXPECT_EQ(ClassRequest(modem::kSendBreak, 250), STATUS_SUCCESS);
  EXPECT_EQ(m.Breaks(), std::vector<uint16_t>{250});
  // Addressed to the data interface, or unknown: the device stalls the request.
  EXPECT_EQ(ClassRequest(modem::kSetControlLineState, 1, 1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ClassRequest(0x7F, 0), STATUS_UNSUCCESSFUL);
  // Neither stalled request left a trace; the history still holds the three accepted values.
  EXPECT_EQ(m.ControlLineHistory().size(), 3u);
}

// One descriptor set and what its configuration must show. With `zeroBytes` the device answers the
// request successfully but with a length of 0.
struct DescriptorCase {
  const char* name;
  modem::DescriptorSet set;
  bool zeroBytes;
  UCHAR interfaces;
  bool longerThan1033;
};

class ModemDescriptors : public ModemTest, public testing::WithParamInterface<DescriptorCase> {};

TEST_P(ModemDescriptors, ConfigurationIsReportedAsTheSetSays) {
  modem::CdcAcmOptions options;
  options.descriptors = GetParam().set;
  options.configurationReportsZeroBytes = GetParam().zeroBytes;
  Build(Personality::Scripted, options);
  const std::vector<uint8_t> expected = modem::BuildConfiguration(GetParam().set);
  // Byte 4 of a configuration descriptor is its interface count; bytes 2 and 3 are the total
  // length, low byte first, which must match the bytes really built.
  EXPECT_EQ(expected[4], GetParam().interfaces);
  EXPECT_EQ(expected.size() > 1033, GetParam().longerThan1033);
  EXPECT_EQ(static_cast<size_t>(expected[2] | expected[3] << 8), expected.size());
  ULONG reported = 0;
  // Asks for the most a 16-bit length can express, so the device's own length decides how much
  // comes back.
  EXPECT_EQ(DescriptorRequest(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0xFFFF, &reported),
            STATUS_SUCCESS);
  EXPECT_EQ(reported, GetParam().zeroBytes ? 0u : expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Sets, ModemDescriptors,
    testing::Values(
        DescriptorCase{"Standard", modem::DescriptorSet::Standard, false, 2, false},
        DescriptorCase{"Long", modem::DescriptorSet::Long, false, 2, true},
        DescriptorCase{"ThreeInterfaces", modem::DescriptorSet::ThreeInterfaces, false, 3, false},
        DescriptorCase{"NoDataInterface", modem::DescriptorSet::NoDataInterface, false, 1, false},
        DescriptorCase{"ZeroBytes", modem::DescriptorSet::Standard, true, 2, false}),
    [](const testing::TestParamInfo<DescriptorCase>& info) {
      return std::string(info.param.name);
    });

// ---- Fault knobs ---------------------------------------------------------------------------

TEST_F(ModemTest, FailNextFailsThatManyTransfersThenRecovers) {
  Build();
  auto& m = bed_->scripted();
  // Each failed transfer halts the pipe, so each is followed by the reset a client sends.
  m.FailNext(modem::kBulkInEndpoint, 2, USBD_STATUS_CRC);
  Read(bulkIn_, 64, STATUS_DEVICE_DATA_ERROR);  // fails whether or not data is there
  ResetPipe(bulkIn_);
  m.PushReceived("ok");
  Read(bulkIn_, 64, STATUS_DEVICE_DATA_ERROR);
  ResetPipe(bulkIn_);
  EXPECT_EQ(Read(bulkIn_, 64), Bytes("ok"));
  EXPECT_EQ(m.HaltClears(modem::kBulkInEndpoint), 2u);
  // A completion status of the test's choosing.
  m.FailNext(modem::kBulkOutEndpoint, 1, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_DEVICE_POWERED_OFF);
  Transfer(bulkOut_, kOut, Bytes("x"), STATUS_DEVICE_POWERED_OFF);
  ResetPipe(bulkOut_);
  Transfer(bulkOut_, kOut, Bytes("y"));
  // The failed "x" never reached the device's record.
  EXPECT_EQ(m.Sent(), Bytes("y"));
  // Requests on the default endpoint.
  m.FailNext(modem::kControlRequests, 1, USBD_STATUS_STALL_PID);
  ULONG reported = 0;
  EXPECT_EQ(DescriptorRequest(USB_DEVICE_DESCRIPTOR_TYPE, 18, &reported), STATUS_UNSUCCESSFUL);
  // Unlike the bulk pipes, the default endpoint needs no reset after a stall; the next request
  // simply succeeds.
  EXPECT_EQ(DescriptorRequest(USB_DEVICE_DESCRIPTOR_TYPE, 18, &reported), STATUS_SUCCESS);
}

TEST_F(ModemTest, DelayedRequestAnswersOnlyAfterTheDelay) {
  Build();
  auto& m = bed_->scripted();
  constexpr auto kDelay = std::chrono::milliseconds(1500);
  m.DelayNext(modem::kControlRequests, kDelay);
  const ULONGLONG start = KeQueryInterruptTime();
  ULONG reported = 0;
  EXPECT_EQ(DescriptorRequest(USB_DEVICE_DESCRIPTOR_TYPE, 18, &reported), STATUS_SUCCESS);
  // Interrupt time counts units of 100 ns, so 15,000,000 of them are 1500 ms. The upper bound is
  // loose, to allow for a slow machine.
  const double ms = static_cast<double>(KeQueryInterruptTime() - start) / 10000.0;
  EXPECT_GE(ms, 1500.0);
  EXPECT_LT(ms, 1500.0 + 20000.0);
  EXPECT_EQ(reported, 18u);
}

TEST_F(ModemTest, HeldRequestWaitsUntilReleased) {
  Build();
  auto& m = bed_->scripted();
  m.Hold(modem::kControlRequests);
  // Submitted by hand because ClassRequest would wait for a completion that cannot come before
  // Release.
  auto urb = ClassInterfaceUrb(modem::kSetControlLineState, 1, 0, 0, nullptr, 0);
  UrbClient client(bed_->pdo());
  ASSERT_EQ(client.Submit(urb.get()), STATUS_PENDING);
  EXPECT_EQ(bed_->bus().PendingTransfers(bed_->pdo()), 1u);
  EXPECT_EQ(client.completions(), 0);
  // Held means not yet processed: the value enters the history only after the release.
  EXPECT_TRUE(m.ControlLineHistory().empty());
  m.Release(modem::kControlRequests);
  ASSERT_TRUE(client.Wait(kBound));
  EXPECT_EQ(client.status(), STATUS_SUCCESS);
  EXPECT_EQ(m.ControlLineHistory(), std::vector<uint16_t>{1});
}

// ---- Loopback plug -------------------------------------------------------------------------

TEST_F(ModemTest, LoopbackReturnsBytesAndWiresDtrToDsrAndDcd) {
  Build(Personality::Loopback);
  Transfer(bulkOut_, kOut, Bytes("ping"));
  EXPECT_EQ(Read(bulkIn_, 64), Bytes("ping"));

  const std::vector<uint8_t> on =
      modem::SerialStateNotification(modem::kStateRxCarrier | modem::kStateTxCarrier);
  const std::vector<uint8_t> off = modem::SerialStateNotification(0);
  EXPECT_EQ(ClassRequest(modem::kSetControlLineState, modem::kLineDtr), STATUS_SUCCESS);
  EXPECT_EQ(Read(notify_, 16), on);
  // RTS alone changes nothing; dropping DTR drops both lines.
  EXPECT_EQ(ClassRequest(modem::kSetControlLineState, modem::kLineDtr | modem::kLineRts),
            STATUS_SUCCESS);
  EXPECT_EQ(ClassRequest(modem::kSetControlLineState, 0), STATUS_SUCCESS);
  // If the RTS change had queued a record, this read would return it, with both lines still on,
  // instead of `off`.
  EXPECT_EQ(Read(notify_, 16), off);
  EXPECT_EQ(bed_->loopback().PendingToHost(), 0u);
}

// A break sent comes back as a break detected: one SERIAL_STATE with bBreak and the current
// lines; the next state change does not repeat it, nor drop it when the host has not read it.
TEST_F(ModemTest, LoopbackAnswersSendBreakWithTheBreakBit) {
  Build(Personality::Loopback);
  EXPECT_EQ(ClassRequest(modem::kSetControlLineState, modem::kLineDtr), STATUS_SUCCESS);
  const uint16_t lines = modem::kStateRxCarrier | modem::kStateTxCarrier;
  // Empties the notification queue, so that the next record read can only come from the break or
  // what follows it.
  EXPECT_EQ(Read(notify_, 16), modem::SerialStateNotification(lines));
  EXPECT_EQ(ClassRequest(modem::kSendBreak, 250), STATUS_SUCCESS);
  EXPECT_EQ(ClassRequest(modem::kSendBreak, 0), STATUS_SUCCESS);  // the end of a break: nothing
  EXPECT_EQ(ClassRequest(modem::kSetControlLineState, 0), STATUS_SUCCESS);
  // Nothing was read between the break and the DTR drop, so two records wait. The first still
  // shows both lines up with the break bit, the second shows everything off.
  EXPECT_EQ(Read(notify_, 16), modem::SerialStateNotification(lines | modem::kStateBreak));
  EXPECT_EQ(Read(notify_, 16), modem::SerialStateNotification(0));
  EXPECT_EQ(bed_->loopback().PendingToHost(), 0u);
  EXPECT_EQ(bed_->loopback().Breaks(), (std::vector<uint16_t>{250, 0}));
}

TEST_F(ModemTest, LoopbackHoldsBackTheHostWhenItsBacklogIsFull) {
  Build(Personality::Loopback);
  std::vector<uint8_t> chunk(4096, 0x42);
  // Every write in this loop must complete, so the device still accepts data until the limit is
  // reached. Only the extra 64-byte write below stays pending.
  for (size_t sent = 0; sent < modem::LoopbackPlug::kBacklogLimit; sent += chunk.size()) {
    Transfer(bulkOut_, kOut, chunk);
  }
  auto urb = BulkUrb(bulkOut_, chunk.data(), 64, kOut);
  UrbClient writer(bed_->pdo());
  ASSERT_EQ(writer.Submit(urb.get()), STATUS_PENDING);
  EXPECT_EQ(Read(bulkIn_, 4096).size(), 4096u);  // reading makes room
  ASSERT_TRUE(writer.Wait(kBound));
  EXPECT_EQ(writer.status(), STATUS_SUCCESS);
}

// ---- The whole stack -----------------------------------------------------------------------

TEST(TestBedStack, BuildsToEachStageAndTearsDownCleanly) {
  // The comparisons below rely on the stages being declared in this order. Each bed is destroyed
  // at the end of its pass, so one stack is torn down before the next is built.
  for (Stage stage : {Stage::Plugged, Stage::Added, Stage::Started, Stage::Opened}) {
    SCOPED_TRACE(static_cast<int>(stage));
    BedOptions options;
    options.stage = stage;
    TestBed bed(options);
    EXPECT_NE(bed.driver(), nullptr);
    EXPECT_EQ(bed.port() != nullptr, stage >= Stage::Added);
    // STATUS_PENDING marks a step the bed never took. At Stage::Added, for example, the add status
    // is success while the start status is still pending and the port is not open.
    EXPECT_EQ(bed.addStatus(), stage >= Stage::Added ? STATUS_SUCCESS : STATUS_PENDING);
    EXPECT_EQ(bed.startStatus(), stage >= Stage::Started ? STATUS_SUCCESS : STATUS_PENDING);
    EXPECT_EQ(bed.app().IsOpen(), stage >= Stage::Opened) << std::hex << bed.app().OpenStatus();
  }
}

}  // namespace
}  // namespace korva::testbed
