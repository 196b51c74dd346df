// The USB bus driver of the host platform: the host controller and the hub's port in one
// platform driver. Each plugged device model gets a physical device object (PDO) that the Plug
// and Play manager builds a stack on; the PDO serves IRP_MJ_PNP, IRP_MJ_POWER and
// IRP_MJ_INTERNAL_DEVICE_CONTROL with IOCTL_INTERNAL_USB_SUBMIT_URB as a bus driver does.
//
// URBs are checked as a real bus driver checks them and refused at once (inside IofCallDriver)
// with the published USBD and NT statuses. Accepted transfers are queued per endpoint and
// carried out against the device model by the host controller's completion thread, which runs
// completion routines at DISPATCH_LEVEL with no spin lock held. On request, a transfer the
// device can answer at once completes inside IofCallDriver instead, and a cancelled pending
// transfer completes inside IoCancelIrp on the cancelling thread.
//
// Pipes behave as on an OHCI/UHCI controller. Any transfer error on a bulk or interrupt pipe
// (STALL, CRC, bit stuffing, data toggle, no response, babble, a short packet without
// USBD_SHORT_TRANSFER_OK) fails that transfer and halts the pipe: the transfers queued behind
// it, and new ones, stay queued until URB_FUNCTION_RESET_PIPE clears the halt, then run in
// order. A device that sends an IN packet longer than the room left in the buffer babbles:
// USBD_STATUS_DATA_OVERRUN, and the pipe halts; one longer than the endpoint's wMaxPacketSize
// babbles past the packet: USBD_STATUS_BABBLE_DETECTED, and the pipe halts. Either way no more
// than the buffer's room is written. URB_FUNCTION_ABORT_PIPE cancels every transfer
// of the pipe (USBD_STATUS_CANCELED, STATUS_CANCELLED) and leaves the pipe's state alone.
// RESET_PIPE and ABORT_PIPE are PASSIVE_LEVEL requests; above it the verifier stops the run.
// MaximumTransferSize does not limit a transfer: the bus splits any length into packets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "usb/function.h"
#include "usb/usbapi.h"

namespace korva::usb {

class BusCapture;  // capture.h

// Where a transfer completes.
enum class Completion {
  Thread,       // on the host controller's completion thread, at DISPATCH_LEVEL
  Synchronous,  // inside IofCallDriver when the device answers at once; else on the thread
};

// Where a pending transfer that is cancelled completes.
enum class CancelCompletion {
  Thread,         // later, on the completion thread
  InIoCancelIrp,  // inside IoCancelIrp, on the cancelling thread
};

enum class Timing {
  // A transfer completes as soon as the device has answered it.
  Instant,
  // USB 1.1 full speed: 1 ms frames. A frame carries at most 19 bulk packets of 64 bytes
  // (1216 bytes, the full-speed bulk maximum per frame), shared by all bulk endpoints round
  // robin one packet at a time as a host controller walks its bulk list; one control request;
  // and one packet on each interrupt endpoint whose polling period has passed since its last
  // poll. The period is bInterval rounded down to a power of two, at most 32 frames (the
  // host controller's interrupt schedule has 32 slots). The synchronous completion mode
  // draws on the same budget. A transfer completes at the end of the frame that moved its
  // last packet (from the completion thread, in either completion mode), so the transfer
  // submitted from its completion moves in a later frame.
  FullSpeed,
};

struct BusOptions {
  Completion completion = Completion::Thread;
  CancelCompletion cancel = CancelCompletion::Thread;
  Timing timing = Timing::Instant;
  // The bus driver's service name ("\Driver\<name>").
  std::u16string serviceName = u"KorvaUsbBus";
  // When set, every accepted URB is reported to it at submission and completion (capture.h).
  std::shared_ptr<BusCapture> capture;
  // How many of its latest transfer records each device keeps for UsbBus::History (the
  // records of a program that runs for long and does not look at them take this much).
  size_t historyLimit = 4096;
};

// How the PDO answers IRP_MN_START_DEVICE.
struct StartAnswer {
  NTSTATUS status = STATUS_SUCCESS;
  // STATUS_PENDING first, then the status from the completion thread.
  bool pending = false;
};

struct PortOptions {
  // The value "PortName" of the device's hardware key; empty: no value.
  std::u16string portName = u"COM5";
  StartAnswer start;
  // DEVICE_CAPABILITIES.DeviceState, indexed by system power state.
  std::array<DEVICE_POWER_STATE, POWER_SYSTEM_MAXIMUM> deviceStates = {
      PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD3, PowerDeviceD3,
      PowerDeviceD3,          PowerDeviceD3, PowerDeviceD3};
};

struct BusCounters {
  uint64_t refused = 0;    // URBs refused inside IofCallDriver
  uint64_t completed = 0;  // accepted URBs completed (any status)
  uint64_t cancelled = 0;  // of those, completed with STATUS_CANCELLED
};

// One URB the bus saw, as UsbBus::History keeps it: what was asked and how it ended.
struct TransferRecord {
  enum class Kind {
    Bulk,
    Interrupt,
    Descriptor,
    Class,
    SelectConfiguration,
    ResetPipe,
    AbortPipe,
    Other
  };
  Kind kind = Kind::Other;
  uint8_t endpoint = 0;  // the pipe's endpoint address (Bulk, Interrupt, ResetPipe, AbortPipe)
  bool in = false;
  SetupPacket setup;    // the setup packet sent to the device (Descriptor, Class, ResetPipe,
                        // SelectConfiguration)
  ULONG requested = 0;  // TransferBufferLength as submitted
  ULONG moved = 0;      // bytes moved
  USBD_STATUS usbd = USBD_STATUS_SUCCESS;
  NTSTATUS nt = STATUS_SUCCESS;
  bool refused = false;  // refused inside IofCallDriver, never queued
  uint64_t frame = 0;    // the 1 ms frame (counted from the bus's start) in which it ended
};

// The NT status a completion carries for a USBD status (the bus's mapping table).
NTSTATUS NtStatusForUsbd(USBD_STATUS status);

class HostController;

class UsbBus {
 public:
  // Loads the bus driver into `kernel` and starts the completion thread. PASSIVE_LEVEL.
  explicit UsbBus(kernel::Kernel& kernel, BusOptions options = {});
  // Stops the thread, deletes the PDOs (their stacks must be gone) and unloads the driver.
  ~UsbBus();
  UsbBus(const UsbBus&) = delete;
  UsbBus& operator=(const UsbBus&) = delete;

  // Plugs a device in: creates its PDO ("\Device\USBPDO-<n>", n from 5), reports it to the
  // Plug and Play manager (hardware id "USB\VID_xxxx&PID_xxxx" from the device descriptor)
  // and writes PortName into its hardware key. Returns the PDO. PASSIVE_LEVEL.
  PDEVICE_OBJECT Plug(std::shared_ptr<UsbFunction> device, const PortOptions& options = {});
  // The device goes away: its pending transfers fail with STATUS_DEVICE_NOT_CONNECTED, new ones
  // are refused, and the Plug and Play manager is told (SURPRISE_REMOVAL, then REMOVE once the
  // last handle is closed). PASSIVE_LEVEL.
  void Unplug(PDEVICE_OBJECT pdo);

  void SetStartAnswer(PDEVICE_OBJECT pdo, StartAnswer answer);
  void SetCompletion(Completion completion);
  void SetCancelCompletion(CancelCompletion cancel);

  PDRIVER_OBJECT driver() const;
  const BusOptions& options() const { return options_; }
  // Transfers the bus holds for the device (queued, or cancelled and not yet completed).
  size_t PendingTransfers(PDEVICE_OBJECT pdo) const;
  // Every URB of the device that has been completed or refused, in the order of completion
  // (the latest BusOptions::historyLimit). Any thread.
  std::vector<TransferRecord> History(PDEVICE_OBJECT pdo) const;
  BusCounters counters() const;

 private:
  kernel::Kernel& kernel_;
  BusOptions options_;
  std::unique_ptr<HostController> hc_;
};

}  // namespace korva::usb
