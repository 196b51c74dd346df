// The host controller: the completion thread, the service pass that carries queued transfers
// out against the device models (instantly or in full-speed frames), cancellation, and
// completion.
//
// A queued transfer's IRP carries CancelRoutine. Whoever takes the transfer out of its queue
// to complete it (the service pass, an unplug, a REMOVE) first clears the cancel routine with
// IoSetCancelRoutine(irp, NULL); if that returns NULL, IoCancelIrp has already claimed the IRP,
// and the transfer is left in its queue, marked finished, for the cancel routine to complete.
// So every submission completes exactly once.
#include "usb/hc.h"

#include <algorithm>

namespace korva::usb {
namespace {

constexpr ULONGLONG kFrameTicks = kTicksPerMillisecond;  // 1 ms
constexpr int kBulkPacketsPerFrame = 19;
constexpr int kControlRequestsPerFrame = 1;
// The host controller's interrupt schedule: a tree of 32 frame slots (OHCI's 32 interrupt
// heads), so a full-speed endpoint is polled every 1, 2, 4, 8, 16 or 32 frames.
constexpr uint8_t kLongestPollingPeriod = 32;

// bInterval rounded down to a power of two, within the schedule (0 is polled every frame).
uint8_t PollingPeriod(uint8_t interval) {
  uint8_t period = 1;
  while (period * 2 <= interval && period < kLongestPollingPeriod) period *= 2;
  return period;
}

}  // namespace

void DeviceLink::Kick() {
  hc_->Kick();
}

VOID NTAPI CancelRoutine(PDEVICE_OBJECT pdo, PIRP irp) {
  auto* ext = static_cast<PdoExtension*>(pdo->DeviceExtension);
  ext->device->hc->CancelTransfer(ext->device, irp);
}

void HostController::Kick() {
  kicked_.store(true, std::memory_order_release);
  KeSetEvent(wake_.get(), IO_NO_INCREMENT, FALSE);
}

bool HostController::QueueIdle(const std::deque<std::unique_ptr<Transfer>>& queue) {
  return std::all_of(queue.begin(), queue.end(), [](const auto& t) { return t->finished; });
}

Pipe* HostController::FindPipeLocked(Device& device, USBD_PIPE_HANDLE handle) const {
  for (const auto& pipe : device.pipes) {
    if (pipe->handle == handle) return pipe.get();
  }
  return nullptr;
}

USBD_PIPE_HANDLE HostController::NewHandleLocked() {
  // Opaque, never reused: a handle from an earlier configuration never matches a new pipe.
  nextHandle_ += 0x10;
  return reinterpret_cast<USBD_PIPE_HANDLE>(0x7500000 + nextHandle_);
}

void HostController::Run() {
  for (;;) {
    // Pended START requests complete at PASSIVE_LEVEL.
    std::vector<std::pair<PIRP, NTSTATUS>> pnp;
    {
      SpinLockGuard guard(lock_);
      pnp.swap(pnpDone_);
    }
    for (auto& [irp, status] : pnp) {
      irp->IoStatus.Status = status;
      IofCompleteRequest(irp, IO_NO_INCREMENT);
    }

    const ULONGLONG wakeAt = ServicePass();
    if (stopping_.load(std::memory_order_acquire)) {
      SpinLockGuard guard(lock_);
      if (done_.empty() && pnpDone_.empty()) break;
      continue;
    }
    // Through the dispatcher itself, not KeWaitForSingleObject: the controller idles without
    // a time-out for as long as nothing is queued, which the verifier bounds for drivers.
    std::optional<std::chrono::nanoseconds> wait;
    if (wakeAt != 0) {
      const ULONGLONG now = KeQueryInterruptTime();
      if (wakeAt <= now) continue;
      wait = std::chrono::nanoseconds((wakeAt - now) * 100);
    }
    wake_.Wait(wait);
  }
}

// One pass over every device at DISPATCH_LEVEL; completes what finished, with no lock held.
// Returns the interrupt time at which to pass again (0: when kicked).
ULONGLONG HostController::ServicePass() {
  const KIRQL oldIrql = KfRaiseIrql(DISPATCH_LEVEL);
  std::vector<std::unique_ptr<Transfer>> finished;
  ULONGLONG wakeAt = 0;
  {
    SpinLockGuard guard(lock_);
    const ULONGLONG now = KeQueryInterruptTime();
    const bool kicked = kicked_.exchange(false, std::memory_order_acq_rel);
    auto wakeUp = [&](Transfer& t) {
      if (kicked || (t.retryAt != 0 && t.retryAt <= now)) {
        t.ready = true;
        t.retryAt = 0;
      }
    };
    for (auto& device : devices_) {
      for (auto& t : device->control) wakeUp(*t);
      for (auto& pipe : device->pipes) {
        for (auto& t : pipe->queue) wakeUp(*t);
      }
    }

    Budget& budget = FrameBudgetLocked(now);
    for (auto& device : devices_) {
      if (!device->gone) ServiceControlLocked(*device, budget);
    }
    ServicePipesLocked(budget);
    // At full speed a transfer is handed back at the end of the frame that moved its last
    // packet, as a host controller writes its done queue back at the next start of frame: the
    // transfer resubmitted from its completion cannot move in that frame too. One that moved
    // nothing (cancelled, failed by an unplug) is handed back at once; so is everything when
    // the controller stops.
    if (budget.limited && !stopping_.load(std::memory_order_acquire)) {
      std::vector<std::unique_ptr<Transfer>> later;
      for (auto& t : done_) {
        if (t->frame != UINT64_MAX && t->frame >= budget.frame) {
          later.push_back(std::move(t));
        } else {
          finished.push_back(std::move(t));
        }
      }
      done_.swap(later);
    } else {
      finished.swap(done_);
    }
    wakeAt = NextWakeLocked(now, budget);
  }
  for (auto& t : finished) Complete(std::move(t));
  KfLowerIrql(oldIrql);
  return wakeAt;
}

uint64_t HostController::FrameAt(ULONGLONG time) const {
  return (time - epoch_) / kFrameTicks;
}

// The budget of the frame `now` falls in: what is left of it, or a fresh one in a new frame.
Budget& HostController::FrameBudgetLocked(ULONGLONG now) {
  const uint64_t frame = FrameAt(now);
  if (timing_ != Timing::FullSpeed) {
    budget_ = {false, frame, 0, 0};
  } else if (!budget_.limited || budget_.frame != frame) {
    budget_ = {true, frame, kBulkPacketsPerFrame, kControlRequestsPerFrame};
  }
  return budget_;
}

// When the next pass is due: the next frame (or an interrupt pipe's poll frame) for transfers
// still ready, else the earliest time a device asked to be asked again. A halted pipe waits
// for its reset, which kicks.
ULONGLONG HostController::NextWakeLocked(ULONGLONG now, const Budget& budget) const {
  ULONGLONG wake = 0;
  auto consider = [&](ULONGLONG at) {
    if (at != 0 && (wake == 0 || at < wake)) wake = at;
  };
  const ULONGLONG nextFrame = epoch_ + (budget.frame + 1) * kFrameTicks;
  if (!done_.empty()) consider(budget.limited ? nextFrame : now);  // held to the frame's end
  for (const auto& device : devices_) {
    if (device->gone) continue;
    for (const auto& t : device->control) {
      if (t->finished) continue;
      consider(t->ready ? (budget.limited ? nextFrame : now) : t->retryAt);
      // Only the head of the default endpoint's queue moves: a request ready behind one the
      // device NAKs waits with it (asking for a pass now would spin until the head's retry).
      break;
    }
    for (const auto& pipe : device->pipes) {
      if (pipe->halted) continue;
      for (const auto& t : pipe->queue) {
        if (t->finished) continue;
        if (!t->ready) {
          consider(t->retryAt);
        } else if (!budget.limited) {
          consider(now);
        } else if (pipe->type == UsbdPipeTypeInterrupt) {
          consider(epoch_ +
                   std::max<uint64_t>(pipe->nextPollFrame, budget.frame + 1) * kFrameTicks);
        } else {
          consider(nextFrame);
        }
        break;  // only the head of a pipe's queue moves
      }
    }
  }
  return wake;
}

void HostController::ServiceControlLocked(Device& device, Budget& budget) {
  for (size_t i = 0; i < device.control.size();) {
    Transfer& t = *device.control[i];
    if (t.finished) {
      ++i;
      continue;
    }
    if (!t.ready) return;
    if (budget.limited) {
      if (budget.controlRequests == 0) return;
      --budget.controlRequests;
    }
    RunControlLocked(device, t, budget);
    if (!t.finished) return;
    SettleLocked(device.control, i);
  }
}

// The pipes of every device take turns, one transaction each, as a host controller walks its
// bulk list: a pipe with a deep queue cannot starve the others of the frame's bulk packets.
// The walk resumes in the next frame where this one stopped.
void HostController::ServicePipesLocked(Budget& budget) {
  std::vector<std::pair<Device*, Pipe*>> pipes;
  for (auto& device : devices_) {
    if (device->gone) continue;
    for (auto& pipe : device->pipes) pipes.emplace_back(device.get(), pipe.get());
  }
  if (pipes.empty()) return;
  for (bool moved = true; moved;) {
    moved = false;
    for (size_t n = 0; n < pipes.size(); ++n) {
      const size_t i = (roundRobin_ + n) % pipes.size();
      if (StepPipeLocked(*pipes[i].first, *pipes[i].second, budget)) {
        moved = true;
        roundRobin_ = i + 1;
      }
    }
  }
}

bool HostController::TakePacketBudgetLocked(Pipe& pipe, Budget& budget) const {
  if (!budget.limited) return true;
  if (pipe.type == UsbdPipeTypeInterrupt) {
    if (budget.frame < pipe.nextPollFrame) return false;
    pipe.nextPollFrame = budget.frame + pipe.period;
    return true;
  }
  if (budget.bulkPackets == 0) return false;
  --budget.bulkPackets;
  return true;
}

bool HostController::StepPipeLocked(Device& device, Pipe& pipe, Budget& budget) {
  if (pipe.halted) return false;
  for (size_t i = 0; i < pipe.queue.size(); ++i) {
    Transfer& t = *pipe.queue[i];
    if (t.finished) continue;  // its cancel routine is on its way
    if (!t.ready || !TakePacketBudgetLocked(pipe, budget)) return false;
    MovePacketLocked(device, pipe, t, budget);
    if (t.finished) SettleLocked(pipe.queue, i);
    return true;
  }
  return false;
}

void HostController::SettleLocked(std::deque<std::unique_ptr<Transfer>>& queue, size_t index) {
  if (IoSetCancelRoutine(queue[index]->irp, nullptr) == nullptr) return;  // the cancel owns it
  done_.push_back(std::move(queue[index]));
  queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(index));
}

void HostController::FailQueueLocked(std::deque<std::unique_ptr<Transfer>>& queue,
                                     USBD_STATUS status) {
  for (size_t i = 0; i < queue.size();) {
    Transfer& t = *queue[i];
    if (t.finished) {
      ++i;
      continue;
    }
    t.Finish(status);
    const size_t before = queue.size();
    SettleLocked(queue, i);
    if (queue.size() == before) ++i;
  }
}

void HostController::FailPipeLocked(Pipe& pipe, USBD_STATUS status) {
  FailQueueLocked(pipe.queue, status);
}

// URB_FUNCTION_ABORT_PIPE: every transfer of the pipe is cancelled; the pipe's state (a halt
// included) and the endpoint's are left as they are, so the pipe takes new transfers at once.
void HostController::AbortPipeLocked(Device&, Pipe& pipe) {
  FailPipeLocked(pipe, USBD_STATUS_CANCELED);
}

// One transaction of a bulk or interrupt transfer: one packet moved, a NAK, or an error that
// ends the transfer and halts the pipe.
void HostController::MovePacketLocked(Device& device, Pipe& pipe, Transfer& t,
                                      const Budget& budget) {
  t.frame = budget.frame;
  const size_t room = t.length - t.done;
  Answer answer;
  if (t.in) {
    // The device sends its packet whatever room the host has left: up to wMaxPacketSize.
    answer = device.function->In(pipe.address, std::span<uint8_t>(pipe.packet));
  } else {
    const size_t chunk = std::min<size_t>(pipe.maxPacket, room);
    answer = device.function->Out(pipe.address, std::span<const uint8_t>(t.buffer + t.done, chunk));
    if (answer.kind == Answer::Kind::Ack) answer.length = chunk;
  }
  switch (answer.kind) {
    case Answer::Kind::Ack: {
      const size_t moved = std::min<size_t>(answer.length, pipe.maxPacket);
      if (t.in) {
        if (answer.length > pipe.maxPacket) {
          // Babble: the device went on past wMaxPacketSize. The controller keeps no more than
          // the buffer's room of the packet and fails the transfer.
          const size_t kept = std::min(moved, room);
          std::copy_n(pipe.packet.begin(), kept, t.buffer + t.done);
          t.done += static_cast<ULONG>(kept);
          t.Finish(USBD_STATUS_BABBLE_DETECTED);
          pipe.halted = true;
          return;
        }
        if (moved > room) {
          // Babble: the packet overran the buffer. What fitted is kept; the rest is lost, as
          // the controller's DataOverrun condition has it.
          std::copy_n(pipe.packet.begin(), room, t.buffer + t.done);
          t.done += static_cast<ULONG>(room);
          t.Finish(USBD_STATUS_DATA_OVERRUN);
          pipe.halted = true;
          return;
        }
        std::copy_n(pipe.packet.begin(), moved, t.buffer + t.done);
      }
      t.done += static_cast<ULONG>(moved);
      if (t.done == t.length) {
        t.Finish(USBD_STATUS_SUCCESS);
        return;
      }
      if (t.in && moved < pipe.maxPacket) {
        // A short packet ends an IN transfer; without USBD_SHORT_TRANSFER_OK that is an
        // error, and the endpoint halts as on the UHCI/OHCI controllers.
        if (t.shortOk) {
          t.Finish(USBD_STATUS_SUCCESS);
        } else {
          t.Finish(USBD_STATUS_ERROR_SHORT_TRANSFER);
          pipe.halted = true;
        }
      }
      return;
    }
    case Answer::Kind::Nak:
      t.ready = false;
      t.retryAt = answer.retryAt;
      return;
    case Answer::Kind::Stall:
      t.Finish(USBD_STATUS_STALL_PID);
      pipe.halted = true;
      return;
    case Answer::Kind::Error:
      t.Finish(answer.status, answer.ntStatus);
      pipe.halted = true;
      return;
  }
}

// Carries one control request (descriptor, class request, configuration, pipe reset) to the
// device and applies its effect on the bus.
void HostController::RunControlLocked(Device& device, Transfer& t, const Budget& budget) {
  t.frame = budget.frame;
  SetupPacket setup = t.setup;
  Pipe* resetPipe = nullptr;
  if (t.kind == Transfer::Kind::Reset) {
    resetPipe = FindPipeLocked(device, t.pipeHandle);
    if (resetPipe == nullptr) {  // the configuration changed since the URB was accepted
      t.Finish(USBD_STATUS_INVALID_PIPE_HANDLE);
      return;
    }
    // URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: the device gets CLEAR_FEATURE(ENDPOINT_HALT).
    setup = {kRecipientEndpoint, kRequestClearFeature, kFeatureEndpointHalt, resetPipe->address, 0};
  }
  const bool hasData = t.kind == Transfer::Kind::Descriptor || t.kind == Transfer::Kind::Class;
  const std::span<uint8_t> data =
      hasData ? std::span<uint8_t>(t.buffer, t.length) : std::span<uint8_t>();
  const Answer answer = device.function->Control(setup, data);
  switch (answer.kind) {
    case Answer::Kind::Ack:
      t.done = t.in ? static_cast<ULONG>(std::min<size_t>(answer.length, t.length)) : t.length;
      if (t.kind == Transfer::Kind::Class && t.in && t.done < t.length && !t.shortOk) {
        // A data stage that ends short without USBD_SHORT_TRANSFER_OK: the UHCI/OHCI
        // controllers retire it with their data-underrun condition. What came is kept. (The
        // bus reads descriptors with short transfers allowed, as the host stack does.)
        t.Finish(USBD_STATUS_DATA_UNDERRUN);
        return;
      }
      if (t.kind == Transfer::Kind::Select) ApplyConfigurationLocked(device, t);
      if (resetPipe != nullptr && resetPipe->halted) {
        // The halt is cleared (and the data toggle with it): what waited behind it runs now,
        // in order.
        resetPipe->halted = false;
        Kick();
      }
      t.Finish(USBD_STATUS_SUCCESS);
      return;
    case Answer::Kind::Nak:
      t.ready = false;
      t.retryAt = answer.retryAt;
      return;
    case Answer::Kind::Stall:
      t.Finish(USBD_STATUS_STALL_PID);
      return;
    case Answer::Kind::Error:
      t.Finish(answer.status, answer.ntStatus);
      return;
  }
}

// The device accepted SET_CONFIGURATION: the old pipes close and the new ones open, and the
// URB's interface entries receive their handles and pipe information.
void HostController::ApplyConfigurationLocked(Device& device, Transfer& t) {
  ClosePipesLocked(device);
  auto& select = t.urb->UrbSelectConfiguration;
  if (t.deconfigure) {
    device.configuration = nullptr;
    select.ConfigurationHandle = nullptr;
    return;
  }
  device.configuration = NewHandleLocked();
  select.ConfigurationHandle = device.configuration;
  for (const InterfacePlan& plan : t.plan) {
    PUSBD_INTERFACE_INFORMATION entry = plan.entry;
    entry->InterfaceHandle = NewHandleLocked();
    entry->Class = plan.descriptor->bInterfaceClass;
    entry->SubClass = plan.descriptor->bInterfaceSubClass;
    entry->Protocol = plan.descriptor->bInterfaceProtocol;
    entry->NumberOfPipes = static_cast<ULONG>(plan.endpoints.size());
    PUSBD_PIPE_INFORMATION info = entry->Pipes;
    for (size_t i = 0; i < plan.endpoints.size(); ++i) {
      const EndpointPlan& e = plan.endpoints[i];
      auto pipe = std::make_unique<Pipe>();
      pipe->handle = NewHandleLocked();
      pipe->address = e.address;
      pipe->type = static_cast<USBD_PIPE_TYPE>(e.attributes & USB_ENDPOINT_TYPE_MASK);
      pipe->maxPacket = std::max<uint16_t>(e.maxPacket & 0x7FF, 1);
      pipe->interval = e.interval;
      pipe->period = PollingPeriod(e.interval);
      pipe->packet.resize(pipe->maxPacket);
      info[i].MaximumPacketSize = e.maxPacket;
      info[i].EndpointAddress = e.address;
      info[i].Interval = e.interval;
      info[i].PipeType = pipe->type;
      info[i].PipeHandle = pipe->handle;
      device.pipes.push_back(std::move(pipe));
    }
  }
}

void HostController::ClosePipesLocked(Device& device) {
  for (auto& pipe : device.pipes) {
    FailPipeLocked(*pipe, USBD_STATUS_CANCELED);
    // Left: transfers whose cancel routine is on its way; it finds them among the orphans.
    for (auto& t : pipe->queue) {
      t->queue = &device.orphans;
      device.orphans.push_back(std::move(t));
    }
  }
  device.pipes.clear();
}

void HostController::FlushDeviceLocked(Device& device, USBD_STATUS status) {
  FailQueueLocked(device.control, status);
  for (auto& pipe : device.pipes) FailPipeLocked(*pipe, status);
}

void HostController::CancelTransfer(Device* device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  std::unique_ptr<Transfer> owned;
  KIRQL oldIrql;
  KeAcquireSpinLock(lock_.get(), &oldIrql);
  auto* t = static_cast<Transfer*>(irp->Tail.Overlay.DriverContext[0]);
  auto& queue = *t->queue;
  const auto it =
      std::find_if(queue.begin(), queue.end(), [t](const auto& entry) { return entry.get() == t; });
  if (it == queue.end()) {
    KeReleaseSpinLock(lock_.get(), oldIrql);
    kernel::VerifierStop("USB_CANCEL_UNKNOWN_TRANSFER",
                         "bus cancel routine: IRP %p is not queued on device %p", irp,
                         static_cast<void*>(device->pdo));
  }
  owned = std::move(*it);
  queue.erase(it);
  // A transfer that finished while the cancel was on its way keeps its outcome (its bytes
  // were taken from the device).
  if (!owned->finished) owned->Finish(USBD_STATUS_CANCELED);
  if (cancelCompletion.load(std::memory_order_relaxed) == CancelCompletion::Thread) {
    done_.push_back(std::move(owned));
    KeReleaseSpinLock(lock_.get(), oldIrql);
    Kick();
    return;
  }
  KeReleaseSpinLock(lock_.get(), oldIrql);
  Complete(std::move(owned));
}

void HostController::Complete(std::unique_ptr<Transfer> t) {
  PIRP irp = t->irp;
  PURB urb = t->urb;
  urb->UrbHeader.Status = t->usbd;
  switch (t->kind) {
    case Transfer::Kind::Bulk:
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength = t->done;
      break;
    case Transfer::Kind::Descriptor:
      urb->UrbControlDescriptorRequest.TransferBufferLength = t->done;
      break;
    case Transfer::Kind::Class:
      urb->UrbControlVendorClassRequest.TransferBufferLength = t->done;
      break;
    case Transfer::Kind::Select:
    case Transfer::Kind::Reset:
    case Transfer::Kind::Abort:
      break;
  }
  if (capture_ != nullptr) capture_->Completed(*t);
  irp->IoStatus.Status = t->nt;
  irp->IoStatus.Information = 0;
  irp->Tail.Overlay.DriverContext[0] = nullptr;
  {
    SpinLockGuard guard(lock_);
    RecordLocked(*t->device, RecordOf(*t));
  }
  completed.fetch_add(1, std::memory_order_relaxed);
  if (t->nt == STATUS_CANCELLED) cancelled.fetch_add(1, std::memory_order_relaxed);
  t.reset();
  IofCompleteRequest(irp, IO_NO_INCREMENT);
}

TransferRecord HostController::RecordOf(const Transfer& t) const {
  TransferRecord r;
  switch (t.kind) {
    case Transfer::Kind::Bulk:
      r.kind = t.interrupt ? TransferRecord::Kind::Interrupt : TransferRecord::Kind::Bulk;
      break;
    case Transfer::Kind::Descriptor:
      r.kind = TransferRecord::Kind::Descriptor;
      break;
    case Transfer::Kind::Class:
      r.kind = TransferRecord::Kind::Class;
      break;
    case Transfer::Kind::Select:
      r.kind = TransferRecord::Kind::SelectConfiguration;
      break;
    case Transfer::Kind::Reset:
      r.kind = TransferRecord::Kind::ResetPipe;
      r.setup = {kRecipientEndpoint, kRequestClearFeature, kFeatureEndpointHalt, t.endpoint, 0};
      break;
    case Transfer::Kind::Abort:
      r.kind = TransferRecord::Kind::AbortPipe;
      break;
  }
  if (t.kind == Transfer::Kind::Descriptor || t.kind == Transfer::Kind::Class ||
      t.kind == Transfer::Kind::Select) {
    r.setup = t.setup;
  }
  r.endpoint = t.endpoint;
  r.in = t.in;
  r.requested = t.length;
  r.moved = t.done;
  r.usbd = t.usbd;
  r.nt = t.nt;
  r.frame = t.frame != UINT64_MAX ? t.frame : FrameAt(KeQueryInterruptTime());
  return r;
}

void HostController::RecordLocked(Device& device, TransferRecord record) {
  if (historyLimit_ == 0) return;
  if (device.history.size() >= historyLimit_) device.history.pop_front();
  device.history.push_back(record);
}

NTSTATUS HostController::CompleteInline(std::unique_ptr<Transfer> t) {
  const NTSTATUS status = t->nt;
  Complete(std::move(t));
  return status;
}

}  // namespace korva::usb
