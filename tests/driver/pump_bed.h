// The test bed of the pipe pumps: a started and configured port on the real bus with a
// scripted modem, under a chosen bus completion mode, with a tap between the port and the bus
// that records every URB the driver sends (function, pipe, length) and can refuse the next
// transfers of a pipe at once, as a bus refuses them inside IofCallDriver. The pumps are
// stopped when the bed is built, so that each test starts the ones it needs; the bed
// unconfigures the port (stopping every pump) before it takes the stack down.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/faults.h"
#include "kernel/kernel.h"
#include "kernel/pnp.h"
#include "kernel/workitem.h"
#include "modem/scripted.h"
#include "serial/serial.h"
#include "testbed/testbed.h"
#include "usb/bus.h"
#include "usb/usb.h"

namespace korva::test {

using namespace std::chrono_literals;

// One URB as the tap saw it on its way down.
struct UrbSeen {
  USHORT function = 0;
  USBD_PIPE_HANDLE pipe = nullptr;
  ULONG length = 0;
};

// A device object between the port and the bus. It records each URB and passes it on, or
// completes the next `count` transfers of one pipe at once with a status of the test's.
class Tap {
 public:
  Tap(kernel::Kernel& kernel, PDEVICE_OBJECT below) : kernel_(kernel), below_(below) {
    driver_ = kernel_.pnp().LoadPlatformDriver(u"KorvaPumpTap", Entry);
    EXPECT_EQ(
        IoCreateDevice(driver_, sizeof(Tap*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_),
        STATUS_SUCCESS);
    *static_cast<Tap**>(device_->DeviceExtension) = this;
    device_->StackSize = (CCHAR)(below_->StackSize + 1);
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
  }
  ~Tap() {
    IoDeleteDevice(device_);
    kernel_.pnp().UnloadDriver(driver_);
  }
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  PDEVICE_OBJECT device() const { return device_; }

  void Refuse(USBD_PIPE_HANDLE pipe, unsigned count, NTSTATUS status) {
    std::lock_guard lock(mutex_);
    refusePipe_ = pipe;
    refuseCount_ = count;
    refuseStatus_ = status;
  }

  std::vector<UrbSeen> Seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Lengths of the bulk or interrupt transfers sent on a pipe, oldest first.
  std::vector<ULONG> Transfers(USBD_PIPE_HANDLE pipe) const {
    std::vector<ULONG> lengths;
    for (const UrbSeen& u : Seen()) {
      if (u.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && u.pipe == pipe) {
        lengths.push_back(u.length);
      }
    }
    return lengths;
  }
  size_t Resets(USBD_PIPE_HANDLE pipe) const {
    size_t n = 0;
    for (const UrbSeen& u : Seen()) n += u.function == URB_FUNCTION_RESET_PIPE && u.pipe == pipe;
    return n;
  }

 private:
  static NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (PDRIVER_DISPATCH& entry : driver->MajorFunction) entry = Dispatch;
    return STATUS_SUCCESS;
  }

  static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    Tap* self = *static_cast<Tap**>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    bool refuse = false;
    NTSTATUS status = STATUS_SUCCESS;
    if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL && urb != nullptr) {
      UrbSeen seen;
      seen.function = urb->UrbHeader.Function;
      if (seen.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        seen.pipe = urb->UrbBulkOrInterruptTransfer.PipeHandle;
        seen.length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
      } else if (seen.function == URB_FUNCTION_RESET_PIPE) {
        seen.pipe = urb->UrbPipeRequest.PipeHandle;
      }
      std::lock_guard lock(self->mutex_);
      self->seen_.push_back(seen);
      if (seen.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
          seen.pipe == self->refusePipe_ && self->refuseCount_ > 0) {
        self->refuseCount_--;
        refuse = true;
        status = self->refuseStatus_;
      }
    }
    if (refuse) {
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
      irp->IoStatus.Status = status;
      irp->IoStatus.Information = 0;
      IofCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(self->below_, irp);
  }

  kernel::Kernel& kernel_;
  PDEVICE_OBJECT below_;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<UrbSeen> seen_;
  USBD_PIPE_HANDLE refusePipe_ = nullptr;
  unsigned refuseCount_ = 0;
  NTSTATUS refuseStatus_ = STATUS_SUCCESS;
};

class PumpBed {
 public:
  explicit PumpBed(const testbed::BusMode& mode) : bed_(Options(mode)) {
    port_ = bed_.port();
    EXPECT_NE(port_, nullptr);
    if (ext()->DataInterface == nullptr) {
      EXPECT_EQ(Usb_Configure(port_), STATUS_SUCCESS);
    }
    // Whatever the start began is stopped: each test starts what it needs, on the tap.
    StopAll();
    tap_ = std::make_unique<Tap>(bed_.kernel(), ext()->LowerDevice);
    bus_ = ext()->LowerDevice;
    ext()->LowerDevice = tap_->device();
  }

  ~PumpBed() {
    SetOpen(false);
    EXPECT_TRUE(bed_.kernel().work().WaitIdle(testbed::kBound));
    Usb_Unconfigure(port_);
    EXPECT_TRUE(bed_.kernel().work().WaitIdle(testbed::kBound));
    ext()->LowerDevice = bus_;
    tap_.reset();
  }
  PumpBed(const PumpBed&) = delete;
  PumpBed& operator=(const PumpBed&) = delete;

  testbed::TestBed& bed() { return bed_; }
  kernel::Kernel& kernel() { return bed_.kernel(); }
  modem::ScriptedModem& modem() { return bed_.scripted(); }
  Tap& tap() { return *tap_; }
  PDEVICE_OBJECT port() const { return port_; }
  PPORT_EXTENSION ext() const { return Port_Extension(port_); }
  LONG Outstanding() const { return ReadNoFence(&ext()->OutstandingIo); }

  USBD_PIPE_HANDLE BulkInPipe() const { return ext()->DataInterface->Pipes[0].PipeHandle; }
  USBD_PIPE_HANDLE BulkOutPipe() const { return ext()->DataInterface->Pipes[1].PipeHandle; }
  USBD_PIPE_HANDLE NotifyPipe() const { return ext()->CommInterface->Pipes[0].PipeHandle; }

  void StopAll() {
    BulkOut_Stop(port_);
    BulkIn_Stop(port_);
    Notify_Stop(port_);
  }

  // Runs `body` with PortLock held.
  template <typename Body>
  auto Locked(Body body) {
    KIRQL irql = KfAcquireSpinLock(&ext()->PortLock);
    auto result = body(ext());
    KfReleaseSpinLock(&ext()->PortLock, irql);
    return result;
  }

  // The open count as an open or close of the port leaves it.
  void SetOpen(bool open) {
    Locked([&](PPORT_EXTENSION p) { return p->OpenCount = open ? 1 : 0; });
  }
  ULONG RxCount() {
    return Locked([](PPORT_EXTENSION p) { return Ring_Count(p->RxHead, p->RxTail, RX_RING_SIZE); });
  }
  // Makes the receive ring hold `count` bytes (of no interest) from index 0.
  void HoldInRx(ULONG count) {
    Locked([&](PPORT_EXTENSION p) {
      p->RxTail = 0;
      return p->RxHead = count;
    });
  }
  // The bytes the ring holds, oldest first.
  std::vector<UCHAR> RxBytes() {
    return Locked([](PPORT_EXTENSION p) {
      std::vector<UCHAR> bytes;
      for (ULONG i = p->RxTail; i != p->RxHead; i = (i + 1) % RX_RING_SIZE) {
        bytes.push_back(p->RxBuffer[i]);
      }
      return bytes;
    });
  }
  // Puts bytes into the transmit ring, as the write path does.
  void PutTx(const std::vector<UCHAR>& bytes) {
    Locked([&](PPORT_EXTENSION p) {
      Ring_Write(&p->TxHead, p->TxBuffer, bytes.data(), (ULONG)bytes.size(), TX_RING_SIZE);
      return 0;
    });
  }
  ULONG TxCount() {
    return Locked([](PPORT_EXTENSION p) { return Ring_Count(p->TxHead, p->TxTail, TX_RING_SIZE); });
  }

  // Whether a pump holds its resources, and holds all four or none.
  static bool Holds(PUCHAR buffer, PIRP irp, PURB urb, PPUMP_CONTEXT context) {
    bool all = buffer != nullptr && irp != nullptr && urb != nullptr && context != nullptr;
    bool none = buffer == nullptr && irp == nullptr && urb == nullptr && context == nullptr;
    EXPECT_TRUE(all || none) << "a pump holds some of its resources only";
    return all;
  }
  bool BulkInHolds() {
    return Locked([](PPORT_EXTENSION p) {
      return Holds(p->BulkInBuffer, p->BulkInIrp, p->BulkInUrb, p->BulkInContext);
    });
  }
  bool BulkOutHolds() {
    return Locked([](PPORT_EXTENSION p) {
      return Holds(p->BulkOutBuffer, p->BulkOutIrp, p->BulkOutUrb, p->BulkOutContext);
    });
  }
  bool NotifyHolds() {
    return Locked([](PPORT_EXTENSION p) {
      return Holds(p->NotifyBuffer, p->NotifyIrp, p->NotifyUrb, p->NotifyContext);
    });
  }
  bool Idle(KEVENT& event) { return KeReadStateEvent(&event) != 0; }

  // Bounded wait through the kernel's clock for a condition the pumps bring about.
  static bool Until(const std::function<bool()>& condition) {
    const ULONGLONG deadline = KeQueryInterruptTime() + 10'000'000ULL * testbed::kBound.count();
    for (;;) {
      if (condition()) return true;
      if (KeQueryInterruptTime() >= deadline) return false;
      LARGE_INTEGER interval;
      interval.QuadPart = -10000;  // 1 ms, relative
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
  }
  // The work item and everything it started have run.
  bool Settled() { return bed_.kernel().work().WaitIdle(testbed::kBound); }

  // CLEAR_FEATURE(ENDPOINT_HALT) requests the modem received for an endpoint: the device's
  // side of a RESET_PIPE.
  size_t HaltClears(uint8_t endpoint) {
    size_t n = 0;
    for (const modem::SetupPacket& s : modem().ControlRequests()) {
      n += s.bmRequestType == modem::kRecipientEndpoint &&
           s.bRequest == modem::kRequestClearFeature && s.wIndex == endpoint;
    }
    return n;
  }

 private:
  static testbed::BedOptions Options(const testbed::BusMode& mode) {
    testbed::BedOptions options;
    options.stage = testbed::Stage::Started;
    options.bus.completion = mode.completion;
    options.bus.cancel = mode.cancel;
    return options;
  }

  testbed::TestBed bed_;
  PDEVICE_OBJECT port_ = nullptr;
  PDEVICE_OBJECT bus_ = nullptr;
  std::unique_ptr<Tap> tap_;
};

// A fixture parameterised over the bus completion modes.
class PumpTest : public testing::TestWithParam<testbed::BusMode> {
 protected:
  void SetUp() override { bed_ = std::make_unique<PumpBed>(GetParam()); }
  void TearDown() override { bed_.reset(); }
  PumpBed& bed() { return *bed_; }

  std::unique_ptr<PumpBed> bed_;
};

inline std::vector<UCHAR> Pattern(size_t count, unsigned seed = 0) {
  std::vector<UCHAR> bytes(count);
  for (size_t i = 0; i < count; i++) bytes[i] = (UCHAR)((i * 7 + seed * 13 + i / 251) & 0xFF);
  return bytes;
}

}  // namespace korva::test
