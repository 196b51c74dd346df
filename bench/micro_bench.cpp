// Micro figures of the driver's own routines on the data path: the byte ring a transfer passes
// through (64 bytes in, read out in 64- or 4096-byte pieces, wrapping), and the decode of one
// SERIAL_STATE notification. Registered with Google Benchmark in korva_bench.
#include <benchmark/benchmark.h>

#include <cstring>
#include <utility>

#include "frame/port.h"
#include "kernel/kernel.h"
#include "kernel/pnp.h"
#include "serial/serial.h"

namespace {

using korva::kernel::Kernel;
using korva::kernel::KernelOptions;

KernelOptions QuietKernel() {
  KernelOptions options;
  options.debugToStderr = false;
  return options;
}

// One 64-byte transfer into the receive ring and `range(0)` bytes read out once that many are
// held: the ring's share of every received transfer.
void RingTransfer(benchmark::State& state) {
  static UCHAR storage[RX_RING_SIZE];
  UCHAR in[64];
  UCHAR out[4096];
  std::memset(in, 0x5A, sizeof(in));
  const ULONG readSize = static_cast<ULONG>(state.range(0));
  ULONG producer = 0;
  ULONG consumer = 0;
  for (auto _ : state) {
    Ring_Write(&producer, storage, in, sizeof(in), RX_RING_SIZE);
    ULONG held = Ring_Count(producer, consumer, RX_RING_SIZE);
    if (held >= readSize) {
      Ring_Read(&consumer, out, storage, readSize, RX_RING_SIZE);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64);
}
BENCHMARK(RingTransfer)->Arg(64)->Arg(4096);

// The baseline of RingTransfer/64: the two plain 64-byte copies any ring costs at least.
void TwoCopies64(benchmark::State& state) {
  static UCHAR storage[RX_RING_SIZE];
  UCHAR in[64];
  UCHAR out[64];
  std::memset(in, 0x5A, sizeof(in));
  ULONG index = 0;
  for (auto _ : state) {
    std::memcpy(storage + index, in, sizeof(in));
    std::memcpy(out, storage + index, sizeof(out));
    index = (index + 64) % RX_RING_SIZE;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64);
}
BENCHMARK(TwoCopies64);

void RingCount(benchmark::State& state) {
  ULONG producer = 17;
  ULONG consumer = 9000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::as_const(producer));  // read only: see kernel_bench.cpp
    benchmark::DoNotOptimize(Ring_Count(producer, consumer, RX_RING_SIZE));
  }
}
BENCHMARK(RingCount);

NTSTATUS NTAPI NoDispatch(PDRIVER_OBJECT, PUNICODE_STRING) {
  return STATUS_SUCCESS;
}

// One SERIAL_STATE notification decoded into the modem status and event history, with PortLock
// held as the notification pump holds it; the carrier toggles on each record.
void NotificationDecode(benchmark::State& state) {
  Kernel kernel{QuietKernel()};
  PDRIVER_OBJECT driver = kernel.pnp().LoadPlatformDriver(u"KorvaDecodeBench", NoDispatch);
  PDEVICE_OBJECT device = nullptr;
  IoCreateDevice(driver, sizeof(PORT_EXTENSION), nullptr, FILE_DEVICE_SERIAL_PORT, 0, FALSE,
                 &device);
  PPORT_EXTENSION port = static_cast<PPORT_EXTENSION>(device->DeviceExtension);
  KeInitializeSpinLock(&port->PortLock);
  port->OpenCount = 1;
  UCHAR records[2][10] = {{0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x03, 0},
                          {0xA1, 0x20, 0, 0, 0, 0, 2, 0, 0x02, 0}};
  size_t n = 0;
  KIRQL irql = KfAcquireSpinLock(&port->PortLock);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Notify_DecodeSerialState(device, records[n++ & 1], 10));
  }
  KfReleaseSpinLock(&port->PortLock, irql);
  IoDeleteDevice(device);
  kernel.pnp().UnloadDriver(driver);
}
BENCHMARK(NotificationDecode);

}  // namespace
