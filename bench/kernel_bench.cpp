// What the kernel model's primitives cost, since every figure measured through the model
// carries them: an uncontended spin lock, setting an event nobody waits on, a pool block, an IRP,
// and one request sent to a device that completes it at once. Each benchmark runs in a fresh
// kernel with the verifier on, as the tests do. Run: build/bench/korva_bench
#include <benchmark/benchmark.h>

#include <utility>

#include "kernel/kernel.h"
#include "kernel/pnp.h"

namespace {

using korva::kernel::Kernel;
using korva::kernel::KernelOptions;

KernelOptions Quiet() {
  KernelOptions options;
  options.debugToStderr = false;
  return options;
}

void SpinLockUncontended(benchmark::State& state) {
  Kernel kernel{Quiet()};
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  for (auto _ : state) {
    KIRQL old = KfAcquireSpinLock(&lock);
    KfReleaseSpinLock(&lock, old);
  }
}
BENCHMARK(SpinLockUncontended);

void EventSetNoWaiter(benchmark::State& state) {
  Kernel kernel{Quiet()};
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  for (auto _ : state) {
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    KeClearEvent(&event);
  }
}
BENCHMARK(EventSetNoWaiter);

void PoolBlock(benchmark::State& state) {
  Kernel kernel{Quiet()};
  const auto size = static_cast<SIZE_T>(state.range(0));
  for (auto _ : state) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, size, 0x68636E42);  // "Bnch"
    // Passed as a value the barrier only reads: gcc miscompiles its read-write form ("+m,r")
    // for a local pointer under AddressSanitizer, and the free then gets another address.
    benchmark::DoNotOptimize(std::as_const(block));
    ExFreePoolWithTag(block, 0);
  }
}
BENCHMARK(PoolBlock)->Arg(64)->Arg(4096);

void IrpAllocateFree(benchmark::State& state) {
  Kernel kernel{Quiet()};
  for (auto _ : state) {
    PIRP irp = IoAllocateIrp(2, FALSE);
    benchmark::DoNotOptimize(std::as_const(irp));  // read only, as for PoolBlock
    IoFreeIrp(irp);
  }
}
BENCHMARK(IrpAllocateFree);

NTSTATUS NTAPI CompleteAtOnce(PDEVICE_OBJECT, PIRP Irp) {
  Irp->IoStatus.Status = STATUS_SUCCESS;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI KeepIrp(PDEVICE_OBJECT, PIRP, PVOID) {
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NTAPI BenchDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = CompleteAtOnce;
  return STATUS_SUCCESS;
}

// One reused IRP sent down and completed synchronously, the completion routine taking it back:
// the shape of every USB transfer the driver makes, without the bus.
void IrpRoundTrip(benchmark::State& state) {
  Kernel kernel{Quiet()};
  PDRIVER_OBJECT driver = kernel.pnp().LoadPlatformDriver(u"KorvaBench", BenchDriverEntry);
  PDEVICE_OBJECT device = nullptr;
  IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(device->StackSize + 1), FALSE);
  for (auto _ : state) {
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, KeepIrp, nullptr, TRUE, TRUE, TRUE);
    benchmark::DoNotOptimize(IofCallDriver(device, irp));
  }
  IoFreeIrp(irp);
  IoDeleteDevice(device);
  kernel.pnp().UnloadDriver(driver);
}
BENCHMARK(IrpRoundTrip);

}  // namespace

BENCHMARK_MAIN();
