// Inside the USB bus driver: the host controller's state (devices, pipes, transfer queues),
// the URB checks, the service pass that carries transfers out against the device models, and
// the completion thread. Private to platform/usb.
//
// Locking: lock_ (a KSPIN_LOCK) guards every field marked "lock_" below and all Device, Pipe
// and Transfer records. It is taken before a device model's own lock and before the cancel
// spin lock, never after them. No IRP is completed while it is held.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "kernel/dispatcher.h"
#include "usb/bus.h"
#include "usb/capture.h"
#include "usb/function.h"
#include "usb/kobject.h"

namespace korva::usb {

class HostController;
struct Device;
struct Pipe;

struct EndpointPlan {
  uint8_t address = 0;
  uint8_t attributes = 0;
  uint16_t maxPacket = 0;
  uint8_t interval = 0;
};

// One interface entry of a select-configuration URB, checked against the descriptor.
struct InterfacePlan {
  PUSBD_INTERFACE_INFORMATION entry = nullptr;
  const USB_INTERFACE_DESCRIPTOR* descriptor = nullptr;
  std::vector<EndpointPlan> endpoints;
};

// One accepted URB, from submission to completion.
struct Transfer {
  enum class Kind { Bulk, Descriptor, Class, Select, Reset, Abort };
  Kind kind = Kind::Bulk;
  PIRP irp = nullptr;
  PURB urb = nullptr;
  Device* device = nullptr;
  USBD_PIPE_HANDLE pipeHandle = nullptr;  // Bulk, Reset and Abort
  uint8_t endpoint = 0;                   // of the pipe, once admitted (Bulk, Reset and Abort)
  bool interrupt = false;                 // Bulk on an interrupt pipe
  std::deque<std::unique_ptr<Transfer>>* queue = nullptr;  // where it waits

  // Data stage.
  SetupPacket setup;  // control kinds
  uint8_t* buffer = nullptr;
  ULONG length = 0;
  ULONG done = 0;
  bool in = false;
  bool shortOk = false;

  // Select: the interfaces to open (empty with deconfigure).
  std::vector<InterfacePlan> plan;
  bool deconfigure = false;

  // Scheduling: a transfer the device NAKed waits for a kick or for retryAt.
  bool ready = true;
  ULONGLONG retryAt = 0;

  // The last frame in which a packet or request of it moved (UINT64_MAX: none did).
  uint64_t frame = UINT64_MAX;

  // Outcome, once finished.
  bool finished = false;
  USBD_STATUS usbd = USBD_STATUS_SUCCESS;
  NTSTATUS nt = STATUS_SUCCESS;

  void Finish(USBD_STATUS status, NTSTATUS ntOverride = 0);
};

struct Pipe {
  USBD_PIPE_HANDLE handle = nullptr;
  uint8_t address = 0;
  USBD_PIPE_TYPE type = UsbdPipeTypeBulk;
  uint16_t maxPacket = 0;
  uint8_t interval = 0;
  uint8_t period = 1;  // interrupt polling period in frames (bInterval rounded down)
  // Set by any transfer error; cleared only by RESET_PIPE. While set, nothing on the queue
  // moves.
  bool halted = false;
  uint64_t nextPollFrame = 0;   // interrupt pipes at full speed
  std::vector<uint8_t> packet;  // one IN packet as the device sends it (maxPacket bytes)
  std::deque<std::unique_ptr<Transfer>> queue;
};

class DeviceLink : public BusLink {
 public:
  explicit DeviceLink(HostController* hc) : hc_(hc) {}
  void Kick() override;

 private:
  HostController* hc_;
};

// One plugged device: its PDO, its model and its configuration.
struct Device {
  explicit Device(HostController* hc) : hc(hc), link(hc) {}
  HostController* const hc;
  PDEVICE_OBJECT pdo = nullptr;  // written once at plug time
  ULONG number = 0;
  std::shared_ptr<UsbFunction> function;
  DeviceLink link;

  // lock_
  PortOptions options;
  bool gone = false;     // unplugged
  bool removed = false;  // IRP_MN_REMOVE_DEVICE seen (until the next START)
  USBD_CONFIGURATION_HANDLE configuration = nullptr;
  std::deque<std::unique_ptr<Transfer>> control;  // default endpoint
  std::vector<std::unique_ptr<Pipe>> pipes;       // of the selected configuration
  std::deque<std::unique_ptr<Transfer>> orphans;  // finished on a closed pipe, cancel in flight
  std::deque<TransferRecord> history;             // the latest BusOptions::historyLimit
};

// The PDO's device extension.
struct PdoExtension {
  Device* device;
};

// What the current frame may still carry (full-speed timing); unlimited at instant timing.
// One budget per frame, shared by every service pass and synchronous submission in it.
struct Budget {
  bool limited = false;
  uint64_t frame = 0;
  int bulkPackets = 0;
  int controlRequests = 0;
};

class HostController {
 public:
  HostController(kernel::Kernel& kernel, const BusOptions& options);
  ~HostController();

  // ---- Dispatch of the PDOs (bus.cpp, urb.cpp)
  NTSTATUS DispatchPnp(Device* device, PIRP irp);
  NTSTATUS DispatchPower(Device* device, PIRP irp);
  NTSTATUS DispatchInternalControl(Device* device, PIRP irp);
  void CancelTransfer(Device* device, PIRP irp);

  // ---- UsbBus's calls (bus.cpp)
  PDEVICE_OBJECT Plug(std::shared_ptr<UsbFunction> function, const PortOptions& options);
  void Unplug(Device* device);
  Device* DeviceOf(PDEVICE_OBJECT pdo) const;
  void SetStartAnswer(Device* device, StartAnswer answer);
  size_t PendingTransfers(Device* device) const;
  std::vector<TransferRecord> History(Device* device) const;
  void Shutdown();  // completes what is left, stops the thread, deletes the PDOs

  void Kick();
  PDRIVER_OBJECT driver() const { return driver_; }

  std::atomic<Completion> completion;
  std::atomic<CancelCompletion> cancelCompletion;
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> cancelled{0};

 private:
  // URB checks (urb.cpp). Prepare needs no lock; Admit runs with lock_ held.
  USBD_STATUS Prepare(PURB urb, Transfer* transfer) const;
  USBD_STATUS PrepareSelect(PURB urb, Transfer* transfer) const;
  USBD_STATUS AdmitLocked(Device* device, Transfer* transfer) const;
  // Completes a refused URB inside the call and records it (no lock held).
  NTSTATUS Refuse(Device* device, const Transfer* transfer, PIRP irp, PURB urb, USBD_STATUS status);

  // Service (hc.cpp); all with lock_ held at DISPATCH_LEVEL.
  void Run();
  ULONGLONG ServicePass();
  Budget& FrameBudgetLocked(ULONGLONG now);
  void ServiceControlLocked(Device& device, Budget& budget);
  void ServicePipesLocked(Budget& budget);
  // One transaction on the pipe's first waiting transfer, if the pipe may move one now;
  // false when it may not (halted, nothing ready, or no budget left for it).
  bool StepPipeLocked(Device& device, Pipe& pipe, Budget& budget);
  bool TakePacketBudgetLocked(Pipe& pipe, Budget& budget) const;
  void MovePacketLocked(Device& device, Pipe& pipe, Transfer& transfer, const Budget& budget);
  void RunControlLocked(Device& device, Transfer& transfer, const Budget& budget);
  void AbortPipeLocked(Device& device, Pipe& pipe);
  void ApplyConfigurationLocked(Device& device, Transfer& transfer);
  void ClosePipesLocked(Device& device);
  // Finishes every unfinished transfer of the queue with status and moves those whose cancel
  // routine it could take to the done list.
  void FailQueueLocked(std::deque<std::unique_ptr<Transfer>>& queue, USBD_STATUS status);
  void FailPipeLocked(Pipe& pipe, USBD_STATUS status);
  void FlushDeviceLocked(Device& device, USBD_STATUS status);
  // Hands a finished transfer to the completion list unless its cancel routine owns it.
  void SettleLocked(std::deque<std::unique_ptr<Transfer>>& queue, size_t index);
  Pipe* FindPipeLocked(Device& device, USBD_PIPE_HANDLE handle) const;
  static bool QueueIdle(const std::deque<std::unique_ptr<Transfer>>& queue);
  ULONGLONG NextWakeLocked(ULONGLONG now, const Budget& budget) const;
  USBD_PIPE_HANDLE NewHandleLocked();
  void RecordLocked(Device& device, TransferRecord record);
  TransferRecord RecordOf(const Transfer& transfer) const;
  uint64_t FrameAt(ULONGLONG time) const;

  // Completion, with no lock held.
  void Complete(std::unique_ptr<Transfer> transfer);
  NTSTATUS CompleteInline(std::unique_ptr<Transfer> transfer);

  kernel::Kernel& kernel_;
  const Timing timing_;
  const size_t historyLimit_;  // records kept per device (BusOptions::historyLimit)
  PDRIVER_OBJECT driver_ = nullptr;
  SpinLock lock_;
  kernel::Event wake_;
  std::atomic<bool> kicked_{false};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<kernel::PlatformThread> thread_;
  std::shared_ptr<BusCapture> capture_;  // written once at construction
  ULONGLONG epoch_ = 0;                  // interrupt time of frame 0

  // lock_
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::unique_ptr<Transfer>> done_;
  std::vector<std::pair<PIRP, NTSTATUS>> pnpDone_;  // pended START requests
  uintptr_t nextHandle_ = 0;
  Budget budget_;          // of the current frame
  size_t roundRobin_ = 0;  // the bulk list position where the next packet starts
};

// The cancel routine of a queued transfer (hc.cpp).
VOID NTAPI CancelRoutine(PDEVICE_OBJECT pdo, PIRP irp);

// Safe walks over a configuration descriptor (usbd.cpp): never past wTotalLength (nor past
// the pool block holding it), and stopping at a descriptor whose bLength is below 2.
const USB_INTERFACE_DESCRIPTOR* FindInterfaceDescriptor(const USB_CONFIGURATION_DESCRIPTOR* config,
                                                        UCHAR number, UCHAR alternate);
// The endpoint descriptors that follow `iface` (bNumEndpoints of them, before the next
// interface descriptor). False when fewer are there or the walk meets a malformed descriptor.
bool InterfaceEndpoints(const USB_CONFIGURATION_DESCRIPTOR* config,
                        const USB_INTERFACE_DESCRIPTOR* iface,
                        std::vector<const USB_ENDPOINT_DESCRIPTOR*>* endpoints);

}  // namespace korva::usb
