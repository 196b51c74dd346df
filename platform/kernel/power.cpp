// The power manager: PoRequestPowerIrp's device requests and the tests' system and device
// requests, sent one at a time from the power manager's thread; PoSetPowerState recorded per
// device object; set-power and query-power requests serialised per device object and type
// until PoStartNextPowerIrp, as XP's PoCallDriver does.
#include "kernel/power.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kernel/dispatcher.h"
#include "kernel/iocore.h"
#include "kernel/verifier.h"

namespace korva::kernel {
namespace {

// A device request a driver asked for: its completion function runs when the IRP completes,
// then the IRP goes. It keeps itself alive while the IRP is in the drivers.
class RequestedPower final : public IrpOwner {
 public:
  RequestedPower(Kernel& kernel, PDEVICE_OBJECT device, PDEVICE_OBJECT top, UCHAR minor,
                 POWER_STATE state, PREQUEST_POWER_COMPLETE completion, PVOID context)
      : device_(device),
        top_(top),
        minor_(minor),
        state_(state),
        completion_(completion),
        context_(context),
        done_(kernel.dispatcher(), NotificationEvent) {}

  void Hold(std::shared_ptr<RequestedPower> self) { self_ = std::move(self); }

  void IrpCompleted(PIRP irp) override {
    if (completion_ != nullptr) completion_(device_, minor_, state_, context_, &irp->IoStatus);
    IoFreeIrp(irp);
    ObDereferenceObject(top_);
    std::shared_ptr<RequestedPower> self = std::move(self_);
    done_.Set();
  }
  void Wait() { done_.Wait(); }

 private:
  const PDEVICE_OBJECT device_;
  const PDEVICE_OBJECT top_;  // referenced until the IRP completes
  const UCHAR minor_;
  const POWER_STATE state_;
  const PREQUEST_POWER_COMPLETE completion_;
  const PVOID context_;
  Event done_;
  std::shared_ptr<RequestedPower> self_;
};

class PowerManagerImpl final : public PowerManager {
 public:
  explicit PowerManagerImpl(Kernel& kernel)
      : kernel_(kernel),
        watch_(kernel, "power gate watch"),
        delivery_(kernel, "power delivery"),
        thread_(kernel, "power manager") {}

  ~PowerManagerImpl() override {
    // The watches end with the manager; a request still held now is the removal's to report.
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (auto& [irp, released] : watched_) released->Set();
  }

  NTSTATUS SetSystemPower(PDEVICE_OBJECT physicalDevice, SYSTEM_POWER_STATE state) override {
    POWER_STATE power;
    power.SystemState = state;
    POWER_ACTION action = PowerActionSleep;
    if (state == PowerSystemWorking) action = PowerActionNone;
    if (state == PowerSystemHibernate) action = PowerActionHibernate;
    if (state == PowerSystemShutdown) action = PowerActionShutdown;
    return SendAndWait(physicalDevice, IRP_MN_SET_POWER, SystemPowerState, power, action);
  }

  NTSTATUS SetDevicePower(PDEVICE_OBJECT physicalDevice, DEVICE_POWER_STATE state) override {
    POWER_STATE power;
    power.DeviceState = state;
    return SendAndWait(physicalDevice, IRP_MN_SET_POWER, DevicePowerState, power, PowerActionNone);
  }

  NTSTATUS QueryPower(PDEVICE_OBJECT physicalDevice, POWER_STATE_TYPE type,
                      POWER_STATE state) override {
    return SendAndWait(physicalDevice, IRP_MN_QUERY_POWER, type, state, PowerActionNone);
  }

  std::optional<DEVICE_POWER_STATE> ReportedDeviceState(PDEVICE_OBJECT device) const override {
    std::lock_guard lock(mutex_);
    auto it = reports_.find(device);
    if (it == reports_.end()) return std::nullopt;
    return it->second.state;
  }

  size_t PowerStateReports(PDEVICE_OBJECT device) const override {
    std::lock_guard lock(mutex_);
    auto it = reports_.find(device);
    return it == reports_.end() ? 0 : it->second.count;
  }

  size_t StartNextPowerIrpCalls() const override { return startNext_.load(); }

  bool WaitIdle(std::chrono::nanoseconds bound) override { return thread_.WaitIdle(bound); }

  NTSTATUS Request(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state,
                   PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* irpOut) {
    if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER && minor != IRP_MN_WAIT_WAKE) {
      return STATUS_INVALID_PARAMETER_2;  // the second argument, as the routine reports it
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    auto owner =
        std::make_shared<RequestedPower>(kernel_, device, top, minor, state, completion, context);
    owner->Hold(owner);
    PIRP irp = AllocateOwnedIrp(top->StackSize, owner.get());
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = minor;
    if (minor == IRP_MN_WAIT_WAKE) {
      stack->Parameters.WaitWake.PowerState = state.SystemState;
    } else {
      stack->Parameters.Power.Type = DevicePowerState;
      stack->Parameters.Power.State = state;
    }
    if (irpOut != nullptr) *irpOut = irp;
    // A wait-wake request stays in the drivers until the device wakes: nothing waits for it.
    thread_.Post([top, irp, owner, minor] {
      CheckPowerPagable(top);
      PoCallDriver(top, irp);
      if (minor != IRP_MN_WAIT_WAKE) owner->Wait();
    });
    return STATUS_PENDING;
  }

  POWER_STATE SetState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state) {
    if (type != DevicePowerState) return state;
    std::lock_guard lock(mutex_);
    Report& report = reports_[device];
    POWER_STATE previous;
    previous.DeviceState = report.count != 0 ? report.state : PowerDeviceD0;
    report.state = state.DeviceState;
    ++report.count;
    return previous;
  }

  // PoCallDriver's check (iocore.h). Wait-wake and power-sequence requests are not serialised.
  bool MayEnter(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (next->MajorFunction != IRP_MJ_POWER ||
        (next->MinorFunction != IRP_MN_SET_POWER && next->MinorFunction != IRP_MN_QUERY_POWER)) {
      return true;
    }
    std::lock_guard lock(mutex_);
    Gate& gate = gates_[{device, next->Parameters.Power.Type}];
    if (gate.active == nullptr) {
      gate.active = irp;
      gate.activeText = Describe(irp);
      return true;
    }
    next->Control |= SL_PENDING_RETURNED;
    gate.held.push_back(irp);
    Watch(device, irp, gate.activeText);
    return false;
  }

  // PoStartNextPowerIrp: releases the request active at the device object of the caller's
  // stack location and sends the next one held there. Only the active request's own call
  // releases: a call after IoSkipCurrentIrpStackLocation names the device above, a second call
  // finds nothing, and neither lets a held request in (the stricter reading; a driver that calls
  // it once, before passing the request on or completing it, never notices).
  void StartNext(PIRP irp) {
    startNext_.fetch_add(1);
    if (irp->CurrentLocation > irp->StackCount) return;  // no stack location of a driver
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_POWER ||
        (stack->MinorFunction != IRP_MN_SET_POWER && stack->MinorFunction != IRP_MN_QUERY_POWER)) {
      return;
    }
    PDEVICE_OBJECT device = stack->DeviceObject;
    PIRP next = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto it = gates_.find({device, stack->Parameters.Power.Type});
      if (it == gates_.end() || it->second.active != irp) return;
      Gate& gate = it->second;
      if (gate.held.empty()) {
        gates_.erase(it);
        return;
      }
      next = gate.held.front();
      gate.held.pop_front();
      gate.active = next;
      gate.activeText = Describe(next);
      auto watched = watched_.find(next);
      if (watched != watched_.end()) {
        watched->second->Set();
        watched_.erase(watched);
      }
    }
    // Sent from a thread of its own at PASSIVE_LEVEL, as XP's worker sends it: the caller may
    // be a completion routine at DISPATCH_LEVEL, or the power thread waiting for a request.
    delivery_.Post([device, next] { CallPowerDriver(device, next); });
  }

  // IoDeleteDevice: the device object's gates go with it. Requests still held there are the
  // driver's fault (they can never be sent) and stay, so that nothing frees them under it.
  void Forget(PDEVICE_OBJECT device) {
    std::lock_guard lock(mutex_);
    for (auto it = gates_.begin(); it != gates_.end();) {
      it = it->first.first == device && it->second.held.empty() ? gates_.erase(it) : std::next(it);
    }
  }

  size_t HeldAt(PDEVICE_OBJECT device) const override {
    std::lock_guard lock(mutex_);
    size_t held = 0;
    for (const auto& [key, gate] : gates_) {
      if (key.first == device) held += gate.held.size();
    }
    return held;
  }

 private:
  struct Report {
    DEVICE_POWER_STATE state = PowerDeviceUnspecified;
    size_t count = 0;
  };

  // A request held behind the active one is let in by the active one's PoStartNextPowerIrp;
  // a handler that forgets it holds every later request of the device and type for ever, and
  // whoever waits for them hangs. The watch stops the run once the bound has passed, naming
  // both. Called with mutex_ held.
  void Watch(PDEVICE_OBJECT device, PIRP held, const std::string& activeText) {
    auto released = std::make_shared<Event>(kernel_.dispatcher(), NotificationEvent);
    watched_[held] = released;
    const std::string heldText = Describe(held);
    const std::u16string driver =
        device->DriverObject != nullptr ? TextOf(&device->DriverObject->DriverName) : u"";
    const std::chrono::nanoseconds bound = kernel_.options().powerGateBound;
    watch_.Post([this, device, released, heldText, activeText, driver, bound] {
      if (released->Wait(bound)) return;
      {
        std::lock_guard lock(mutex_);
        if (closing_ || released->IsSet()) return;
      }
      VerifierStop(rule::kPowerIrpHeldAtGate,
                   "%s held at device %p (%s) for %lld ms behind %s, which is still active "
                   "there: its handler never called PoStartNextPowerIrp",
                   heldText.c_str(), static_cast<void*>(device), ToUtf8(driver).c_str(),
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()),
                   activeText.c_str());
    });
  }

  // "IRP 0x... (IRP_MN_SET_POWER, DevicePowerState 4)" from the request's next stack location
  // as PoCallDriver sees it.
  static std::string Describe(PIRP irp) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    char text[128];
    snprintf(
        text, sizeof text, "IRP %p (%s, %s %d)", static_cast<void*>(irp),
        next->MinorFunction == IRP_MN_SET_POWER ? "IRP_MN_SET_POWER" : "IRP_MN_QUERY_POWER",
        next->Parameters.Power.Type == SystemPowerState ? "SystemPowerState" : "DevicePowerState",
        next->Parameters.Power.Type == SystemPowerState
            ? static_cast<int>(next->Parameters.Power.State.SystemState)
            : static_cast<int>(next->Parameters.Power.State.DeviceState));
    return text;
  }

  // Sent from the power thread, waited for here: a power policy owner may hold a system request
  // until the device request it asks for with PoRequestPowerIrp has completed, and that device
  // request is sent from the power thread after this one.
  NTSTATUS SendAndWait(PDEVICE_OBJECT physicalDevice, UCHAR minor, POWER_STATE_TYPE type,
                       POWER_STATE state, POWER_ACTION action) {
    return SendKernelRequest(
               physicalDevice, IRP_MJ_POWER,
               [&](PIRP, PIO_STACK_LOCATION stack) {
                 stack->MinorFunction = minor;
                 stack->Parameters.Power.Type = type;
                 stack->Parameters.Power.State = state;
                 stack->Parameters.Power.ShutdownType = action;
               },
               &thread_)
        .status;
  }

  Kernel& kernel_;
  // Per device object and power type: the set-power or query-power request in the drivers
  // since PoCallDriver let it in, and those held behind it, in order.
  struct Gate {
    PIRP active = nullptr;
    // The active request as it entered: it may be completed and freed while it still holds
    // the gate.
    std::string activeText;
    std::deque<PIRP> held;
  };

  // Guards reports_, gates_, watched_ and closing_; never held across a call out.
  mutable std::mutex mutex_;
  std::map<PDEVICE_OBJECT, Report> reports_;
  std::map<std::pair<PDEVICE_OBJECT, POWER_STATE_TYPE>, Gate> gates_;
  // The held requests under watch, each with the event its release sets.
  std::map<PIRP, std::shared_ptr<Event>> watched_;
  bool closing_ = false;
  std::atomic<size_t> startNext_{0};
  JobThread watch_;     // waits out each held request's bound
  JobThread delivery_;  // sends the held requests that PoStartNextPowerIrp releases
  JobThread thread_;    // last: its thread goes before the tables it uses
};

PowerManagerImpl& Power() {
  return static_cast<PowerManagerImpl&>(Kernel::Current().power());
}

}  // namespace

bool PowerRequestMayEnter(PDEVICE_OBJECT device, PIRP irp) {
  return Power().MayEnter(device, irp);
}

void PowerDeviceDeleted(PDEVICE_OBJECT device) {
  Power().Forget(device);
}

std::unique_ptr<PowerManager> MakePowerManager(Kernel& kernel) {
  return std::make_unique<PowerManagerImpl>(kernel);
}

}  // namespace korva::kernel

using namespace korva::kernel;

NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                 POWER_STATE PowerState, PREQUEST_POWER_COMPLETE CompletionFunction,
                                 PVOID Context, PIRP* Irp) {
  return Power().Request(DeviceObject, MinorFunction, PowerState, CompletionFunction, Context, Irp);
}

POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                  POWER_STATE State) {
  // Only the report of D0 may come from a completion routine at DISPATCH_LEVEL; the others are
  // made from the dispatch routine of a pageable stack.
  if (CurrentIrql() > APC_LEVEL &&
      !(Type == DevicePowerState && State.DeviceState == PowerDeviceD0) &&
      Kernel::Current().verifier().enabled()) {
    VerifierStop(rule::kPowerStateAtRaisedIrql,
                 "PoSetPowerState: device %p reports state %d (type %d) at IRQL %d; only D0 may be "
                 "reported above APC_LEVEL",
                 static_cast<void*>(DeviceObject), static_cast<int>(State.DeviceState),
                 static_cast<int>(Type), CurrentIrql());
  }
  return Power().SetState(DeviceObject, Type, State);
}

VOID NTAPI PoStartNextPowerIrp(PIRP Irp) {
  Power().StartNext(Irp);
}
