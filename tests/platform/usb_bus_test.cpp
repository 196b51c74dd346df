// The USB bus driver's contract, as the driver relies on it: what each URB function returns,
// which URBs are refused and with which statuses, where and how often completion routines run
// in each completion mode, cancellation (also racing a normal completion), unplugging, the
// full-speed timing, and the physical device object's Plug and Play and power requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "kernel/names.h"
#include "kernel/pnp.h"
#include "kernel/registry.h"
#include "modem/descriptors.h"
#include "testbed/testbed.h"
#include "testbed/urbclient.h"

namespace korva::testbed {
namespace {

using modem::kBulkInEndpoint;
using modem::kBulkOutEndpoint;
using modem::kNotifyEndpoint;

constexpr ULONG kIn = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
constexpr ULONG kOut = USBD_TRANSFER_DIRECTION_OUT;
constexpr ULONG kMaxTransfer = 4096;

class BusTest : public testing::Test {
 protected:
  void Build(usb::BusOptions bus = {}, modem::CdcAcmOptions modem = {}) {
    BedOptions options;
    options.stage = Stage::Plugged;
    options.loadDriver = false;
    options.bus = bus;
    options.modem = modem;
    bed_ = std::make_unique<TestBed>(options);
  }
  // Selects the standard configuration (pipes of kMaxTransfer bytes at most) and remembers
  // the three pipes.
  void Configure() {
    descriptor_ = modem::BuildConfiguration(modem::DescriptorSet::Standard);
    NTSTATUS status = STATUS_PENDING;
    interfaces_ = SelectConfiguration(pdo(), descriptor_, &status, kMaxTransfer);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(interfaces_.size(), 2u);
    notify_ = interfaces_[0].pipes.at(0).PipeHandle;
    bulkIn_ = interfaces_[1].pipes.at(0).PipeHandle;
    bulkOut_ = interfaces_[1].pipes.at(1).PipeHandle;
  }
  PDEVICE_OBJECT pdo() { return bed_->pdo(); }
  modem::ScriptedModem& modem() { return bed_->scripted(); }
  usb::UsbBus& bus() { return bed_->bus(); }

  std::unique_ptr<TestBed> bed_;
  std::vector<uint8_t> descriptor_;
  std::vector<SelectedInterface> interfaces_;
  USBD_PIPE_HANDLE notify_ = nullptr;
  USBD_PIPE_HANDLE bulkIn_ = nullptr;
  USBD_PIPE_HANDLE bulkOut_ = nullptr;
};

// ---- Results of each URB function ---------------------------------------------------------

TEST_F(BusTest, DescriptorRequestsCopyAtMostTheBufferAndReportTheCount) {
  Build();
  const std::vector<uint8_t> device = modem::BuildDeviceDescriptor({});
  const std::vector<uint8_t> config = modem::BuildConfiguration(modem::DescriptorSet::Standard);
  struct Case {
    UCHAR type;
    ULONG buffer;
    const std::vector<uint8_t>* expected;
    ULONG reported;
  } cases[] = {
      {USB_DEVICE_DESCRIPTOR_TYPE, 18, &device, 18},
      {USB_DEVICE_DESCRIPTOR_TYPE, 8, &device, 8},
      {USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, &config, 9},
      {USB_CONFIGURATION_DESCRIPTOR_TYPE, 1033, &config, static_cast<ULONG>(config.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " buffer " << c.buffer);
    std::vector<uint8_t> buffer(c.buffer + 16, 0xEE);  // the bytes past the buffer stay
    auto urb = DescriptorUrb(c.type, 0, buffer.data(), c.buffer);
    UrbClient client(pdo());
    client.Submit(urb.get());
    ASSERT_TRUE(client.Wait(kBound));
    EXPECT_EQ(client.status(), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, c.reported);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.reported, c.expected->begin()));
    EXPECT_TRUE(
        std::all_of(buffer.begin() + c.buffer, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

TEST_F(BusTest, SelectConfigurationFillsEveryPipeAndKeepsTheTransferSize) {
  Build();
  Configure();
  EXPECT_EQ(modem().Configuration(), modem::kConfigurationValue);
  struct Expected {
    UCHAR address;
    USBD_PIPE_TYPE type;
    USHORT maxPacket;
    UCHAR interval;
  };
  const Expected expected[2][2] = {
      {{kNotifyEndpoint, UsbdPipeTypeInterrupt, modem::kNotifyPacketSize, modem::kNotifyInterval}},
      {{kBulkInEndpoint, UsbdPipeTypeBulk, modem::kBulkPacketSize, 0},
       {kBulkOutEndpoint, UsbdPipeTypeBulk, modem::kBulkPacketSize, 0}}};
  std::vector<USBD_PIPE_HANDLE> handles;
  for (size_t i = 0; i < interfaces_.size(); ++i) {
    EXPECT_EQ(interfaces_[i].number, i);
    EXPECT_NE(interfaces_[i].handle, nullptr);
    ASSERT_EQ(interfaces_[i].pipes.size(), i == 0 ? 1u : 2u);
    for (size_t p = 0; p < interfaces_[i].pipes.size(); ++p) {
      const USBD_PIPE_INFORMATION& pipe = interfaces_[i].pipes[p];
      EXPECT_EQ(pipe.EndpointAddress, expected[i][p].address);
      EXPECT_EQ(pipe.PipeType, expected[i][p].type);
      EXPECT_EQ(pipe.MaximumPacketSize, expected[i][p].maxPacket);
      EXPECT_EQ(pipe.Interval, expected[i][p].interval);
      EXPECT_EQ(pipe.MaximumTransferSize, kMaxTransfer);
      EXPECT_NE(pipe.PipeHandle, nullptr);
      handles.push_back(pipe.PipeHandle);
    }
  }
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(std::unique(handles.begin(), handles.end()), handles.end());
}

TEST_F(BusTest, ClassRequestsReachTheDeviceWithTheirSetupPacket) {
  Build();
  Configure();
  UrbClient client(pdo());
  auto dtr = ClassInterfaceUrb(modem::kSetControlLineState, 1, 0, 0, nullptr, 0);
  client.Submit(dtr.get());
  ASSERT_TRUE(client.Wait(kBound));
  EXPECT_EQ(client.status(), STATUS_SUCCESS);

  uint8_t coding[7] = {0x00, 0xC2, 0x01, 0x00, 0, 2, 7};  // 115200, 1 stop bit, even, 7 bits
  auto set = ClassInterfaceUrb(modem::kSetLineCoding, 0, 0, kOut, coding, sizeof(coding));
  client.Submit(set.get());
  ASSERT_TRUE(client.Wait(kBound));
  EXPECT_EQ(client.status(), STATUS_SUCCESS);

  uint8_t back[7] = {};
  auto get = ClassInterfaceUrb(modem::kGetLineCoding, 0, 0, kIn, back, sizeof(back));
  client.Submit(get.get());
  ASSERT_TRUE(client.Wait(kBound));
  EXPECT_EQ(client.status(), STATUS_SUCCESS);
  EXPECT_EQ(get->UrbControlVendorClassRequest.TransferBufferLength, 7u);
  EXPECT_EQ(0, std::memcmp(back, coding, sizeof(coding)));

  EXPECT_EQ(modem().ControlLineHistory(), std::vector<uint16_t>{1});
  const std::vector<modem::SetupPacket> requests = modem().ControlRequests();
  const auto it = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.bRequest == modem::kSetControlLineState;
  });
  ASSERT_NE(it, requests.end());
  const modem::SetupPacket last = *it;
  EXPECT_EQ(last.bmRequestType, 0x21);  // host to device, class, interface
  EXPECT_EQ(last.bRequest, modem::kSetControlLineState);
  EXPECT_EQ(last.wValue, 1);
  EXPECT_EQ(last.wIndex, 0);
  EXPECT_EQ(last.wLength, 0);
}

// A data stage that ends before the length asked for: with USBD_SHORT_TRANSFER_OK it is the
// answer; without, the host controller fails it (data underrun) and keeps what came. The
// default pipe serves the next request either way.
TEST_F(BusTest, ShortControlDataStageFailsWithoutTheFlag) {
  Build();
  Configure();
  struct Case {
    const char* name;
    ULONG flags;
    NTSTATUS nt;
    USBD_STATUS usbd;
  } cases[] = {
      {"short transfers allowed", kIn, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
      {"short transfers not allowed", USBD_TRANSFER_DIRECTION_IN, STATUS_DEVICE_DATA_ERROR,
       USBD_STATUS_DATA_UNDERRUN},
  };
  UrbClient client(pdo());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t coding[8] = {};  // one byte more than the 7 of a line coding
    auto get = ClassInterfaceUrb(modem::kGetLineCoding, 0, 0, c.flags, coding, sizeof(coding));
    client.Submit(get.get());
    ASSERT_TRUE(client.Wait(kBound));
    EXPECT_EQ(client.status(), c.nt);
    EXPECT_EQ(get->UrbHeader.Status, c.usbd);
    EXPECT_EQ(get->UrbControlVendorClassRequest.TransferBufferLength, 7u);

    uint8_t exact[7] = {};
    auto next = ClassInterfaceUrb(modem::kGetLineCoding, 0, 0, USBD_TRANSFER_DIRECTION_IN, exact,
                                  sizeof(exact));
    client.Submit(next.get());
    ASSERT_TRUE(client.Wait(kBound));
    EXPECT_EQ(client.status(), STATUS_SUCCESS) << "a request of the full length after it";
    EXPECT_EQ(0, std::memcmp(exact, coding, sizeof(exact)));
  }
}

// Every vendor and class request function reaches the device as a setup packet whose type and
// recipient the function gives; this device stalls what it does not know.
TEST_F(BusTest, VendorAndClassRequestsOfEveryRecipientReachTheDevice) {
  Build();
  Configure();
  struct Case {
    const char* name;
    USHORT function;
    uint8_t bmRequestType;  // device to host
  } cases[] = {
      {"VENDOR_DEVICE", URB_FUNCTION_VENDOR_DEVICE, 0xC0},
      {"VENDOR_INTERFACE", URB_FUNCTION_VENDOR_INTERFACE, 0xC1},
      {"VENDOR_ENDPOINT", URB_FUNCTION_VENDOR_ENDPOINT, 0xC2},
      {"CLASS_DEVICE", URB_FUNCTION_CLASS_DEVICE, 0xA0},
      {"CLASS_ENDPOINT", URB_FUNCTION_CLASS_ENDPOINT, 0xA2},
  };
  UrbClient client(pdo());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = modem().ControlRequests().size();
    uint8_t buffer[4] = {};
    auto urb = VendorOrClassUrb(c.function, 0x5A, 0x1234, 0x0082, kIn, buffer, sizeof(buffer));
    client.Submit(urb.get());
    ASSERT_TRUE(client.Wait(kBound));
    EXPECT_EQ(client.status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_STALL_PID) << "the device's answer, not a refusal";
    const std::vector<modem::SetupPacket> requests = modem().ControlRequests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().bmRequestType, c.bmRequestType);
    EXPECT_EQ(requests.back().bRequest, 0x5A);
    EXPECT_EQ(requests.back().wValue, 0x1234);
    EXPECT_EQ(requests.back().wIndex, 0x0082);
    EXPECT_EQ(requests.back().wLength, sizeof(buffer));
  }
}

TEST_F(BusTest, BulkTransfersMoveBytesBothWays) {
  Build();
  Configure();
  // 200 bytes arrive as 64 + 64 + 64 + 8: the short packet ends the transfer.
  std::vector<uint8_t> incoming(200);
  for (size_t i = 0; i < incoming.size(); ++i) incoming[i] = static_cast<uint8_t>(i);
  modem().PushReceived(incoming);
  std::vector<uint8_t> buffer(256);
  auto in = BulkUrb(bulkIn_, buffer.data(), 256, kIn);
  UrbClient reader(pdo());
  reader.Submit(in.get());
  ASSERT_TRUE(reader.Wait(kBound));
  EXPECT_EQ(reader.status(), STATUS_SUCCESS);
  ASSERT_EQ(in->UrbBulkOrInterruptTransfer.TransferBufferLength, 200u);
  EXPECT_TRUE(std::equal(incoming.begin(), incoming.end(), buffer.begin()));

  std::vector<uint8_t> outgoing(150, 0x5A);
  auto out = BulkUrb(bulkOut_, outgoing.data(), 150, kOut);
  UrbClient writer(pdo());
  writer.Submit(out.get());
  ASSERT_TRUE(writer.Wait(kBound));
  EXPECT_EQ(writer.status(), STATUS_SUCCESS);
  EXPECT_EQ(out->UrbBulkOrInterruptTransfer.TransferBufferLength, 150u);
  EXPECT_EQ(modem().Sent(), outgoing);
}

TEST_F(BusTest, ShortInTransferWithoutTheFlagFailsAndHaltsThePipe) {
  Build();
  Configure();
  modem().PushReceived("short");
  uint8_t buffer[64];
  auto in = BulkUrb(bulkIn_, buffer, sizeof(buffer), USBD_TRANSFER_DIRECTION_IN);
  UrbClient client(pdo());
  client.Submit(in.get());
  ASSERT_TRUE(client.Wait(kBound));
  EXPECT_EQ(client.status(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(in->UrbHeader.Status, USBD_STATUS_ERROR_SHORT_TRANSFER);
  EXPECT_EQ(in->UrbBulkOrInterruptTransfer.TransferBufferLength, 5u);

  // The next transfer waits behind the halt, even with data at the device.
  modem().PushReceived("x");
  uint8_t next[64];
  auto again = BulkUrb(bulkIn_, next, sizeof(next), kIn);
  UrbClient waiting(pdo());
  EXPECT_EQ(waiting.Submit(again.get()), STATUS_PENDING);

  auto reset = ResetPipeUrb(bulkIn_);
  client.Submit(reset.get());
  ASSERT_TRUE(client.Wait(kBound));
  EXPECT_EQ(client.status(), STATUS_SUCCESS);
  ASSERT_TRUE(waiting.Wait(kBound));
  EXPECT_EQ(waiting.status(), STATUS_SUCCESS);
  EXPECT_EQ(again->UrbBulkOrInterruptTransfer.TransferBufferLength, 1u);
}

TEST_F(BusTest, StalledEndpointFailsUntilResetPipeClearsIt) {
  Build();
  Configure();
  modem().StallEndpoint(kBulkOutEndpoint);
  uint8_t data[4] = {1, 2, 3, 4};
  auto out = BulkUrb(bulkOut_, data, sizeof(data), kOut);
  UrbClient client(pdo());
  client.Submit(out.get());
  ASSERT_TRUE(client.Wait(kBound));
  EXPECT_EQ(client.status(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(out->UrbHeader.Status, USBD_STATUS_STALL_PID);

  // The host side is halted: the next transfer waits for the reset.
  auto next = BulkUrb(bulkOut_, data, sizeof(data), kOut);
  UrbClient waiting(pdo());
  EXPECT_EQ(waiting.Submit(next.get()), STATUS_PENDING);

  auto reset = ResetPipeUrb(bulkOut_);
  client.Submit(reset.get());
  ASSERT_TRUE(client.Wait(kBound));
  EXPECT_EQ(client.status(), STATUS_SUCCESS);
  EXPECT_FALSE(modem().Stalled(kBulkOutEndpoint));
  ASSERT_TRUE(waiting.Wait(kBound));
  EXPECT_EQ(waiting.status(), STATUS_SUCCESS);
  EXPECT_EQ(modem().Sent(), std::vector<uint8_t>(data, data + 4));
}

// ---- Halted pipes, reset and abort ------------------------------------------------------------

std::vector<uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Waits until the service pass has looked at every pipe since the call: a control request is
// served in the same pass as the pipes, and completes after it.
void Settle(PDEVICE_OBJECT pdo) {
  uint8_t buffer[18];
  auto urb = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, buffer, sizeof(buffer));
  UrbClient client(pdo);
  client.Submit(urb.get());
  ASSERT_TRUE(client.Wait(kBound));
  ASSERT_EQ(client.status(), STATUS_SUCCESS);
}

// One submission with its own IRP, client and buffer.
struct Pending {
  Pending(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe, ULONG flags, std::vector<uint8_t> bytes)
      : data(std::move(bytes)),
        urb(BulkUrb(pipe, data.data(), static_cast<ULONG>(data.size()), flags)),
        client(pdo) {}
  std::vector<uint8_t> received() const {
    return {data.begin(), data.begin() + urb->UrbBulkOrInterruptTransfer.TransferBufferLength};
  }
  std::vector<uint8_t> data;
  std::unique_ptr<URB> urb;
  UrbClient client;
};

enum class Pipe { BulkIn, BulkOut, Interrupt };

struct HaltCase {
  const char* name;
  Pipe pipe;
  // The fault: a knob (FailNext with this status, or a stall when `stall`), or a packet
  // longer than the first transfer's buffer (`firstLength` below 64) with no knob.
  bool stall;
  USBD_STATUS inject;
  ULONG firstLength;
  USBD_STATUS usbd;
  NTSTATUS nt;
};

class BusHalt : public BusTest, public testing::WithParamInterface<HaltCase> {
 protected:
  uint8_t Endpoint() const {
    switch (GetParam().pipe) {
      case Pipe::BulkIn:
        return kBulkInEndpoint;
      case Pipe::BulkOut:
        return kBulkOutEndpoint;
      case Pipe::Interrupt:
        return kNotifyEndpoint;
    }
    return 0;
  }
  USBD_PIPE_HANDLE Handle() const {
    return GetParam().pipe == Pipe::BulkIn    ? bulkIn_
           : GetParam().pipe == Pipe::BulkOut ? bulkOut_
                                              : notify_;
  }
  bool In() const { return GetParam().pipe != Pipe::BulkOut; }
  // Bytes for the host on an IN pipe.
  void Feed(const std::vector<uint8_t>& bytes) {
    if (GetParam().pipe == Pipe::Interrupt) {
      modem().PushNotification(bytes);
    } else {
      modem().PushReceived(bytes);
    }
  }
  std::unique_ptr<Pending> Submit(std::vector<uint8_t> bytes) {
    auto p = std::make_unique<Pending>(pdo(), Handle(), In() ? kIn : kOut, std::move(bytes));
    EXPECT_EQ(p->client.Submit(p->urb.get()), STATUS_PENDING);
    return p;
  }
};

// Any transfer error halts the pipe: the failed transfer completes with the controller's
// status, the transfers queued behind it and those sent after it wait (the device sees
// nothing of them) until RESET_PIPE clears the halt, and then they run in order.
TEST_P(BusHalt, AnErrorHaltsThePipeUntilResetPipeAndTheQueueThenRunsInOrder) {
  const HaltCase& c = GetParam();
  Build();
  Configure();
  const uint8_t endpoint = Endpoint();
  const size_t packet = GetParam().pipe == Pipe::Interrupt ? modem::kNotifyPacketSize : 64;
  // The first two transfers wait at the device until the fault is armed.
  modem().Hold(endpoint);
  auto first = Submit(In() ? std::vector<uint8_t>(c.firstLength) : Bytes("first"));
  auto second = Submit(In() ? std::vector<uint8_t>(packet) : Bytes("second"));
  if (c.stall) {
    modem().StallEndpoint(endpoint);
  } else if (c.inject != USBD_STATUS_SUCCESS) {
    modem().FailNext(endpoint, 1, c.inject);
  } else {
    Feed(std::vector<uint8_t>(packet, 0xBB));  // a full packet into a shorter buffer
  }
  modem().Release(endpoint);
  ASSERT_TRUE(first->client.Wait(kBound));
  EXPECT_EQ(first->client.status(), c.nt);
  EXPECT_EQ(first->urb->UrbHeader.Status, c.usbd);
  if (c.stall || c.inject != USBD_STATUS_SUCCESS) {
    EXPECT_EQ(first->urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
  } else {
    // What fitted is kept; the rest of the packet is lost, not kept for the next transfer.
    EXPECT_EQ(first->received(), std::vector<uint8_t>(c.firstLength, 0xBB));
    EXPECT_EQ(modem().PendingToHost(), 0u);
  }

  // With the pipe halted nothing moves, although the device now has data and takes data.
  const std::vector<uint8_t> forSecond(packet, 0x22);
  const std::vector<uint8_t> forThird = Bytes("3rd");
  if (In()) {
    Feed(forSecond);
    Feed(forThird);
  }
  auto third = Submit(In() ? std::vector<uint8_t>(packet) : Bytes("third"));
  Settle(pdo());
  EXPECT_EQ(second->client.completions(), 0);
  EXPECT_EQ(third->client.completions(), 0);
  EXPECT_EQ(bus().PendingTransfers(pdo()), 2u);
  if (In()) {
    EXPECT_EQ(modem().PendingToHost(), 2u);
  } else {
    EXPECT_TRUE(modem().Sent().empty());
  }

  auto reset = ResetPipeUrb(Handle());
  UrbClient resetter(pdo());
  resetter.Submit(reset.get());
  ASSERT_TRUE(resetter.Wait(kBound));
  EXPECT_EQ(resetter.status(), STATUS_SUCCESS);
  EXPECT_EQ(modem().HaltClears(endpoint), 1u);
  ASSERT_TRUE(second->client.Wait(kBound));
  ASSERT_TRUE(third->client.Wait(kBound));
  EXPECT_EQ(second->client.status(), STATUS_SUCCESS);
  EXPECT_EQ(third->client.status(), STATUS_SUCCESS);
  if (In()) {
    EXPECT_EQ(second->received(), forSecond);
    EXPECT_EQ(third->received(), forThird);
  } else {
    EXPECT_EQ(modem().Sent(), Bytes("secondthird"));
  }
  // In the order they were sent.
  std::vector<ULONG> order;
  for (const usb::TransferRecord& r : bus().History(pdo())) {
    if (r.endpoint == endpoint && r.usbd == USBD_STATUS_SUCCESS &&
        r.kind != usb::TransferRecord::Kind::ResetPipe) {
      order.push_back(r.moved);
    }
  }
  const ULONG secondLength = static_cast<ULONG>(In() ? forSecond.size() : 6);
  const ULONG thirdLength = static_cast<ULONG>(In() ? forThird.size() : 5);
  EXPECT_EQ(order, (std::vector<ULONG>{secondLength, thirdLength}));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BusHalt,
    testing::Values(
        HaltCase{"StallIn", Pipe::BulkIn, true, 0, 64, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL},
        HaltCase{"StallOut", Pipe::BulkOut, true, 0, 64, USBD_STATUS_STALL_PID,
                 STATUS_UNSUCCESSFUL},
        HaltCase{"CrcIn", Pipe::BulkIn, false, USBD_STATUS_CRC, 64, USBD_STATUS_CRC,
                 STATUS_DEVICE_DATA_ERROR},
        HaltCase{"BitStuffingOut", Pipe::BulkOut, false, USBD_STATUS_BTSTUFF, 64,
                 USBD_STATUS_BTSTUFF, STATUS_DEVICE_DATA_ERROR},
        HaltCase{"DataToggleIn", Pipe::BulkIn, false, USBD_STATUS_DATA_TOGGLE_MISMATCH, 64,
                 USBD_STATUS_DATA_TOGGLE_MISMATCH, STATUS_DEVICE_DATA_ERROR},
        HaltCase{"NotRespondingOut", Pipe::BulkOut, false, USBD_STATUS_DEV_NOT_RESPONDING, 64,
                 USBD_STATUS_DEV_NOT_RESPONDING, STATUS_DEVICE_DATA_ERROR},
        HaltCase{"NotRespondingInterrupt", Pipe::Interrupt, false, USBD_STATUS_DEV_NOT_RESPONDING,
                 16, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_DEVICE_DATA_ERROR},
        HaltCase{"BabbleKnobIn", Pipe::BulkIn, false, USBD_STATUS_DATA_OVERRUN, 64,
                 USBD_STATUS_DATA_OVERRUN, STATUS_DEVICE_DATA_ERROR},
        HaltCase{"PacketLongerThanTheRoomLeft", Pipe::BulkIn, false, USBD_STATUS_SUCCESS, 10,
                 USBD_STATUS_DATA_OVERRUN, STATUS_DEVICE_DATA_ERROR},
        HaltCase{"InterruptPacketLongerThanTheRoomLeft", Pipe::Interrupt, false,
                 USBD_STATUS_SUCCESS, 10, USBD_STATUS_DATA_OVERRUN, STATUS_DEVICE_DATA_ERROR}),
    [](const testing::TestParamInfo<HaltCase>& info) { return std::string(info.param.name); });

// ABORT_PIPE cancels every transfer of the pipe with the published statuses, completes
// itself, and leaves the pipe usable; a halt stays until RESET_PIPE.
TEST_F(BusTest, AbortPipeCancelsEveryTransferOfThePipeAndLeavesItUsable) {
  Build();
  Configure();
  std::vector<std::unique_ptr<Pending>> reads;
  for (int i = 0; i < 3; ++i) {
    reads.push_back(std::make_unique<Pending>(pdo(), bulkIn_, kIn, std::vector<uint8_t>(64)));
    ASSERT_EQ(reads.back()->client.Submit(reads.back()->urb.get()), STATUS_PENDING);
  }
  Pending other(pdo(), notify_, kIn, std::vector<uint8_t>(16));
  ASSERT_EQ(other.client.Submit(other.urb.get()), STATUS_PENDING);

  auto abort = AbortPipeUrb(bulkIn_);
  UrbClient aborter(pdo());
  EXPECT_EQ(aborter.Submit(abort.get()), STATUS_SUCCESS);
  EXPECT_EQ(abort->UrbHeader.Status, USBD_STATUS_SUCCESS);
  for (auto& read : reads) {
    ASSERT_TRUE(read->client.Wait(kBound));
    EXPECT_EQ(read->client.status(), STATUS_CANCELLED);
    EXPECT_EQ(read->urb->UrbHeader.Status, USBD_STATUS_CANCELED);
  }
  EXPECT_EQ(other.client.completions(), 0);  // another pipe is not touched
  EXPECT_EQ(bus().PendingTransfers(pdo()), 1u);

  modem().PushReceived("after");
  Pending next(pdo(), bulkIn_, kIn, std::vector<uint8_t>(64));
  next.client.Submit(next.urb.get());
  ASSERT_TRUE(next.client.Wait(kBound));
  EXPECT_EQ(next.client.status(), STATUS_SUCCESS);
  EXPECT_EQ(next.received(), Bytes("after"));

  // A halted pipe: the abort empties its queue but the halt stays.
  modem().StallEndpoint(kBulkOutEndpoint);
  Pending failed(pdo(), bulkOut_, kOut, Bytes("a"));
  failed.client.Submit(failed.urb.get());
  ASSERT_TRUE(failed.client.Wait(kBound));
  EXPECT_EQ(failed.urb->UrbHeader.Status, USBD_STATUS_STALL_PID);
  Pending queued(pdo(), bulkOut_, kOut, Bytes("b"));
  ASSERT_EQ(queued.client.Submit(queued.urb.get()), STATUS_PENDING);
  auto abortOut = AbortPipeUrb(bulkOut_);
  EXPECT_EQ(aborter.Submit(abortOut.get()), STATUS_SUCCESS);
  ASSERT_TRUE(queued.client.Wait(kBound));
  EXPECT_EQ(queued.client.status(), STATUS_CANCELLED);
  Pending afterAbort(pdo(), bulkOut_, kOut, Bytes("c"));
  ASSERT_EQ(afterAbort.client.Submit(afterAbort.urb.get()), STATUS_PENDING);
  Settle(pdo());
  EXPECT_EQ(afterAbort.client.completions(), 0);
  auto reset = ResetPipeUrb(bulkOut_);
  UrbClient resetter(pdo());
  resetter.Submit(reset.get());
  ASSERT_TRUE(resetter.Wait(kBound));
  EXPECT_EQ(resetter.status(), STATUS_SUCCESS);
  ASSERT_TRUE(afterAbort.client.Wait(kBound));
  EXPECT_EQ(afterAbort.client.status(), STATUS_SUCCESS);
  EXPECT_EQ(modem().Sent(), Bytes("c"));
  EXPECT_EQ(other.client.completions(), 0);
  other.client.Cancel();
  ASSERT_TRUE(other.client.Wait(kBound));
}

// RESET_PIPE while the pipe still has a transfer in progress is refused with
// USBD_STATUS_ERROR_BUSY, and the transfer is untouched; after ABORT_PIPE it succeeds.
TEST_F(BusTest, ResetPipeWithATransferInProgressIsRefusedAsBusy) {
  Build();
  Configure();
  Pending read(pdo(), bulkIn_, kIn, std::vector<uint8_t>(64));
  ASSERT_EQ(read.client.Submit(read.urb.get()), STATUS_PENDING);
  auto reset = ResetPipeUrb(bulkIn_);
  UrbClient resetter(pdo());
  EXPECT_EQ(resetter.Submit(reset.get()), STATUS_DEVICE_BUSY);
  EXPECT_TRUE(resetter.completedInsideCall());
  EXPECT_EQ(reset->UrbHeader.Status, USBD_STATUS_ERROR_BUSY);
  EXPECT_EQ(modem().HaltClears(kBulkInEndpoint), 0u);
  EXPECT_EQ(read.client.completions(), 0);

  auto abort = AbortPipeUrb(bulkIn_);
  EXPECT_EQ(resetter.Submit(abort.get()), STATUS_SUCCESS);
  ASSERT_TRUE(read.client.Wait(kBound));
  EXPECT_EQ(read.client.status(), STATUS_CANCELLED);
  reset = ResetPipeUrb(bulkIn_);
  resetter.Submit(reset.get());
  ASSERT_TRUE(resetter.Wait(kBound));
  EXPECT_EQ(resetter.status(), STATUS_SUCCESS);
  EXPECT_EQ(modem().HaltClears(kBulkInEndpoint), 1u);
}

// The pipe requests are PASSIVE_LEVEL requests.
class BusPipeRequestIrql : public BusTest, public testing::WithParamInterface<bool> {};

TEST_P(BusPipeRequestIrql, AbovePassiveLevelStopsTheRun) {
  const bool reset = GetParam();
  EXPECT_DEATH(
      {
        Build();
        Configure();
        auto urb = reset ? ResetPipeUrb(bulkIn_) : AbortPipeUrb(bulkIn_);
        UrbClient client(pdo());
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        client.Submit(urb.get());
        KeLowerIrql(old);
      },
      "VERIFIER STOP: USB_PIPE_REQUEST_IRQL:");
}

INSTANTIATE_TEST_SUITE_P(Requests, BusPipeRequestIrql, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ResetPipe" : "AbortPipe");
                         });

// ---- Class requests, transfer sizes, polling ----------------------------------------------

TEST_F(BusTest, ClassRequestBeforeSetConfigurationIsStalled) {
  Build();
  auto urb = ClassInterfaceUrb(modem::kSetControlLineState, 1, 0, 0, nullptr, 0);
  UrbClient client(pdo());
  client.Submit(urb.get());
  ASSERT_TRUE(client.Wait(kBound));
  EXPECT_EQ(client.status(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_STALL_PID);
  EXPECT_TRUE(modem().ControlLineHistory().empty());
  Configure();
  client.Submit(urb.get());
  ASSERT_TRUE(client.Wait(kBound));
  EXPECT_EQ(client.status(), STATUS_SUCCESS);  // a control endpoint recovers by itself
  EXPECT_EQ(modem().ControlLineHistory(), std::vector<uint16_t>{1});
}

// MaximumTransferSize does not limit a transfer: the bus splits it into packets.
TEST_F(BusTest, TransfersLongerThanMaximumTransferSizeAreCarriedWhole) {
  Build();
  Configure();
  std::vector<uint8_t> data(3 * kMaxTransfer + 5);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  Pending write(pdo(), bulkOut_, kOut, data);
  write.client.Submit(write.urb.get());
  ASSERT_TRUE(write.client.Wait(kBound));
  EXPECT_EQ(write.client.status(), STATUS_SUCCESS);
  EXPECT_EQ(write.urb->UrbBulkOrInterruptTransfer.TransferBufferLength, data.size());
  EXPECT_EQ(modem().Sent(), data);

  modem().PushReceived(data);
  Pending read(pdo(), bulkIn_, kIn, std::vector<uint8_t>(data.size() + 59));
  read.client.Submit(read.urb.get());
  ASSERT_TRUE(read.client.Wait(kBound));
  EXPECT_EQ(read.client.status(), STATUS_SUCCESS);
  EXPECT_EQ(read.received(), data);
}

// ---- Refusals ------------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::function<std::shared_ptr<URB>(BusTest& t, std::vector<uint8_t>& buffer)> make;
  USBD_STATUS usbd;
  NTSTATUS nt;
};

class BusRefusal : public BusTest, public testing::WithParamInterface<RefusalCase> {
 public:
  USBD_PIPE_HANDLE bulkIn() const { return bulkIn_; }
  USBD_PIPE_HANDLE bulkOut() const { return bulkOut_; }
  std::vector<uint8_t>& descriptor() { return descriptor_; }
};

// A copy of the select-configuration URB for the standard descriptor, in storage of its size.
std::shared_ptr<URB> SelectUrbCopy(std::vector<uint8_t>& descriptor) {
  USHORT size = 0;
  PURB made = USBD_CreateConfigurationRequest(
      reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data()), &size);
  auto storage = std::make_shared<std::vector<uint64_t>>(size / sizeof(uint64_t) + 1);
  std::memcpy(storage->data(), made, size);
  ExFreePoolWithTag(made, 0);
  return std::shared_ptr<URB>(storage, reinterpret_cast<URB*>(storage->data()));
}

TEST_P(BusRefusal, IsCompletedInsideTheCallWithThePublishedStatuses) {
  Build();
  Configure();
  std::vector<uint8_t> buffer(8192);
  std::shared_ptr<URB> urb = GetParam().make(*this, buffer);
  UrbClient client(pdo());
  const NTSTATUS result = client.Submit(urb.get());
  EXPECT_EQ(result, GetParam().nt);
  EXPECT_EQ(client.completions(), 1);
  EXPECT_TRUE(client.completedInsideCall());
  EXPECT_EQ(client.status(), GetParam().nt);
  EXPECT_EQ(urb->UrbHeader.Status, GetParam().usbd);
  EXPECT_EQ(bus().PendingTransfers(pdo()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Urbs, BusRefusal,
    testing::Values(
        RefusalCase{"BulkHeaderTooShort",
                    [](BusTest& t, std::vector<uint8_t>& b) {
                      auto urb = BulkUrb(static_cast<BusRefusal&>(t).bulkIn(), b.data(), 64, kIn);
                      urb->UrbHeader.Length -= 1;
                      return urb;
                    },
                    USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        RefusalCase{"UnknownPipeHandle",
                    [](BusTest&, std::vector<uint8_t>& b) {
                      return BulkUrb(reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), b.data(), 64, kIn);
                    },
                    USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
        RefusalCase{"OutTransferOnTheInPipe",
                    [](BusTest& t, std::vector<uint8_t>& b) {
                      return BulkUrb(static_cast<BusRefusal&>(t).bulkIn(), b.data(), 64, kOut);
                    },
                    USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        RefusalCase{"BufferMissing",
                    [](BusTest& t, std::vector<uint8_t>&) {
                      return BulkUrb(static_cast<BusRefusal&>(t).bulkOut(), nullptr, 16, kOut);
                    },
                    USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        RefusalCase{"DescriptorHeaderTooLong",
                    [](BusTest&, std::vector<uint8_t>& b) {
                      auto urb = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, b.data(), 18);
                      urb->UrbHeader.Length += 4;
                      return urb;
                    },
                    USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        RefusalCase{"AbortOfUnknownPipe",
                    [](BusTest&, std::vector<uint8_t>&) {
                      return AbortPipeUrb(reinterpret_cast<USBD_PIPE_HANDLE>(0x10));
                    },
                    USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
        RefusalCase{"ResetOfUnknownPipe",
                    [](BusTest&, std::vector<uint8_t>&) {
                      return ResetPipeUrb(reinterpret_cast<USBD_PIPE_HANDLE>(0x10));
                    },
                    USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
        RefusalCase{"UnknownFunction",
                    [](BusTest&, std::vector<uint8_t>&) {
                      auto urb = std::make_shared<URB>();
                      urb->UrbHeader.Length = sizeof(struct _URB_HEADER);
                      urb->UrbHeader.Function = 0x00FF;
                      return urb;
                    },
                    USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},
        RefusalCase{"SelectOfAnInterfaceTheDescriptorLacks",
                    [](BusTest& t, std::vector<uint8_t>&) {
                      auto urb = SelectUrbCopy(static_cast<BusRefusal&>(t).descriptor());
                      urb->UrbSelectConfiguration.Interface.InterfaceNumber = 7;
                      return urb;
                    },
                    USBD_STATUS_INTERFACE_NOT_FOUND, STATUS_INVALID_PARAMETER},
        RefusalCase{"SelectWithAnEntryTooShortForItsPipes",
                    [](BusTest& t, std::vector<uint8_t>&) {
                      auto urb = SelectUrbCopy(static_cast<BusRefusal&>(t).descriptor());
                      urb->UrbSelectConfiguration.Interface.Length =
                          FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
                      return urb;
                    },
                    USBD_STATUS_BUFFER_TOO_SMALL, STATUS_INVALID_PARAMETER}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// ---- Completion contexts -------------------------------------------------------------------

enum class Ending { DataArrives, Cancelled };

struct ContextCase {
  const char* name;
  usb::Completion completion;
  usb::CancelCompletion cancel;
  Ending ending;
  bool dataBeforeSubmit;  // the device can answer at submission
  NTSTATUS status;
  bool insideCall;          // completed inside IofCallDriver on the submitting thread
  bool onCancellingThread;  // completed inside IoCancelIrp on the test thread
};

class BusCompletion : public BusTest, public testing::WithParamInterface<ContextCase> {};

TEST_P(BusCompletion, RunsTheRoutineOnceWhereTheModeSays) {
  const ContextCase& c = GetParam();
  usb::BusOptions options;
  options.completion = c.completion;
  options.cancel = c.cancel;
  Build(options);
  Configure();
  if (c.dataBeforeSubmit) modem().PushReceived("abc");
  uint8_t buffer[64];
  auto in = BulkUrb(bulkIn_, buffer, sizeof(buffer), kIn);
  UrbClient client(pdo());
  const NTSTATUS result = client.Submit(in.get());
  if (c.insideCall) {
    EXPECT_EQ(result, c.status);
    EXPECT_EQ(client.completions(), 1);
  } else {
    EXPECT_EQ(result, STATUS_PENDING);
    if (c.ending == Ending::DataArrives) {
      if (!c.dataBeforeSubmit) modem().PushReceived("abc");
    } else {
      EXPECT_TRUE(client.Cancel());
    }
  }
  ASSERT_TRUE(client.Wait(kBound));
  EXPECT_EQ(client.status(), c.status);
  EXPECT_EQ(client.completions(), 1);
  EXPECT_EQ(client.completedInsideCall(), c.insideCall);
  const bool onTestThread = client.completionThread() == std::this_thread::get_id();
  EXPECT_EQ(onTestThread, c.insideCall || c.onCancellingThread);
  if (!onTestThread) {
    EXPECT_EQ(client.completionIrql(), DISPATCH_LEVEL);
  }
  if (c.status == STATUS_SUCCESS) {
    EXPECT_EQ(in->UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
  } else {
    EXPECT_EQ(in->UrbHeader.Status, USBD_STATUS_CANCELED);
  }
  // Nothing more arrives for this submission, whatever else happens on the bus.
  modem().PushReceived("more");
  uint8_t other[64];
  auto next = BulkUrb(bulkIn_, other, sizeof(other), kIn);
  UrbClient second(pdo());
  second.Submit(next.get());
  ASSERT_TRUE(second.Wait(kBound));
  EXPECT_EQ(client.completions(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BusCompletion,
    testing::Values(ContextCase{"ThreadWhenDataArrives", usb::Completion::Thread,
                                usb::CancelCompletion::Thread, Ending::DataArrives, false,
                                STATUS_SUCCESS, false, false},
                    ContextCase{"ThreadEvenWithDataWaiting", usb::Completion::Thread,
                                usb::CancelCompletion::Thread, Ending::DataArrives, true,
                                STATUS_SUCCESS, false, false},
                    ContextCase{"SynchronousInsideTheCall", usb::Completion::Synchronous,
                                usb::CancelCompletion::Thread, Ending::DataArrives, true,
                                STATUS_SUCCESS, true, false},
                    ContextCase{"SynchronousPendsWithoutData", usb::Completion::Synchronous,
                                usb::CancelCompletion::Thread, Ending::DataArrives, false,
                                STATUS_SUCCESS, false, false},
                    ContextCase{"CancelOnTheThread", usb::Completion::Thread,
                                usb::CancelCompletion::Thread, Ending::Cancelled, false,
                                STATUS_CANCELLED, false, false},
                    ContextCase{"CancelInsideIoCancelIrp", usb::Completion::Thread,
                                usb::CancelCompletion::InIoCancelIrp, Ending::Cancelled, false,
                                STATUS_CANCELLED, false, true}),
    [](const testing::TestParamInfo<ContextCase>& info) { return std::string(info.param.name); });

// A cancel racing the data that would complete the same transfer: each submission completes
// exactly once (the verifier stops on a second completion), and no byte is lost or doubled.
class BusCancelRace : public BusTest, public testing::WithParamInterface<usb::CancelCompletion> {};

TEST_P(BusCancelRace, EverySubmissionCompletesOnceAndNoByteIsLost) {
  usb::BusOptions options;
  options.cancel = GetParam();
  Build(options);
  Configure();
  constexpr int kRounds = 200;
  std::vector<uint8_t> received;
  uint8_t buffer[64];
  UrbClient client(pdo());
  for (int round = 0; round < kRounds; ++round) {
    auto in = BulkUrb(bulkIn_, buffer, sizeof(buffer), kIn);
    ASSERT_EQ(client.Submit(in.get()), STATUS_PENDING);
    const uint8_t byte = static_cast<uint8_t>(round);
    auto pusher = bed_->kernel().StartThread(
        "pusher", [&] { modem().PushReceived(std::span<const uint8_t>(&byte, 1)); });
    client.Cancel();
    pusher->Join();
    ASSERT_TRUE(client.Wait(kBound));
    ASSERT_EQ(client.completions(), 1);
    if (client.status() == STATUS_SUCCESS) {
      const ULONG n = in->UrbBulkOrInterruptTransfer.TransferBufferLength;
      received.insert(received.end(), buffer, buffer + n);
    } else {
      ASSERT_EQ(client.status(), STATUS_CANCELLED);
    }
  }
  // What the cancelled transfers did not take is still at the device, in order.
  while (modem().PendingToHost() > 0) {
    auto in = BulkUrb(bulkIn_, buffer, sizeof(buffer), kIn);
    client.Submit(in.get());
    ASSERT_TRUE(client.Wait(kBound));
    ASSERT_EQ(client.status(), STATUS_SUCCESS);
    const ULONG n = in->UrbBulkOrInterruptTransfer.TransferBufferLength;
    received.insert(received.end(), buffer, buffer + n);
  }
  ASSERT_EQ(received.size(), size_t{kRounds});
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(received[i], static_cast<uint8_t>(i));
}

INSTANTIATE_TEST_SUITE_P(Modes, BusCancelRace,
                         testing::Values(usb::CancelCompletion::Thread,
                                         usb::CancelCompletion::InIoCancelIrp));

// ---- Unplugging ----------------------------------------------------------------------------

TEST_F(BusTest, UnplugFailsPendingTransfersAndRefusesNewOnes) {
  Build();
  Configure();
  uint8_t a[64], b[16];
  auto in = BulkUrb(bulkIn_, a, sizeof(a), kIn);
  auto status = BulkUrb(notify_, b, sizeof(b), kIn);
  UrbClient reader(pdo()), listener(pdo());
  ASSERT_EQ(reader.Submit(in.get()), STATUS_PENDING);
  ASSERT_EQ(listener.Submit(status.get()), STATUS_PENDING);

  bed_->Unplug();
  for (UrbClient* client : {&reader, &listener}) {
    ASSERT_TRUE(client->Wait(kBound));
    EXPECT_EQ(client->status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(client->completions(), 1);
  }
  EXPECT_EQ(in->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);

  EXPECT_EQ(reader.Submit(in.get()), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_TRUE(reader.completedInsideCall());
  EXPECT_EQ(in->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_TRUE(bed_->kernel().pnp().WaitIdle(kBound));
  EXPECT_TRUE(bed_->kernel().pnp().Removed(pdo()));
}

// ---- Full-speed timing ---------------------------------------------------------------------

double MillisecondsSince(ULONGLONG start) {
  return static_cast<double>(KeQueryInterruptTime() - start) / 10000.0;
}

TEST_F(BusTest, FullSpeedCarriesAtMostNineteenBulkPacketsPerFrame) {
  usb::BusOptions options;
  options.timing = usb::Timing::FullSpeed;
  Build(options);
  Configure();
  // 4096 bytes are 64 packets: at least four frames, so at least three frame boundaries.
  std::vector<uint8_t> data(kMaxTransfer, 0x11);
  auto out = BulkUrb(bulkOut_, data.data(), static_cast<ULONG>(data.size()), kOut);
  UrbClient client(pdo());
  const ULONGLONG start = KeQueryInterruptTime();
  client.Submit(out.get());
  ASSERT_TRUE(client.Wait(kBound));
  const double elapsed = MillisecondsSince(start);
  EXPECT_EQ(client.status(), STATUS_SUCCESS);
  EXPECT_EQ(modem().Sent().size(), data.size());
  EXPECT_GT(elapsed, 2.0);
  EXPECT_LT(elapsed, 10000.0);
}

TEST_F(BusTest, FullSpeedPollsTheInterruptPipeEveryIntervalFrames) {
  usb::BusOptions options;
  options.timing = usb::Timing::FullSpeed;
  Build(options);
  Configure();
  modem().PushSerialState(modem::kStateRxCarrier);
  modem().PushSerialState(0);
  uint8_t buffer[16];
  UrbClient client(pdo());
  // The second poll comes bInterval frames after the first, which is no earlier than the
  // frame of the first submission.
  const ULONGLONG start = KeQueryInterruptTime();
  for (int i = 0; i < 2; ++i) {
    auto in = BulkUrb(notify_, buffer, sizeof(buffer), kIn);
    client.Submit(in.get());
    ASSERT_TRUE(client.Wait(kBound));
    ASSERT_EQ(client.status(), STATUS_SUCCESS);
    EXPECT_EQ(in->UrbBulkOrInterruptTransfer.TransferBufferLength, 10u);
  }
  EXPECT_GE(MillisecondsSince(start), modem::kNotifyInterval - 1.0);
}

// The polling period is bInterval rounded down to a power of two (at most 32 frames): the
// frames between two polls of a device that always has a notification.
struct PollCase {
  uint8_t interval;
  uint64_t period;
};

class BusPolling : public BusTest, public testing::WithParamInterface<PollCase> {};

TEST_P(BusPolling, PeriodIsBIntervalRoundedDownToAPowerOfTwo) {
  std::vector<uint8_t> config = modem::BuildConfiguration(modem::DescriptorSet::Standard);
  bool patched = false;
  for (size_t i = 0; i + 7 <= config.size(); i += std::max<size_t>(config[i], 1)) {
    if (config[i + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && config[i + 2] == kNotifyEndpoint) {
      config[i + 6] = GetParam().interval;
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  usb::BusOptions options;
  options.timing = usb::Timing::FullSpeed;
  modem::CdcAcmOptions device;
  device.configuration = config;
  Build(options, device);
  descriptor_ = config;
  NTSTATUS status = STATUS_PENDING;
  interfaces_ = SelectConfiguration(pdo(), descriptor_, &status, kMaxTransfer);
  ASSERT_EQ(status, STATUS_SUCCESS);
  notify_ = interfaces_[0].pipes.at(0).PipeHandle;
  EXPECT_EQ(interfaces_[0].pipes.at(0).Interval, GetParam().interval);  // reported as described

  constexpr int kPolls = 4;
  for (int i = 0; i < kPolls; ++i) modem().PushSerialState(static_cast<uint16_t>(i));
  // All the transfers are queued at once, so each poll finds one waiting.
  std::vector<std::unique_ptr<Pending>> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(std::make_unique<Pending>(pdo(), notify_, kIn, std::vector<uint8_t>(16)));
    polls.back()->client.Submit(polls.back()->urb.get());
  }
  for (auto& p : polls) {
    ASSERT_TRUE(p->client.Wait(kBound));
    ASSERT_EQ(p->client.status(), STATUS_SUCCESS);
  }
  std::vector<uint64_t> frames;
  for (const usb::TransferRecord& r : bus().History(pdo())) {
    if (r.kind == usb::TransferRecord::Kind::Interrupt) frames.push_back(r.frame);
  }
  ASSERT_EQ(frames.size(), size_t{kPolls});
  for (size_t i = 1; i < frames.size(); ++i) {
    // Never sooner than the period; later only when the host controller's thread was late.
    EXPECT_GE(frames[i] - frames[i - 1], GetParam().period) << "poll " << i;
    EXPECT_LT(frames[i] - frames[i - 1], uint64_t{GetParam().interval}) << "poll " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Intervals, BusPolling,
                         testing::Values(PollCase{15, 8}, PollCase{31, 16}, PollCase{63, 32},
                                         PollCase{255, 32}),
                         [](const testing::TestParamInfo<PollCase>& info) {
                           return "BInterval" + std::to_string(info.param.interval);
                         });

// A deep read queue on a device that always has data cannot starve the bulk-out pipe: the
// bulk pipes take turns, packet by packet, in each frame's budget.
TEST_F(BusTest, FullSpeedBulkPipesShareEachFrameRoundRobin) {
  usb::BusOptions options;
  options.timing = usb::Timing::FullSpeed;
  Build(options);
  Configure();
  constexpr int kReads = 8;
  constexpr ULONG kReadLength = 19 * 64;  // one frame's worth each
  modem().PushReceived(std::vector<uint8_t>(kReads * kReadLength, 0x11));
  // Both endpoints NAK until every transfer is queued, so that the race between the frames
  // and the submissions (slow under load) does not decide who goes first.
  modem().Hold(kBulkInEndpoint);
  modem().Hold(kBulkOutEndpoint);
  std::vector<std::unique_ptr<Pending>> reads;
  for (int i = 0; i < kReads; ++i) {
    reads.push_back(
        std::make_unique<Pending>(pdo(), bulkIn_, kIn, std::vector<uint8_t>(kReadLength)));
    reads.back()->client.Submit(reads.back()->urb.get());
  }
  Pending write(pdo(), bulkOut_, kOut, std::vector<uint8_t>(kReadLength, 0x22));
  write.client.Submit(write.urb.get());
  modem().Release({kBulkInEndpoint, kBulkOutEndpoint});
  for (auto& r : reads) ASSERT_TRUE(r->client.Wait(kBound));
  ASSERT_TRUE(write.client.Wait(kBound));
  EXPECT_EQ(write.client.status(), STATUS_SUCCESS);
  // Sharing the frames half and half, the write ends while the reads are still at their
  // second or third transfer; taking turns by transfer it would end after all of them.
  int readsBefore = 0;
  for (const usb::TransferRecord& r : bus().History(pdo())) {
    if (r.endpoint == kBulkOutEndpoint) break;
    if (r.endpoint == kBulkInEndpoint) ++readsBefore;
  }
  EXPECT_LE(readsBefore, kReads / 2);
}

// At full speed a transfer is handed back at the end of the frame that moved it, never inside
// the call that submitted it, whichever completion mode: with one transfer pending at a time,
// as the driver keeps its pipes, each one moves in a later frame than the one before, so a
// pipe carries at most one 64-byte packet per frame.
class BusFrameEnd : public BusTest, public testing::WithParamInterface<usb::Completion> {};

TEST_P(BusFrameEnd, OneTransferPendingMovesOncePerFrame) {
  usb::BusOptions options;
  options.timing = usb::Timing::FullSpeed;
  Build(options);
  Configure();
  bus().SetCompletion(GetParam());
  constexpr int kWrites = 8;
  std::vector<uint8_t> sent;
  for (int i = 0; i < kWrites; ++i) {
    std::vector<uint8_t> data(64, static_cast<uint8_t>(i));
    sent.insert(sent.end(), data.begin(), data.end());
    Pending write(pdo(), bulkOut_, kOut, data);
    EXPECT_EQ(write.client.Submit(write.urb.get()), STATUS_PENDING) << "write " << i;
    ASSERT_TRUE(write.client.Wait(kBound));
    EXPECT_EQ(write.client.status(), STATUS_SUCCESS);
    EXPECT_FALSE(write.client.completedInsideCall()) << "write " << i;
  }
  EXPECT_EQ(modem().Sent(), sent);
  std::vector<uint64_t> frames;
  for (const usb::TransferRecord& r : bus().History(pdo())) {
    if (r.kind == usb::TransferRecord::Kind::Bulk && r.endpoint == kBulkOutEndpoint) {
      frames.push_back(r.frame);
    }
  }
  ASSERT_EQ(frames.size(), size_t{kWrites});
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i], frames[i - 1]) << "write " << i;
}

INSTANTIATE_TEST_SUITE_P(Completions, BusFrameEnd,
                         testing::Values(usb::Completion::Thread, usb::Completion::Synchronous),
                         [](const testing::TestParamInfo<usb::Completion>& info) {
                           return info.param == usb::Completion::Thread ? "CompletionThread"
                                                                        : "Synchronous";
                         });

// ---- The physical device object ------------------------------------------------------------

TEST_F(BusTest, PdoIsNamedReportedAndCarriesThePortName) {
  Build();
  kernel::Kernel& k = bed_->kernel();
  EXPECT_EQ(k.objects().NameOf(pdo()), u"\\Device\\USBPDO-5");
  auto value = k.registry().GetValue(k.pnp().HardwareKeyPath(pdo()), u"PortName");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->type, ULONG{REG_SZ});
  const std::u16string expected = u"COM5";
  ASSERT_EQ(value->data.size(), (expected.size() + 1) * sizeof(char16_t));
  EXPECT_EQ(0, std::memcmp(value->data.data(), expected.c_str(), value->data.size()));
}

struct StartCase {
  const char* name;
  usb::StartAnswer answer;
};

class BusStart : public BusTest, public testing::WithParamInterface<StartCase> {};

TEST_P(BusStart, AnswersAsTheTestAsks) {
  Build();
  bus().SetStartAnswer(pdo(), GetParam().answer);
  UrbClient client(pdo());
  const NTSTATUS result = client.Send(IRP_MJ_PNP, IRP_MN_START_DEVICE, {});
  EXPECT_EQ(result, GetParam().answer.pending ? STATUS_PENDING : GetParam().answer.status);
  ASSERT_TRUE(client.Wait(kBound));
  EXPECT_EQ(client.status(), GetParam().answer.status);
  EXPECT_EQ(client.completedInsideCall(), !GetParam().answer.pending);
  if (GetParam().answer.pending) {
    EXPECT_EQ(client.completionIrql(), PASSIVE_LEVEL);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BusStart,
    testing::Values(StartCase{"Success", {STATUS_SUCCESS, false}},
                    StartCase{"Failure", {STATUS_UNSUCCESSFUL, false}},
                    StartCase{"PendingSuccess", {STATUS_SUCCESS, true}},
                    StartCase{"PendingFailure", {STATUS_INSUFFICIENT_RESOURCES, true}}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST_F(BusTest, CapabilitiesCarryTheConfiguredDeviceStates) {
  BedOptions options;
  options.stage = Stage::Plugged;
  options.loadDriver = false;
  options.port.deviceStates = {PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD1, PowerDeviceD2,
                               PowerDeviceD3,          PowerDeviceD3, PowerDeviceD3};
  bed_ = std::make_unique<TestBed>(options);
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof(caps);
  caps.Version = 1;
  UrbClient client(pdo());
  client.Send(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION next) {
    next->Parameters.DeviceCapabilities.Capabilities = &caps;
  });
  ASSERT_TRUE(client.Wait(kBound));
  EXPECT_EQ(client.status(), STATUS_SUCCESS);
  for (int i = 0; i < POWER_SYSTEM_MAXIMUM; ++i) {
    EXPECT_EQ(caps.DeviceState[i], options.port.deviceStates[i]) << "system state " << i;
  }
  EXPECT_EQ(caps.Removable, 1u);
  // The device property a function driver reads is the address the capabilities give.
  ULONG address = 0;
  ULONG length = 0;
  ASSERT_EQ(IoGetDeviceProperty(pdo(), DevicePropertyAddress, sizeof(address), &address, &length),
            STATUS_SUCCESS);
  EXPECT_EQ(length, sizeof(ULONG));
  EXPECT_NE(caps.Address, 0xFFFFFFFFu) << "a USB device has its hub's port number";
  EXPECT_EQ(address, caps.Address);
}

TEST_F(BusTest, RequestsAPdoDoesNotAnswerKeepTheirStatus) {
  Build();
  struct Case {
    UCHAR major;
    UCHAR minor;
    NTSTATUS initial;
    NTSTATUS expected;
  } cases[] = {
      {IRP_MJ_PNP, IRP_MN_QUERY_ID, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
      {IRP_MJ_PNP, IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
      {IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE, STATUS_NOT_SUPPORTED, STATUS_SUCCESS},
      {IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_NOT_SUPPORTED, STATUS_SUCCESS},
      {IRP_MJ_POWER, IRP_MN_QUERY_POWER, STATUS_NOT_SUPPORTED, STATUS_SUCCESS},
      {IRP_MJ_POWER, IRP_MN_WAIT_WAKE, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "major " << int(c.major) << " minor " << int(c.minor));
    UrbClient client(pdo());
    client.Send(c.major, c.minor, {}, c.initial);
    ASSERT_TRUE(client.Wait(kBound));
    EXPECT_EQ(client.status(), c.expected);
  }
}

}  // namespace
}  // namespace korva::testbed
