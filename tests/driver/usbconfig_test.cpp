// The USB configuration: how the descriptors are read (one read of 1033 bytes, a second at
// wTotalLength), what the selection asks for and what it keeps, the failures of each step,
// every allocation failing in turn, and the release of it all (twice, before any start, and
// before a second start).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include "kernel/faults.h"
#include "kernel/kernel.h"
#include "kernel/pnp.h"
#include "kernel/pool.h"
#include "modem/scripted.h"
#include "testbed/testbed.h"
#include "usb/bus.h"
#include "usb/usb.h"

namespace korva::test {
namespace {

// What one URB asked for when the driver sent it.
struct SentEntry {
  UCHAR interfaceNumber;
  UCHAR alternateSetting;
  ULONG numberOfPipes;
  std::vector<ULONG> maximumTransferSizes;
};

struct SentUrb {
  USHORT function = 0;
  UCHAR descriptorType = 0;        // descriptor requests
  ULONG transferLength = 0;        // descriptor requests
  std::vector<SentEntry> entries;  // select-configuration requests
};

// The interface entries of a select-configuration URB, walked by their Length fields.
std::vector<SentEntry> Entries(const URB* urb) {
  std::vector<SentEntry> entries;
  const UCHAR* base = reinterpret_cast<const UCHAR*>(urb);
  ULONG offset = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
  const ULONG header = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
  while (offset + header <= urb->UrbHeader.Length) {
    auto* entry = reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(base + offset);
    if (entry->Length < header || offset + entry->Length > urb->UrbHeader.Length) break;
    SentEntry sent{entry->InterfaceNumber, entry->AlternateSetting, entry->NumberOfPipes, {}};
    for (ULONG i = 0; i < entry->NumberOfPipes &&
                      header + (i + 1) * sizeof(USBD_PIPE_INFORMATION) <= entry->Length;
         i++) {
      sent.maximumTransferSizes.push_back(entry->Pipes[i].MaximumTransferSize);
    }
    entries.push_back(sent);
    offset += entry->Length;
  }
  return entries;
}

// Modem options of a test: a descriptor set, or a configuration of its own.
modem::CdcAcmOptions Descriptors(modem::DescriptorSet set, bool zeroBytes = false) {
  modem::CdcAcmOptions options;
  options.descriptors = set;
  options.configurationReportsZeroBytes = zeroBytes;
  return options;
}
modem::CdcAcmOptions Configuration(std::vector<uint8_t> configuration) {
  modem::CdcAcmOptions options;
  options.configuration = std::move(configuration);
  return options;
}

// Fails the nth pool allocation of any tag but the kernel's.
kernel::FaultPlan NthAllocation(uint64_t nth) {
  kernel::FaultPlan plan;
  plan.target.kind = kernel::FaultKind::Pool;
  plan.nth = nth;
  return plan;
}

// Between the port and the bus while a test configures: records every URB as the driver sent
// it and passes it on, or fails the one a test names before the bus sees it.
class Recorder {
 public:
  Recorder(kernel::Kernel& kernel, PDEVICE_OBJECT below) : kernel_(kernel), below_(below) {
    driver_ = kernel_.pnp().LoadPlatformDriver(u"KorvaTestRecorder", Entry);
    EXPECT_EQ(IoCreateDevice(driver_, sizeof(Recorder*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                             &device_),
              STATUS_SUCCESS);
    *static_cast<Recorder**>(device_->DeviceExtension) = this;
    device_->StackSize = (CCHAR)(below_->StackSize + 1);
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  ~Recorder() {
    IoDeleteDevice(device_);
    kernel_.pnp().UnloadDriver(driver_);
  }

  PDEVICE_OBJECT device() const { return device_; }
  // The nth URB from now (1-based) completes with `status` instead of reaching the bus.
  void Fail(size_t nth, NTSTATUS status) {
    std::lock_guard lock(mutex_);
    failAt_ = sent_.size() + nth;
    failStatus_ = status;
  }
  std::vector<SentUrb> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  static NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& entry : driver->MajorFunction) entry = Dispatch;
    return STATUS_SUCCESS;
  }

  static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    Recorder* self = *static_cast<Recorder**>(device->DeviceExtension);
    auto* urb =
        static_cast<const URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    SentUrb sent;
    sent.function = urb->UrbHeader.Function;
    if (sent.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
      sent.descriptorType = urb->UrbControlDescriptorRequest.DescriptorType;
      sent.transferLength = urb->UrbControlDescriptorRequest.TransferBufferLength;
    } else if (sent.function == URB_FUNCTION_SELECT_CONFIGURATION) {
      sent.entries = Entries(urb);
    }
    bool fail;
    NTSTATUS failStatus;
    {
      std::lock_guard lock(self->mutex_);
      self->sent_.push_back(sent);
      fail = self->sent_.size() == self->failAt_;
      failStatus = self->failStatus_;
    }
    if (fail) {
      irp->IoStatus.Status = failStatus;
      IofCompleteRequest(irp, IO_NO_INCREMENT);
      return failStatus;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(self->below_, irp);
  }

  kernel::Kernel& kernel_;
  PDEVICE_OBJECT below_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  mutable std::mutex mutex_;  // guards what follows
  std::vector<SentUrb> sent_;
  size_t failAt_ = 0;
  NTSTATUS failStatus_ = STATUS_SUCCESS;
};

// The kernel, the bus with a scripted modem of the given descriptors, and the driver's port
// on it (started unless asked otherwise), with a recorder between port and bus.
class ConfigTest : public testing::Test {
 protected:
  void Build(modem::CdcAcmOptions options = {}, bool start = true) {
    expectedConfiguration_ = options.configuration.empty()
                                 ? modem::BuildConfiguration(options.descriptors)
                                 : options.configuration;
    bus_ = std::make_unique<usb::UsbBus>(kernel_);
    modem_ = std::make_shared<modem::ScriptedModem>(options);
    pdo_ = bus_->Plug(modem_);
    driver_ = kernel_.pnp().LoadDriver(u"korva", DriverEntry);
    ASSERT_EQ(
        start ? kernel_.pnp().AddAndStart(pdo_, driver_) : kernel_.pnp().AddDevice(pdo_, driver_),
        STATUS_SUCCESS);
    port_ = pdo_->AttachedDevice;
    ASSERT_NE(port_, nullptr);
    // The start sends DTR's request and forgets it; its blocks are live until it completes, so
    // a test's count of live blocks begins once the port holds only its own reference.
    ASSERT_TRUE(testbed::Eventually([&] { return ReadNoFence(&ext()->OutstandingIo) == 1; }))
        << "the start's requests never completed";
    // Whatever the start itself configured goes first, so that each test sees its own call.
    Usb_Unconfigure(port_);
    recorder_ = std::make_unique<Recorder>(kernel_, ext()->LowerDevice);
    ext()->LowerDevice = recorder_->device();
  }

  void TearDown() override {
    if (port_ != nullptr) {
      Usb_Unconfigure(port_);
      ext()->LowerDevice = pdo_;
      recorder_.reset();
      kernel_.pnp().QueryRemoveAndRemove(pdo_);
      kernel_.pnp().UnloadDriver(driver_);
    }
    bus_.reset();
  }

  PPORT_EXTENSION ext() const { return Port_Extension(port_); }
  uint64_t LiveDriverBlocks() const { return kernel_.pool().Stats(KORVA_POOL_TAG).liveBlocks; }
  size_t BlockSize(const void* block) const {
    auto found = kernel_.pool().BlockContaining(block);
    return found ? found->size : 0;
  }
  std::vector<ULONG> ConfigReads() const {
    std::vector<ULONG> reads;
    for (const SentUrb& urb : recorder_->Sent()) {
      if (urb.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE &&
          urb.descriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        reads.push_back(urb.transferLength);
      }
    }
    return reads;
  }
  const SentUrb* Selection() const {
    selection_.clear();
    for (const SentUrb& urb : recorder_->Sent()) {
      if (urb.function == URB_FUNCTION_SELECT_CONFIGURATION) selection_.push_back(urb);
    }
    return selection_.size() == 1 ? &selection_[0] : nullptr;
  }

  mutable kernel::Kernel kernel_;
  std::unique_ptr<usb::UsbBus> bus_;
  std::shared_ptr<modem::ScriptedModem> modem_;
  std::unique_ptr<Recorder> recorder_;
  std::vector<uint8_t> expectedConfiguration_;
  mutable std::vector<SentUrb> selection_;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT port_ = nullptr;
};

// ---- Reading the configuration descriptor -------------------------------------------------

struct ReadCase {
  const char* name;
  modem::DescriptorSet descriptors;
  bool zeroBytes;
  bool secondRead;  // at exactly wTotalLength
};
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigRead : public ConfigTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(ConfigRead, ReadsOnceUnlessTheDescriptorIsLonger) {
  const ReadCase& c = GetParam();
  Build(Descriptors(c.descriptors, c.zeroBytes));
  const ULONG total = (ULONG)expectedConfiguration_.size();

  NTSTATUS status = Usb_Configure(port_);

  std::vector<ULONG> expectedReads{USB_CONFIG_FIRST_READ_SIZE};
  if (c.secondRead) expectedReads.push_back(total);
  EXPECT_EQ(ConfigReads(), expectedReads);
  ASSERT_NE(ext()->ConfigDescriptor, nullptr);
  const size_t size = c.secondRead ? total : USB_CONFIG_FIRST_READ_SIZE;
  ASSERT_EQ(BlockSize(ext()->ConfigDescriptor), size);
  // The descriptor as the device sent it (nothing at all for a zero-byte answer), zeros after.
  std::vector<uint8_t> expected(size, 0);
  if (!c.zeroBytes)
    std::copy(expectedConfiguration_.begin(), expectedConfiguration_.end(), expected.begin());
  const UCHAR* kept = reinterpret_cast<const UCHAR*>(ext()->ConfigDescriptor);
  EXPECT_EQ(std::vector<uint8_t>(kept, kept + size), expected);
  // An empty descriptor has no interfaces to select, and nothing is asked for them.
  EXPECT_EQ(status, c.zeroBytes ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
  EXPECT_EQ(Selection() != nullptr, !c.zeroBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ConfigRead,
    testing::Values(ReadCase{"UpTo1033Bytes", modem::DescriptorSet::Standard, false, false},
                    ReadCase{"LongerThan1033Bytes", modem::DescriptorSet::Long, false, true},
                    ReadCase{"ZeroByteAnswer", modem::DescriptorSet::Standard, true, false}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// ---- Selecting the configuration ----------------------------------------------------------

struct SelectCase {
  const char* name;
  modem::DescriptorSet descriptors;
  std::vector<UCHAR> interfaces;  // selected, in order, each at alternate setting 0
};
void PrintTo(const SelectCase& c, std::ostream* os) {
  *os << c.name;
}

class Select : public ConfigTest, public testing::WithParamInterface<SelectCase> {};

TEST_P(Select, SelectsEveryInterfaceAndKeepsTheFirstTwo) {
  const SelectCase& c = GetParam();
  Build(Descriptors(c.descriptors));
  ASSERT_EQ(Usb_Configure(port_), STATUS_SUCCESS);

  // What the library would have asked for, untouched: the entries beyond the first two.
  std::vector<SentEntry> library;
  {
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(ext()->ConfigDescriptor, &size);
    ASSERT_NE(urb, nullptr);
    library = Entries(urb);
    ExFreePoolWithTag(urb, 0);
  }
  const SentUrb* selection = Selection();
  ASSERT_NE(selection, nullptr);
  ASSERT_EQ(selection->entries.size(), c.interfaces.size());
  for (size_t i = 0; i < c.interfaces.size(); i++) {
    SCOPED_TRACE(testing::Message() << "entry " << i);
    const SentEntry& entry = selection->entries[i];
    EXPECT_EQ(entry.interfaceNumber, c.interfaces[i]);
    EXPECT_EQ(entry.alternateSetting, 0);
    ASSERT_EQ(entry.maximumTransferSizes.size(), entry.numberOfPipes);
    std::vector<ULONG> expected =
        i < 2 ? std::vector<ULONG>(entry.numberOfPipes, USB_PIPE_MAXIMUM_TRANSFER_SIZE)
              : library[i].maximumTransferSizes;
    EXPECT_EQ(entry.maximumTransferSizes, expected);
  }

  // Kept: interfaces 0 and 1 as the bus filled them in, each a block of exactly its entry.
  struct Kept {
    PUSBD_INTERFACE_INFORMATION copy;
    UCHAR number;
    ULONG pipes;
  };
  for (const Kept& kept : {Kept{ext()->CommInterface, 0, 1}, Kept{ext()->DataInterface, 1, 2}}) {
    SCOPED_TRACE(testing::Message() << "interface " << (int)kept.number);
    ASSERT_NE(kept.copy, nullptr);
    EXPECT_EQ(kept.copy->InterfaceNumber, kept.number);
    ASSERT_EQ(kept.copy->NumberOfPipes, kept.pipes);
    EXPECT_EQ(BlockSize(kept.copy), FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) +
                                        kept.pipes * sizeof(USBD_PIPE_INFORMATION));
    for (ULONG p = 0; p < kept.pipes; p++) {
      EXPECT_NE(kept.copy->Pipes[p].PipeHandle, nullptr);
      EXPECT_EQ(kept.copy->Pipes[p].MaximumTransferSize, USB_PIPE_MAXIMUM_TRANSFER_SIZE);
    }
  }
  EXPECT_EQ(ext()->DataInterface->Pipes[0].EndpointAddress, modem::kBulkInEndpoint);
  EXPECT_EQ(ext()->DataInterface->Pipes[1].EndpointAddress, modem::kBulkOutEndpoint);
  EXPECT_EQ(ext()->CommInterface->Pipes[0].EndpointAddress, modem::kNotifyEndpoint);
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, Select,
    testing::Values(SelectCase{"Two", modem::DescriptorSet::Standard, {0, 1}},
                    SelectCase{"Three", modem::DescriptorSet::ThreeInterfaces, {0, 1, 2}}),
    [](const testing::TestParamInfo<SelectCase>& info) { return info.param.name; });

// ---- Devices the pumps cannot use ---------------------------------------------------------

// A communications interface with `commEndpoints` interrupt-in endpoints and a data interface
// with `dataEndpoints` bulk endpoints (in, then out).
std::vector<uint8_t> Layout(uint8_t commEndpoints, uint8_t dataEndpoints) {
  modem::ConfigurationBuilder builder;
  builder.Interface(modem::kCommInterface, 0, commEndpoints, 0x02, 0x02, 0x01)
      .CdcFunctional(modem::kCommInterface, modem::kDataInterface);
  if (commEndpoints > 0)
    builder.Endpoint(modem::kNotifyEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, modem::kNotifyPacketSize,
                     modem::kNotifyInterval);
  builder.Interface(modem::kDataInterface, 0, dataEndpoints, 0x0A, 0x00, 0x00);
  const uint8_t data[] = {modem::kBulkInEndpoint, modem::kBulkOutEndpoint};
  for (uint8_t i = 0; i < dataEndpoints; i++) {
    builder.Endpoint(data[i], USB_ENDPOINT_TYPE_BULK, modem::kBulkPacketSize, 0);
  }
  return builder.Build();
}

struct PipesCase {
  const char* name;
  uint8_t commEndpoints, dataEndpoints;
  bool notification, bulkIn, bulkOut;  // what Usb_HasPipes grants each pump
};
void PrintTo(const PipesCase& c, std::ostream* os) {
  *os << c.name;
}

class FewPipes : public ConfigTest, public testing::WithParamInterface<PipesCase> {};

TEST_P(FewPipes, ThePumpsAreToldWhichPipesExist) {
  const PipesCase& c = GetParam();
  Build(Configuration(Layout(c.commEndpoints, c.dataEndpoints)));
  ASSERT_EQ(Usb_Configure(port_), STATUS_SUCCESS);

  EXPECT_EQ(Usb_HasPipes(ext()->CommInterface, 1), c.notification);
  EXPECT_EQ(Usb_HasPipes(ext()->DataInterface, 1), c.bulkIn);
  EXPECT_EQ(Usb_HasPipes(ext()->DataInterface, 2), c.bulkOut);
  // Every pipe the copy counts lies inside its block.
  for (PUSBD_INTERFACE_INFORMATION copy : {ext()->CommInterface, ext()->DataInterface}) {
    ASSERT_NE(copy, nullptr);
    EXPECT_LE(FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) +
                  copy->NumberOfPipes * sizeof(USBD_PIPE_INFORMATION),
              BlockSize(copy));
  }
}

INSTANTIATE_TEST_SUITE_P(Endpoints, FewPipes,
                         testing::Values(PipesCase{"AllThree", 1, 2, true, true, true},
                                         PipesCase{"NoBulkOut", 1, 1, true, true, false},
                                         PipesCase{"NoDataEndpoints", 1, 0, true, false, false},
                                         PipesCase{"NoNotification", 0, 2, false, true, true}),
                         [](const testing::TestParamInfo<PipesCase>& info) {
                           return info.param.name;
                         });

TEST_F(ConfigTest, MissingDataInterfaceFailsBeforeAnythingIsSelected) {
  Build(Descriptors(modem::DescriptorSet::NoDataInterface));
  EXPECT_EQ(Usb_Configure(port_), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(recorder_->Sent().size(), 2u);  // the two descriptor reads only
  EXPECT_EQ(Selection(), nullptr);
  EXPECT_EQ(ext()->CommInterface, nullptr);
  EXPECT_EQ(ext()->DataInterface, nullptr);
  EXPECT_EQ(Usb_HasPipes(ext()->DataInterface, 1), FALSE);
}

// ---- Failures of each step ----------------------------------------------------------------

struct StepCase {
  const char* name;
  size_t failedUrb;  // which request fails (1: device descriptor, 2: configuration, 3: select)
  bool device, config, interfaces;  // what is kept afterwards
};
void PrintTo(const StepCase& c, std::ostream* os) {
  *os << c.name;
}

class FailedStep : public ConfigTest, public testing::WithParamInterface<StepCase> {};

TEST_P(FailedStep, StopsAtTheFailureAndKeepsWhatCameBefore) {
  const StepCase& c = GetParam();
  Build();
  recorder_->Fail(c.failedUrb, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Usb_Configure(port_), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(recorder_->Sent().size(), c.failedUrb);
  EXPECT_EQ(ext()->DeviceDescriptor != nullptr, c.device);
  EXPECT_EQ(ext()->ConfigDescriptor != nullptr, c.config);
  EXPECT_EQ(ext()->CommInterface != nullptr, c.interfaces);
  EXPECT_EQ(ext()->DataInterface != nullptr, c.interfaces);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedStep,
                         testing::Values(StepCase{"DeviceDescriptor", 1, false, false, false},
                                         StepCase{"ConfigurationDescriptor", 2, true, false, false},
                                         StepCase{"Selection", 3, true, true, false}),
                         [](const testing::TestParamInfo<StepCase>& info) {
                           return info.param.name;
                         });

TEST_F(ConfigTest, StalledDeviceDescriptorRequestSendsNothingMore) {
  Build();
  modem_->FailNext(modem::kControlRequests, 1, USBD_STATUS_STALL_PID);
  EXPECT_EQ(Usb_Configure(port_), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ext()->DeviceDescriptor, nullptr);
  EXPECT_EQ(recorder_->Sent().size(), 1u);
}

// Each allocation of a configuration failing in turn (the driver's blocks and the library's
// URB): the configuration fails, and what it obtained is all freed by the unconfiguration.
TEST_F(ConfigTest, EveryAllocationFailureIsReportedAndLeavesNothingBehind) {
  Build();
  const uint64_t baseline = LiveDriverBlocks();
  bool completed = false;
  for (uint64_t nth = 1; nth <= 32 && !completed; nth++) {
    SCOPED_TRACE(testing::Message() << "allocation " << nth);
    kernel_.faults().Arm(NthAllocation(nth));
    NTSTATUS status = Usb_Configure(port_);
    completed = kernel_.faults().Failures() == 0;
    kernel_.faults().Disarm();
    EXPECT_EQ(status, completed ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    Usb_Unconfigure(port_);
    EXPECT_EQ(LiveDriverBlocks(), baseline);
  }
  EXPECT_TRUE(completed);
}

// ---- Releasing the configuration ----------------------------------------------------------

TEST_F(ConfigTest, UnconfiguringTwiceFreesEverythingOnce) {
  Build();
  const uint64_t baseline = LiveDriverBlocks();
  ASSERT_EQ(Usb_Configure(port_), STATUS_SUCCESS);
  EXPECT_EQ(LiveDriverBlocks(), baseline + 4);
  const uint64_t frees = kernel_.pool().Stats(KORVA_POOL_TAG).frees;

  EXPECT_EQ(Usb_Unconfigure(port_), STATUS_SUCCESS);
  EXPECT_EQ(kernel_.pool().Stats(KORVA_POOL_TAG).frees, frees + 4);
  EXPECT_EQ(Usb_Unconfigure(port_), STATUS_SUCCESS);
  EXPECT_EQ(kernel_.pool().Stats(KORVA_POOL_TAG).frees, frees + 4);
  EXPECT_EQ(LiveDriverBlocks(), baseline);
  EXPECT_EQ(ext()->DeviceDescriptor, nullptr);
  EXPECT_EQ(ext()->ConfigDescriptor, nullptr);
  EXPECT_EQ(ext()->CommInterface, nullptr);
  EXPECT_EQ(ext()->DataInterface, nullptr);
}

TEST_F(ConfigTest, UnconfiguringAPortThatNeverStartedTouchesNothing) {
  Build({}, /*start=*/false);
  const kernel::PoolTagStats before = kernel_.pool().Stats(KORVA_POOL_TAG);
  EXPECT_EQ(Usb_Unconfigure(port_), STATUS_SUCCESS);
  EXPECT_EQ(kernel_.pool().Stats(KORVA_POOL_TAG).frees, before.frees);
  EXPECT_TRUE(recorder_->Sent().empty());
}

// A start after a stop configures again: the earlier copies are freed, not lost.
TEST_F(ConfigTest, ConfiguringAgainReplacesTheEarlierConfiguration) {
  Build();
  ASSERT_EQ(Usb_Configure(port_), STATUS_SUCCESS);
  const uint64_t configured = LiveDriverBlocks();
  recorder_->Clear();
  ASSERT_EQ(Usb_Configure(port_), STATUS_SUCCESS);
  EXPECT_EQ(LiveDriverBlocks(), configured);
  EXPECT_EQ(recorder_->Sent().size(), 3u);
  EXPECT_TRUE(Usb_HasPipes(ext()->DataInterface, 2));
}

}  // namespace
}  // namespace korva::test
