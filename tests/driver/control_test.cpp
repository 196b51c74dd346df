// Serial control requests: the whole request table (codes, buffer lengths, statuses and
// Information), then the behaviours behind it: settings stored and returned, the read
// time-out rule, the handshake checks, DTR and RTS, purge, status and statistics.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/faults.h"
#include "port_requests.h"

namespace korva::test {
namespace {

// ---- The table ----------------------------------------------------------------------------

struct TableRow {
  // Used as the generated test's name suffix, so it must be unique within the table and made of
  // letters, digits and underscores.
  const char* name;
  ULONG code;
  // Length of the zero-filled input buffer. Rows one byte under a structure's size probe the exact
  // lower bound of the length check.
  ULONG inputLength;
  ULONG outputLength;
  NTSTATUS status;
  // Expected IoStatus.Information: the number of bytes handed back, 0 for refused requests and for
  // settings that return nothing.
  ULONG_PTR information;
};

// Taken from sizeof so that the rows can write kWord - 1 for a buffer one byte too short; the test
// below pins the numbers these expand to.
constexpr ULONG kTimeouts = sizeof(SERIAL_TIMEOUTS), kChars = sizeof(SERIAL_CHARS),
                kHandFlow = sizeof(SERIAL_HANDFLOW), kStatus = sizeof(SERIAL_STATUS),
                kStats = sizeof(SERIALPERF_STATS), kWord = sizeof(ULONG),
                kLine = sizeof(SERIAL_LINE_CONTROL), kProperties = sizeof(SERIAL_COMMPROP);

// The published numbers, checked here once so that the table below can use the names.
TEST(ControlCodes, AreThePublishedOnes) {
  // CTL_CODE packs device type << 16, access << 14, function << 2 and transfer method. 0x001B0004
  // is therefore type 0x1B, any access, function 1, METHOD_BUFFERED, and 0x001B009C is function
  // 0x9C >> 2 = 39.
  EXPECT_EQ(IOCTL_SERIAL_SET_BAUD_RATE, 0x001B0004u);
  EXPECT_EQ(IOCTL_SERIAL_SET_TIMEOUTS, 0x001B001Cu);
  EXPECT_EQ(IOCTL_SERIAL_WAIT_ON_MASK, 0x001B0048u);
  EXPECT_EQ(IOCTL_SERIAL_GET_BAUD_RATE, 0x001B0050u);
  EXPECT_EQ(IOCTL_SERIAL_GET_COMMSTATUS, 0x001B006Cu);
  EXPECT_EQ(IOCTL_SERIAL_SET_FIFO_CONTROL, 0x001B009Cu);
  // These sizes are part of the interface with programs, so a changed packing or field type has to
  // show here. Five ULONGs make 20, six single bytes make 6, and the line control is 3 with no
  // padding.
  EXPECT_EQ(kTimeouts, 20u);
  EXPECT_EQ(kChars, 6u);
  EXPECT_EQ(kHandFlow, 16u);
  EXPECT_EQ(kStatus, 20u);
  EXPECT_EQ(kStats, 24u);
  EXPECT_EQ(kLine, 3u);
  EXPECT_EQ(kProperties, 64u);
}

// WithParamInterface adds the parameter without a second testing::Test base, since PortTest
// already brings the fixture with its port and the Control helper.
class Table : public PortTest, public testing::WithParamInterface<TableRow> {};

// Every row on a fresh port: zeroed input is valid for every setting but the line control (no
// framing has 0 data bits), and the wait mask is 0.
TEST_P(Table, AnswersWithStatusAndInformation) {
  // Control hands back a reference to a request the fixture holds, so its results can still be
  // read after Call returns.
  const TableRow& row = GetParam();
  // The input is all zeros, so a row can expect success only where zero is an acceptable value. A
  // zero purge mask, for instance, is accepted and does nothing.
  ControlRequest& request =
      Control(row.code, std::vector<uint8_t>(row.inputLength, 0), row.outputLength);
  EXPECT_EQ(request.Call(), row.status);
  EXPECT_EQ(request.Information(), row.information);
  // Completing a request can run the issuer's code at once, and that code may come back into the
  // driver. A spin lock still held at that moment could deadlock.
  EXPECT_EQ(request.SpinLocksHeldAtCompletion(), 0u);
  // Requests that do not pend hold no reference once completed (the second is the
  // dispatch routine's own, dropped as it returns).
  EXPECT_EQ(request.OutstandingAtCompletion(), 2);
  // The count was 2 inside the completion and falls to 1, the port's own base reference, once
  // dispatch has returned. A higher value here means a path that leaks its reference.
  EXPECT_EQ(bed.Outstanding(), 1);
}

constexpr NTSTATUS kOk = STATUS_SUCCESS, kSmall = STATUS_BUFFER_TOO_SMALL,
                   kInvalid = STATUS_INVALID_PARAMETER;

// Codes whose function number, device type, transfer type or access differ from the table.
constexpr ULONG Code(ULONG type, ULONG function, ULONG method, ULONG access) {
  // Builds near misses of real codes. Function 1 with METHOD_NEITHER gives 0x001B0007 and with
  // FILE_READ_ACCESS 0x001B4004, both close to SET_BAUD_RATE's 0x001B0004, so a driver that
  // compared the function number alone would wrongly take them.
  return CTL_CODE(type, function, method, access);
}

// Most requests come as a pair: the smallest accepted buffer, then one byte less, which must give
// STATUS_BUFFER_TOO_SMALL and Information 0. The rows outside the table keep buffers long enough
// for a word or for the statistics, so their refusal comes from the code and not from a length.
// Both COMMCONFIG requests are refused as invalid even with 64-byte buffers.
INSTANTIATE_TEST_SUITE_P(
    Requests, Table,
    testing::Values(
        TableRow{"SetBaudRate", IOCTL_SERIAL_SET_BAUD_RATE, kWord, 0, kOk, 0},
        TableRow{"SetBaudRateShort", IOCTL_SERIAL_SET_BAUD_RATE, kWord - 1, 0, kSmall, 0},
        TableRow{"SetQueueSize", IOCTL_SERIAL_SET_QUEUE_SIZE, 0, 0, kOk, 0},
        TableRow{"SetLineControlShort", IOCTL_SERIAL_SET_LINE_CONTROL, kLine - 1, 0, kSmall, 0},
        TableRow{"SetLineControlNoDataBits", IOCTL_SERIAL_SET_LINE_CONTROL, kLine, 0, kInvalid, 0},
        TableRow{"SetBreakOn", IOCTL_SERIAL_SET_BREAK_ON, 0, 0, kOk, 0},
        TableRow{"SetBreakOff", IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, kOk, 0},
        TableRow{"ImmediateChar", IOCTL_SERIAL_IMMEDIATE_CHAR, 0, 0, kOk, 0},
        TableRow{"SetTimeouts", IOCTL_SERIAL_SET_TIMEOUTS, kTimeouts, kTimeouts, kOk, kTimeouts},
        // Information never reaches past the caller's output buffer.
        TableRow{"SetTimeoutsNoOutput", IOCTL_SERIAL_SET_TIMEOUTS, kTimeouts, 0, kOk, 0},
        TableRow{"SetTimeoutsShortOutput", IOCTL_SERIAL_SET_TIMEOUTS, kTimeouts, kTimeouts - 1, kOk,
                 0},
        TableRow{"SetTimeoutsShort", IOCTL_SERIAL_SET_TIMEOUTS, kTimeouts - 1, kTimeouts, kSmall,
                 0},
        TableRow{"GetTimeouts", IOCTL_SERIAL_GET_TIMEOUTS, 0, kTimeouts, kOk, kTimeouts},
        TableRow{"GetTimeoutsShort", IOCTL_SERIAL_GET_TIMEOUTS, 0, kTimeouts - 1, kSmall, 0},
        TableRow{"SetDtr", IOCTL_SERIAL_SET_DTR, 0, 0, kOk, 0},
        TableRow{"ResetDevice", IOCTL_SERIAL_RESET_DEVICE, 0, 0, kOk, 0},
        TableRow{"SetRts", IOCTL_SERIAL_SET_RTS, 0, 0, kOk, 0},
        TableRow{"ClrRts", IOCTL_SERIAL_CLR_RTS, 0, 0, kOk, 0},
        TableRow{"SetXoff", IOCTL_SERIAL_SET_XOFF, 0, 0, kOk, 0},
        TableRow{"SetXon", IOCTL_SERIAL_SET_XON, 0, 0, kOk, 0},
        TableRow{"GetWaitMask", IOCTL_SERIAL_GET_WAIT_MASK, 0, kWord, kOk, kWord},
        TableRow{"GetWaitMaskShort", IOCTL_SERIAL_GET_WAIT_MASK, 0, kWord - 1, kSmall, 0},
        TableRow{"SetWaitMask", IOCTL_SERIAL_SET_WAIT_MASK, kWord, kWord, kOk, kWord},
        TableRow{"SetWaitMaskNoOutput", IOCTL_SERIAL_SET_WAIT_MASK, kWord, 0, kOk, 0},
        TableRow{"SetWaitMaskShort", IOCTL_SERIAL_SET_WAIT_MASK, kWord - 1, 0, kSmall, 0},
        TableRow{"WaitOnMaskWithoutMask", IOCTL_SERIAL_WAIT_ON_MASK, 0, kWord, STATUS_UNSUCCESSFUL,
                 0},
        TableRow{"WaitOnMaskShort", IOCTL_SERIAL_WAIT_ON_MASK, 0, kWord - 1, kSmall, 0},
        TableRow{"Purge", IOCTL_SERIAL_PURGE, kWord, 0, kOk, 0},
        TableRow{"PurgeShort", IOCTL_SERIAL_PURGE, kWord - 1, 0, kSmall, 0},
        TableRow{"GetBaudRate", IOCTL_SERIAL_GET_BAUD_RATE, 0, kWord, kOk, kWord},
        TableRow{"GetBaudRateShort", IOCTL_SERIAL_GET_BAUD_RATE, 0, kWord - 1, kSmall, 0},
        TableRow{"GetLineControl", IOCTL_SERIAL_GET_LINE_CONTROL, 0, kLine, kOk, kLine},
        TableRow{"GetLineControlShort", IOCTL_SERIAL_GET_LINE_CONTROL, 0, kLine - 1, kSmall, 0},
        TableRow{"GetChars", IOCTL_SERIAL_GET_CHARS, 0, kChars, kOk, kChars},
        TableRow{"GetCharsShort", IOCTL_SERIAL_GET_CHARS, 0, kChars - 1, kSmall, 0},
        TableRow{"SetChars", IOCTL_SERIAL_SET_CHARS, kChars, 0, kOk, 0},
        TableRow{"SetCharsShort", IOCTL_SERIAL_SET_CHARS, kChars - 1, 0, kSmall, 0},
        TableRow{"GetHandFlow", IOCTL_SERIAL_GET_HANDFLOW, 0, kHandFlow, kOk, kHandFlow},
        TableRow{"GetHandFlowShort", IOCTL_SERIAL_GET_HANDFLOW, 0, kHandFlow - 1, kSmall, 0},
        TableRow{"SetHandFlow", IOCTL_SERIAL_SET_HANDFLOW, kHandFlow, 0, kOk, 0},
        TableRow{"SetHandFlowShort", IOCTL_SERIAL_SET_HANDFLOW, kHandFlow - 1, 0, kSmall, 0},
        TableRow{"GetModemStatus", IOCTL_SERIAL_GET_MODEMSTATUS, 0, kWord, kOk, kWord},
        TableRow{"GetModemStatusShort", IOCTL_SERIAL_GET_MODEMSTATUS, 0, kWord - 1, kSmall, 0},
        TableRow{"GetCommStatus", IOCTL_SERIAL_GET_COMMSTATUS, 0, kStatus, kOk, kStatus},
        TableRow{"GetCommStatusShort", IOCTL_SERIAL_GET_COMMSTATUS, 0, kStatus - 1, kSmall, 0},
        TableRow{"XoffCounter", IOCTL_SERIAL_XOFF_COUNTER, 0, 0, kOk, 0},
        TableRow{"GetProperties", IOCTL_SERIAL_GET_PROPERTIES, 0, kProperties, kOk, kProperties},
        TableRow{"GetPropertiesShort", IOCTL_SERIAL_GET_PROPERTIES, 0, kProperties - 1, kSmall, 0},
        TableRow{"GetDtrRts", IOCTL_SERIAL_GET_DTRRTS, 0, kWord, kOk, kWord},
        TableRow{"GetDtrRtsShort", IOCTL_SERIAL_GET_DTRRTS, 0, kWord - 1, kSmall, 0},
        TableRow{"LsrMstInsert", IOCTL_SERIAL_LSRMST_INSERT, 0, 0, kOk, 0},
        TableRow{"ConfigSize", IOCTL_SERIAL_CONFIG_SIZE, 0, kWord, kOk, kWord},
        TableRow{"ConfigSizeShort", IOCTL_SERIAL_CONFIG_SIZE, 0, kWord - 1, kSmall, 0},
        TableRow{"GetCommConfig", IOCTL_SERIAL_GET_COMMCONFIG, 0, 64, kInvalid, 0},
        TableRow{"SetCommConfig", IOCTL_SERIAL_SET_COMMCONFIG, 64, 0, kInvalid, 0},
        TableRow{"GetStats", IOCTL_SERIAL_GET_STATS, 0, kStats, kOk, kStats},
        TableRow{"GetStatsShort", IOCTL_SERIAL_GET_STATS, 0, kStats - 1, kSmall, 0},
        TableRow{"ClearStats", IOCTL_SERIAL_CLEAR_STATS, 0, 0, kOk, 0},
        TableRow{"GetModemControl", IOCTL_SERIAL_GET_MODEM_CONTROL, 0, kWord, kOk, kWord},
        TableRow{"GetModemControlShort", IOCTL_SERIAL_GET_MODEM_CONTROL, 0, kWord - 1, kSmall, 0},
        TableRow{"SetModemControl", IOCTL_SERIAL_SET_MODEM_CONTROL, kWord, 0, kOk, 0},
        TableRow{"SetFifoControl", IOCTL_SERIAL_SET_FIFO_CONTROL, kWord, 0, kOk, 0},
        // Outside the table.
        TableRow{"FunctionZero", Code(FILE_DEVICE_SERIAL_PORT, 0, METHOD_BUFFERED, FILE_ANY_ACCESS),
                 kWord, kWord, kInvalid, 0},
        TableRow{"Function40", Code(FILE_DEVICE_SERIAL_PORT, 40, METHOD_BUFFERED, FILE_ANY_ACCESS),
                 kWord, kWord, kInvalid, 0},
        TableRow{"SetBaudRateMethodNeither",
                 Code(FILE_DEVICE_SERIAL_PORT, 1, METHOD_NEITHER, FILE_ANY_ACCESS), kWord, 0,
                 kInvalid, 0},
        TableRow{"GetBaudRateMethodInDirect",
                 Code(FILE_DEVICE_SERIAL_PORT, 20, METHOD_IN_DIRECT, FILE_ANY_ACCESS), 0, kWord,
                 kInvalid, 0},
        TableRow{"SetBaudRateReadAccess",
                 Code(FILE_DEVICE_SERIAL_PORT, 1, METHOD_BUFFERED, FILE_READ_ACCESS), kWord, 0,
                 kInvalid, 0},
        TableRow{"SetBaudRateOtherDeviceType",
                 Code(FILE_DEVICE_MODEM, 1, METHOD_BUFFERED, FILE_ANY_ACCESS), kWord, 0, kInvalid,
                 0},
        TableRow{"GetStatsOtherDeviceType",
                 Code(FILE_DEVICE_UNKNOWN, 35, METHOD_BUFFERED, FILE_ANY_ACCESS), 0, kStats,
                 kInvalid, 0}),
    [](const testing::TestParamInfo<TableRow>& info) { return info.param.name; });

// Before the device is started the gate refuses every code alike.
TEST(ControlGate, RefusesBeforeStart) {
  BarePort port;
  // The bare port comes up with Started set, so the test clears the flag by hand to reach the
  // state before the start.
  WriteBooleanNoFence(&port.ext()->Started, FALSE);
  // On a started port the first code succeeds and the second gets STATUS_INVALID_PARAMETER, while
  // 0 is no serial code at all. One common answer for the three shows that the gate is checked
  // before the code is looked at. The casts give the braced list a single element type.
  for (ULONG code : {(ULONG)IOCTL_SERIAL_GET_BAUD_RATE, (ULONG)IOCTL_SERIAL_GET_COMMCONFIG, 0u}) {
    ControlRequest request(port.port(), code, {}, kWord);
    EXPECT_EQ(request.Call(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(request.Information(), 0u);
  }
  // A refused request must also give back whatever reference dispatch took, or the count would
  // stay above 1.
  EXPECT_EQ(port.Outstanding(), 1);
}

// ---- Behaviours on a bare started port ----------------------------------------------------

class Settings : public PortTest {
 protected:
  // Copies the object's raw bytes, padding included, so T has to be trivially copyable.
  template <class T>
  std::vector<uint8_t> Bytes(const T& value) {
    std::vector<uint8_t> bytes(sizeof(T));
    memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
  }
  // Sends a setting; returns the status.
  template <class T>
  NTSTATUS Set(ULONG code, const T& value, ULONG outputLength = 0) {
    // With the default output length of 0 no bytes can come back. Tests that also need Information
    // or the completion order call Control themselves.
    return Control(code, Bytes(value), outputLength).Call();
  }
  // Reads a setting back; expects success and sizeof(T) bytes.
  template <class T>
  T Get(ULONG code) {
    // The output buffer is exactly sizeof(T), the smallest length the driver accepts for the
    // structure.
    ControlRequest& request = Control(code, {}, sizeof(T));
    // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and cannot be
    // used in a function that returns T. After a failure the value read below means nothing.
    EXPECT_EQ(request.Call(), STATUS_SUCCESS);
    EXPECT_EQ(request.Information(), sizeof(T));
    T value;
    // These codes use METHOD_BUFFERED, so the driver leaves its answer in the system buffer, and
    // the result is read straight from there.
    memcpy(&value, request.irp()->AssociatedIrp.SystemBuffer, sizeof(T));
    return value;
  }
  SERIAL_STATUS CommStatus() { return Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS); }

  // Puts bytes in a ring as the producer would, under PortLock.
  void FillRx(ULONG count) {
    std::vector<UCHAR> bytes(count, 0x5A);
    KIRQL irql = KfAcquireSpinLock(&bed.ext()->PortLock);
    // Ring_Write is given the head but not the tail, so it cannot tell how much room is left. The
    // count must fit in the free space; otherwise the head would pass the tail and the ring would
    // appear to hold fewer bytes than were written.
    Ring_Write(&bed.ext()->RxHead, bed.ext()->RxBuffer, bytes.data(), count, RX_RING_SIZE);
    KfReleaseSpinLock(&bed.ext()->PortLock, irql);
  }
  void FillTx(ULONG count) {
    std::vector<UCHAR> bytes(count, 0xA5);
    KIRQL irql = KfAcquireSpinLock(&bed.ext()->PortLock);
    // The same rule holds for the transmit ring: at most TX_RING_SIZE - 1 bytes may be in it,
    // because equal indices mean empty.
    Ring_Write(&bed.ext()->TxHead, bed.ext()->TxBuffer, bytes.data(), count, TX_RING_SIZE);
    KfReleaseSpinLock(&bed.ext()->PortLock, irql);
  }
};

TEST_F(Settings, BaudRateRoundTrip) {
  EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_BAUD_RATE), 0u) << "nothing is set before the first SET";
  // 0 and 0xFFFFFFFF show that the rate is stored without a check, in line with the BAUD_USER
  // claim in the properties. The small rate at the end shows that a later value replaces the
  // largest one.
  for (ULONG rate : {115200u, 0u, 0xFFFFFFFFu, 300u}) {
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_BAUD_RATE, rate), STATUS_SUCCESS);
    EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_BAUD_RATE), rate);
  }
}

TEST_F(Settings, CharsRoundTripUnvalidated) {
  // The last two bytes, XonChar and XoffChar, are both 0x11. A driver that checked the characters
  // would have reason to refuse that pair, so success proves there is no validation.
  SERIAL_CHARS chars{0x1A, 0xFF, 0x00, '\r', 0x11, 0x11};
  EXPECT_EQ(Set(IOCTL_SERIAL_SET_CHARS, chars), STATUS_SUCCESS);
  SERIAL_CHARS back = Get<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS);
  EXPECT_EQ(memcmp(&back, &chars, sizeof(chars)), 0);
}

// ReadTotalTimeoutConstant 99999 is stored and wakes the read thread; 100000 is ignored with
// success, stores nothing and wakes nothing.
TEST_F(Settings, TimeoutsBelowTheLimitAreStoredAndTheLimitIsIgnored) {
  // The third field is ReadTotalTimeoutConstant, one below the limit. The five values all differ,
  // so two swapped fields would show up in the comparison.
  SERIAL_TIMEOUTS stored{1, 2, 99999, 4, 5};
  ControlRequest& set = Control(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(stored), kTimeouts);
  EXPECT_EQ(set.Call(), STATUS_SUCCESS);
  EXPECT_EQ(set.Information(), kTimeouts);
  EXPECT_EQ(KeReadStateEvent(&bed.ext()->ReadKick), 1) << "the read thread is woken";
  // KeReadStateEvent does not consume the signal. Without this reset the wake of the accepted
  // record would still be visible below and be taken for a wake by an ignored one.
  KeResetEvent(&bed.ext()->ReadKick);
  SERIAL_TIMEOUTS back = Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS);
  EXPECT_EQ(memcmp(&back, &stored, sizeof(back)), 0);

  // The limit itself, one above it, and the largest ULONG, which a signed comparison would read as
  // -1 and let through as below the limit.
  for (ULONG constant : {100000u, 100001u, 0xFFFFFFFFu}) {
    SERIAL_TIMEOUTS ignored{7, 7, constant, 7, 7};
    ControlRequest& again = Control(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(ignored), kTimeouts);
    EXPECT_EQ(again.Call(), STATUS_SUCCESS);
    // The status is success either way, so the zero Information is the one sign in the answer that
    // the record was ignored, although the output buffer had room for all 20 bytes.
    EXPECT_EQ(again.Information(), 0u);
    EXPECT_EQ(KeReadStateEvent(&bed.ext()->ReadKick), 0);
    back = Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS);
    EXPECT_EQ(memcmp(&back, &stored, sizeof(back)), 0) << constant;
  }

  // A short record changes nothing either.
  ControlRequest& shortSet = Control(IOCTL_SERIAL_SET_TIMEOUTS, std::vector<uint8_t>(19, 0), 0);
  // 19 bytes is one less than the 20 of SERIAL_TIMEOUTS. The record is refused before any field is
  // taken from it.
  EXPECT_EQ(shortSet.Call(), STATUS_BUFFER_TOO_SMALL);
  back = Get<SERIAL_TIMEOUTS>(IOCTL_SERIAL_GET_TIMEOUTS);
  EXPECT_EQ(memcmp(&back, &stored, sizeof(back)), 0);
}

// 8N1 until a program sets its framing; then exactly what it set, until a refused value,
// which changes nothing.
TEST_F(Settings, LineControlRoundTripWithinThePublishedRanges) {
  SERIAL_LINE_CONTROL line = Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
  EXPECT_EQ(line.WordLength, 8);
  EXPECT_EQ(line.Parity, NO_PARITY);
  EXPECT_EQ(line.StopBits, STOP_BIT_1);

  // The initializer order is StopBits, Parity, WordLength, so this is seven data bits, even parity
  // and two stop bits. It differs from the default in each field.
  const SERIAL_LINE_CONTROL seven{STOP_BITS_2, EVEN_PARITY, 7};
  ASSERT_EQ(Set(IOCTL_SERIAL_SET_LINE_CONTROL, seven), STATUS_SUCCESS);
  // Each entry breaks a single field, by one step past its range: word lengths 4 and 9 around the
  // accepted 5 to 8, the value after the last parity, and the value after the last stop-bit
  // setting.
  const SERIAL_LINE_CONTROL refused[] = {{STOP_BIT_1, NO_PARITY, 4},
                                         {STOP_BIT_1, NO_PARITY, 9},
                                         {STOP_BIT_1, SPACE_PARITY + 1, 8},
                                         {STOP_BITS_2 + 1, NO_PARITY, 8}};
  for (const SERIAL_LINE_CONTROL& bad : refused) {
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_LINE_CONTROL, bad), STATUS_INVALID_PARAMETER);
  }
  // One read after all four refusals is enough: no refused record has even parity, so any of them
  // stored whole would no longer compare equal to the setting made before.
  line = Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
  EXPECT_EQ(memcmp(&line, &seven, sizeof(line)), 0);

  // The shortest word length with the middle stop-bit setting. It also shows that earlier refusals
  // do not block a later valid value.
  const SERIAL_LINE_CONTROL five{STOP_BITS_1_5, MARK_PARITY, 5};
  ASSERT_EQ(Set(IOCTL_SERIAL_SET_LINE_CONTROL, five), STATUS_SUCCESS);
  line = Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL);
  EXPECT_EQ(memcmp(&line, &five, sizeof(line)), 0);
}

// The record of what the port is, field by field, against the published values, and
// consistent with what the port does: queue limits are what the rings take, and every
// setting it calls settable is one the SET requests accept.
TEST_F(Settings, PropertiesDescribeAModemPortTruthfully) {
  SERIAL_COMMPROP p = Get<SERIAL_COMMPROP>(IOCTL_SERIAL_GET_PROPERTIES);
  EXPECT_EQ(p.PacketLength, sizeof(SERIAL_COMMPROP));
  EXPECT_EQ(p.PacketVersion, 2);
  EXPECT_EQ(p.ServiceMask, 0x1u) << "SP_SERIALCOMM";
  EXPECT_EQ(p.Reserved1, 0u);
  // One slot of the ring stays unused, because equal head and tail indices mean empty. The receive
  // limit on the next line is one lower than this formula would give, so the two cannot share an
  // expression.
  EXPECT_EQ(p.MaxTxQueue, (ULONG)TX_RING_SIZE - 1) << "a write takes at most this much";
  EXPECT_EQ(p.MaxRxQueue, (ULONG)RX_RING_SIZE - 2);
  EXPECT_EQ(p.CurrentTxQueue, p.MaxTxQueue);
  EXPECT_EQ(p.CurrentRxQueue, p.MaxRxQueue);
  EXPECT_EQ(p.MaxBaud, 0x10000000u) << "BAUD_USER: any rate is taken";
  EXPECT_EQ(p.ProvSubType, 0x6u) << "PST_MODEM";
  EXPECT_EQ(p.ProvCapabilities, 0x1u | 0x2u | 0x4u) << "DTR/DSR, RTS/CTS, RLSD";
  EXPECT_EQ(p.SettableParams, 0x1Fu) << "parity, baud, data bits, stop bits, handshaking";
  // 0x1007FFFF is BAUD_USER, 0x10000000, together with the nineteen low bits for the listed rates.
  EXPECT_EQ(p.SettableBaud, 0x1007FFFFu) << "every listed rate and BAUD_USER";
  EXPECT_EQ(p.SettableData, 0x000F) << "5 to 8 data bits";
  // Low byte 0x07 holds the three stop-bit settings, 1 | 2 | 4. High byte 0x1F holds the five
  // parities, 0x0100 up to 0x1000.
  EXPECT_EQ(p.SettableStopParity, 0x1F07) << "1, 1.5, 2 stop bits; the five parities";
  EXPECT_EQ(p.ProvSpec1, 0u);
  EXPECT_EQ(p.ProvSpec2, 0u);

  // Checks the four SettableData bits against the real setter: if the accepted word lengths
  // change, the 0x000F above has to change with them.
  for (UCHAR bits = 5; bits <= 8; bits++) {
    EXPECT_EQ(Set(IOCTL_SERIAL_SET_LINE_CONTROL, SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, bits}),
              STATUS_SUCCESS)
        << (int)bits;
  }
}

// GET_MODEM_CONTROL reports the DTR and RTS the port reports, as the control register's bits;
// CONFIG_SIZE reports that there is no configuration to hand out.
TEST_F(Settings, ModemControlAndConfigSizeReturnTheirWords) {
  // DTR is bit 0x1 and RTS bit 0x2, so the word goes 0, 1, 3 and back to 1 as RTS is cleared.
  // CLR_DTR is exercised on the opened port further down, since it also sends requests to the
  // device.
  EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEM_CONTROL), 0u);
  EXPECT_EQ(Control(IOCTL_SERIAL_SET_DTR, {}, 0).Call(), STATUS_SUCCESS);
  EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEM_CONTROL), 0x1u);
  EXPECT_EQ(Control(IOCTL_SERIAL_SET_RTS, {}, 0).Call(), STATUS_SUCCESS);
  EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEM_CONTROL), 0x3u);
  EXPECT_EQ(Control(IOCTL_SERIAL_CLR_RTS, {}, 0).Call(), STATUS_SUCCESS);
  EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEM_CONTROL), 0x1u);

  ControlRequest& size = Control(IOCTL_SERIAL_CONFIG_SIZE, {}, kWord);
  // Fills the buffer with a non-zero pattern first. The expected answer is 0, and a buffer that
  // happened to be zero would hide a driver that reports success without writing the word.
  std::memset(size.irp()->AssociatedIrp.SystemBuffer, 0xCC, kWord);
  EXPECT_EQ(size.Call(), STATUS_SUCCESS);
  EXPECT_EQ(size.Word0(), 0u);
}

struct HandFlowCase {
  const char* name;
  // Field order is ControlHandShake, FlowReplace, XonLimit, XoffLimit.
  SERIAL_HANDFLOW value;
  // Also decides what must be read back afterwards: the new record on success, the earlier one
  // otherwise.
  NTSTATUS status;
};

class HandFlow : public Settings, public testing::WithParamInterface<HandFlowCase> {};

// An invalid record leaves the stored one as it was; a valid one replaces it whole.
TEST_P(HandFlow, IsCheckedBeforeItIsStored) {
  const HandFlowCase& c = GetParam();
  // A valid record whose limits, 11 and 22, appear in no case, so the comparison can tell an
  // untouched record from a partly or fully replaced one.
  SERIAL_HANDFLOW before{SERIAL_DTR_CONTROL, SERIAL_AUTO_TRANSMIT, 11, 22};
  ASSERT_EQ(Set(IOCTL_SERIAL_SET_HANDFLOW, before), STATUS_SUCCESS);
  EXPECT_EQ(Set(IOCTL_SERIAL_SET_HANDFLOW, c.value), c.status);
  SERIAL_HANDFLOW after = Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW);
  const SERIAL_HANDFLOW& expected = c.status == STATUS_SUCCESS ? c.value : before;
  EXPECT_EQ(memcmp(&after, &expected, sizeof(after)), 0);
}

// 0x03 joins DTR control and DTR handshake, each valid alone but refused together, which is why
// EveryValidBit leaves the handshake out. The reserved bits are tried at a low and a high position
// of both flag words. The last case shows that the limits are stored unchecked, even a negative
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandFlow,
    testing::Values(
        HandFlowCase{"DtrControlAndHandshake", {0x03, 0, 0, 0}, STATUS_INVALID_PARAMETER},
        HandFlowCase{"ControlReservedBit", {0x04, 0, 0, 0}, STATUS_INVALID_PARAMETER},
        HandFlowCase{"ControlHighReservedBit", {0x40000000, 0, 0, 0}, STATUS_INVALID_PARAMETER},
        HandFlowCase{"FlowReservedBit", {0, 0x20, 0, 0}, STATUS_INVALID_PARAMETER},
        HandFlowCase{"FlowHighReservedBit", {0, 0x100, 0, 0}, STATUS_INVALID_PARAMETER},
        HandFlowCase{"AbortCtsDtrControl",
                     {SERIAL_ERROR_ABORT | SERIAL_CTS_HANDSHAKE | SERIAL_DTR_CONTROL,
                      SERIAL_XOFF_CONTINUE | SERIAL_RTS_HANDSHAKE, 0, 0},
                     STATUS_SUCCESS},
        HandFlowCase{"DtrHandshakeAlone",
                     {SERIAL_DTR_HANDSHAKE | SERIAL_DSR_SENSITIVITY, 0, 0, 0},
                     STATUS_SUCCESS},
        HandFlowCase{"EveryValidBit",
                     {SERIAL_ERROR_ABORT | SERIAL_DSR_SENSITIVITY | SERIAL_OUT_HANDSHAKEMASK |
                          SERIAL_DTR_CONTROL,
                      SERIAL_XOFF_CONTINUE | SERIAL_TRANSMIT_TOGGLE | SERIAL_BREAK_CHAR |
                          SERIAL_NULL_STRIPPING | SERIAL_ERROR_CHAR | SERIAL_AUTO_RECEIVE |
                          SERIAL_AUTO_TRANSMIT,
                      0, 0},
                     STATUS_SUCCESS},
        HandFlowCase{"LimitsUnvalidated", {0, 0, 100000, -5}, STATUS_SUCCESS}),
    [](const testing::TestParamInfo<HandFlowCase>& info) { return info.param.name; });

// SET_DTR and SET_RTS change only the bits the two reports show; nothing reaches the device.
TEST_F(Settings, LineBitsAreReportedWhole) {
  // Puts the bare port in the state an open leaves, in which the report holds CTS, 0x10, and DSR,
  // 0x20, giving 0x30. DTR adds 0x1 and RTS 0x2, hence 0x31 and 0x33 below.
  bed.AsIfOpened();
  EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), 0x30u);
  EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), 0u);
  EXPECT_EQ(Control(IOCTL_SERIAL_SET_DTR, {}, 0).Call(), STATUS_SUCCESS);
  EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), 0x31u);
  EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), 0x1u);
  EXPECT_EQ(Control(IOCTL_SERIAL_SET_RTS, {}, 0).Call(), STATUS_SUCCESS);
  EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), 0x33u);
  EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), 0x3u);
  EXPECT_EQ(Control(IOCTL_SERIAL_CLR_RTS, {}, 0).Call(), STATUS_SUCCESS);
  EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), 0x1u);
  // The modem's lines, as the notification decode sets them, come back beside them.
  EXPECT_TRUE(bed.Notify(SerialState(0x0001 | 0x0002 | 0x0008)));
  // The notification's carrier bits 0x0001 and 0x0002 stand for DCD and DSR, and 0x0008 for ring.
  // With CTS still on this gives 0x80 | 0x40 | 0x20 | 0x10, plus 0x1 for the DTR that is still
  // set, so 0xF1; RTS was cleared above.
  EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_MODEMSTATUS), 0xF1u);
  EXPECT_EQ(Get<ULONG>(IOCTL_SERIAL_GET_DTRRTS), 0x1u);
}

TEST_F(Settings, CommStatusCountsBothRingsAndReportsNoErrors) {
  SERIAL_STATUS status = CommStatus();
  EXPECT_EQ(status.AmountInInQueue, 0u);
  EXPECT_EQ(status.AmountInOutQueue, 0u);
  // Around the end of the storage: the counts are what the ring holds, not index differences.
  bed.ext()->RxHead = bed.ext()->RxTail = RX_RING_SIZE - 10;
  // Equal indices are an empty ring at any position, so both can be moved close to the end before
  // the fill.
  bed.ext()->TxHead = bed.ext()->TxTail = TX_RING_SIZE - 3;
  // Ten bytes go to the end of the storage and 290 to its start, leaving the head at 290 and below
  // the tail. The count must then be 290 - (RX_RING_SIZE - 10) + RX_RING_SIZE = 300. The transmit
  // fill wraps in the same way after three bytes.
  FillRx(300);
  FillTx(5119);
  status = CommStatus();
  EXPECT_EQ(status.Errors, 0u);
  EXPECT_EQ(status.HoldReasons, 0u);
  EXPECT_EQ(status.AmountInInQueue, 300u);
  EXPECT_EQ(status.AmountInOutQueue, 5119u);
  EXPECT_FALSE(status.EofReceived);
  EXPECT_FALSE(status.WaitForImmediate);
}

TEST_F(Settings, StatsCountOnlyTheTransferredBytes) {
  SERIALPERF_STATS fresh = Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS);
  SERIALPERF_STATS zero{};
  EXPECT_EQ(memcmp(&fresh, &zero, sizeof(zero)), 0);

  KIRQL irql = KfAcquireSpinLock(&bed.ext()->PortLock);
  // No traffic runs on the bare port, so the counters are set directly, under the lock that guards
  // the port's shared state. Two different values show that the counts are not swapped in the
  // report.
  bed.ext()->PerfStats.ReceivedCount = 1234;
  bed.ext()->PerfStats.TransmittedCount = 56;
  KfReleaseSpinLock(&bed.ext()->PortLock, irql);
  SERIALPERF_STATS counted = Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS);
  EXPECT_EQ(counted.ReceivedCount, 1234u);
  EXPECT_EQ(counted.TransmittedCount, 56u);
  EXPECT_EQ(counted.FrameErrorCount, 0u);
  EXPECT_EQ(counted.SerialOverrunErrorCount, 0u);
  EXPECT_EQ(counted.BufferOverrunErrorCount, 0u);
  EXPECT_EQ(counted.ParityErrorCount, 0u);

  EXPECT_EQ(Control(IOCTL_SERIAL_CLEAR_STATS, {}, 0).Call(), STATUS_SUCCESS);
  SERIALPERF_STATS cleared = Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS);
  EXPECT_EQ(memcmp(&cleared, &zero, sizeof(zero)), 0);
}

// ---- Purge --------------------------------------------------------------------------------

// Reads placed as the read path places them: two queued (cancellable) and one current, each
// holding the reference an admitted request keeps until it is completed.
class Purge : public Settings {
 protected:
  void TearDown() override {
    // Whatever the purge left behind is cancelled, so that no request outlives the port.
    Queue_CancelAll(bed.port(), &bed.ext()->ReadQueue, &bed.ext()->CurrentReadIrp);
    // Writes need a call of their own: the abort test leaves one queued, because a purge does not
    // touch the write queue. Both calls come before the base TearDown, while the port still
    // exists.
    Queue_CancelAll(bed.port(), &bed.ext()->WriteQueue, &bed.ext()->CurrentWriteIrp);
    Settings::TearDown();
  }

  // The request goes straight into the given queue without passing through dispatch, so its
  // control code of 0 is never examined. The write queue can be passed as well, which is how the
  // abort test places its write.
  ControlRequest& QueuedRead(PLIST_ENTRY queue) {
    ControlRequest& read = Control(0, {}, 16);
    PrepareForQueue(read);
    KIRQL irql = KfAcquireSpinLock(&bed.ext()->PortLock);
    // Insertion happens under PortLock, as the queue is shared with cancel and purge. The check
    // stops a test from blaming the purge for a request that never got into the queue.
    EXPECT_TRUE(Queue_Insert(bed.ext(), queue, read.irp()));
    KfReleaseSpinLock(&bed.ext()->PortLock, irql);
    return read;
  }
  // There is a single current slot, so call this once per test. Unlike the queued requests, this
  // one sits in no list and the purge has to take it from CurrentReadIrp.
  ControlRequest& CurrentRead() {
    ControlRequest& read = Control(0, {}, 16);
    PrepareForQueue(read);
    KIRQL irql = KfAcquireSpinLock(&bed.ext()->PortLock);
    EXPECT_TRUE(Queue_SetCurrent(bed.ext(), &bed.ext()->CurrentReadIrp, read.irp()));
    KfReleaseSpinLock(&bed.ext()->PortLock, irql);
    return read;
  }

  NTSTATUS PurgeWith(ULONG mask) {
    return Control(IOCTL_SERIAL_PURGE, ControlRequest::Word(mask), 0).Call();
  }

 private:
  // Has to run once for each request before it becomes visible in a queue or slot, because a
  // cancel or purge may complete it from that moment on.
  void PrepareForQueue(ControlRequest& read) {
    // As IofCallDriver would: the driver's stack location becomes current, and the request
    // holds its completion reference.
    IoSetNextIrpStackLocation(read.irp());
    // IoCancelIrp passes the cancel routine the DeviceObject of the current stack location, so it
    // must name the port before anyone can cancel the request.
    IoGetCurrentIrpStackLocation(read.irp())->DeviceObject = bed.port();
    // Paired with the release made when the request is completed. Without it the completion would
    // drop a reference nobody took and the outstanding count would fall too low.
    Drv_IoIncrement(bed.port());
  }
};

// RXCLEAR empties the receive ring and nothing else; the transmit flags alone touch nothing.
// No read is cancelled by either.
TEST_F(Purge, RxClearEmptiesTheReceiveRingAndLeavesTheReads) {
  ControlRequest& queued = QueuedRead(&bed.ext()->ReadQueue);
  ControlRequest& current = CurrentRead();
  FillTx(100);
  struct Case {
    ULONG mask;
    bool empties;
  };
  for (Case c : {Case{SERIAL_PURGE_TXABORT, false}, Case{SERIAL_PURGE_TXCLEAR, false},
                 Case{0, false}, Case{SERIAL_PURGE_RXCLEAR, true},
                 Case{SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR, true}}) {
    SCOPED_TRACE(testing::Message() << "mask " << c.mask);
    FillRx(300);
    // Read afresh each round, because the masks that empty nothing let the ring grow: 300, 600,
    // 900, then 1200 just before the first RXCLEAR, and 300 again in the last round.
    const ULONG held = CommStatus().AmountInInQueue;
    EXPECT_EQ(PurgeWith(c.mask), STATUS_SUCCESS);
    SERIAL_STATUS status = CommStatus();
    EXPECT_EQ(status.AmountInInQueue, c.empties ? 0u : held);
    EXPECT_EQ(status.AmountInOutQueue, 100u) << "the transmit ring is never purged";
    EXPECT_FALSE(queued.Done());
    EXPECT_FALSE(current.Done());
  }
  // The slot must still point at the same request. Both reads are left pending here and are
  // cancelled in TearDown.
  EXPECT_EQ(bed.ext()->CurrentReadIrp, current.irp());
}

TEST_F(Purge, RxAbortDiscardsReceivedDataAndCancelsEveryRead) {
  FillRx(300);
  FillTx(100);
  ControlRequest& first = QueuedRead(&bed.ext()->ReadQueue);
  ControlRequest& second = QueuedRead(&bed.ext()->ReadQueue);
  ControlRequest& current = CurrentRead();
  ControlRequest& write = QueuedRead(&bed.ext()->WriteQueue);
  // The port's own reference plus one for each of the three reads and the write.
  EXPECT_EQ(bed.Outstanding(), 5);

  // TXABORT is included to show that it has no effect on the queued write, even beside a flag that
  // cancels reads.
  EXPECT_EQ(PurgeWith(SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXABORT), STATUS_SUCCESS);
  // Each read has to be completed after PortLock is dropped, hence the check for zero spin locks.
  // A cancelled read reports no bytes, although 300 were waiting in the ring.
  for (ControlRequest* read : {&first, &second, &current}) {
    ASSERT_TRUE(read->Done());
    EXPECT_EQ(read->Status(), STATUS_CANCELLED);
    EXPECT_EQ(read->Information(), 0u);
    EXPECT_EQ(read->SpinLocksHeldAtCompletion(), 0u);
  }
  // Queued ones oldest first, the current one last.
  EXPECT_LT(first.Order(), second.Order());
  EXPECT_LT(second.Order(), current.Order());
  EXPECT_TRUE(IsListEmpty(&bed.ext()->ReadQueue));
  EXPECT_EQ(bed.ext()->CurrentReadIrp, nullptr);

  SERIAL_STATUS status = CommStatus();
  EXPECT_EQ(status.AmountInInQueue, 0u);
  EXPECT_EQ(status.AmountInOutQueue, 100u) << "the transmit ring is never purged";
  EXPECT_FALSE(write.Done()) << "writes are never purged";
  // Not being completed is not enough: the write must still be linked in its queue, where TearDown
  // finds it.
  EXPECT_EQ(bed.Queued(&bed.ext()->WriteQueue).size(), 1u);
  EXPECT_EQ(bed.Outstanding(), 2) << "only the write's reference is left";
}

// Without pool for the scratch buffer the purge still discards the data, and nothing is read
// into a missing buffer.
TEST_F(Purge, RxAbortWithoutPoolStillDiscards) {
  // Around the end of the storage, so that the discard wraps.
  bed.ext()->RxHead = bed.ext()->RxTail = RX_RING_SIZE - 100;
  // The fullest ring that does not look empty. 100 bytes fill the end of the storage and the rest
  // start again at index 0, so the head stops at RX_RING_SIZE - 101, just behind the tail.
  FillRx(RX_RING_SIZE - 1);
  ControlRequest& current = CurrentRead();
  auto& faults = kernel::Kernel::Current().faults();
  // Armed after the ring and the read are in place and disarmed before the status request, so that
  // the purge alone runs under the fault. The tag limits it to the driver's own pool allocations.
  faults.Arm({{kernel::FaultKind::Pool, KORVA_POOL_TAG, nullptr}, 1, true});
  EXPECT_EQ(PurgeWith(SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
  // Without this check the test would also pass if the purge no longer allocated anything, and the
  // failure path would go untested unnoticed.
  EXPECT_GE(faults.Failures(), 1u) << "the scratch buffer was refused";
  faults.Disarm();
  EXPECT_EQ(CommStatus().AmountInInQueue, 0u);
  EXPECT_EQ(bed.ext()->RxTail, bed.ext()->RxHead);
  // Losing the buffer must not cut the purge short: the reads are still cancelled after the
  // discard.
  ASSERT_TRUE(current.Done());
  EXPECT_EQ(current.Status(), STATUS_CANCELLED);
}

// A queued read whose issuer cancels it while the purge runs is completed exactly once, by
// its cancel routine or by the purge.
TEST_F(Purge, RaceWithTheIssuersCancelCompletesEachReadOnce) {
  // One round may well miss the overlap, so the race is repeated, each time with a fresh read.
  for (int round = 0; round < 20; round++) {
    ControlRequest& read = QueuedRead(&bed.ext()->ReadQueue);
    // Holds the canceller until the purge is about to be called, so that starting the thread does
    // not spread the two sides apart.
    StartGate gate;
    auto canceller = TestThread("purge-canceller", [&] {
      gate.Wait();
      read.Cancel();
    });
    gate.Open();
    EXPECT_EQ(PurgeWith(SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
    // The thread uses the gate and the read by reference, and the gate dies at the end of the
    // round. Joining also ensures that the cancel has finished before the completions are counted.
    canceller->Join();
    ASSERT_TRUE(read.Wait(kGenerous));
    // Either side completes the read with STATUS_CANCELLED, so the status cannot tell who won. The
    // count is what exposes a double completion.
    EXPECT_EQ(read.Completions(), 1);
    EXPECT_EQ(read.Status(), STATUS_CANCELLED);
  }
  // Checked after all rounds: a reference released twice or leaked in any of them would move the
  // count away from 1.
  EXPECT_EQ(bed.Outstanding(), 1);
}

// ---- On an opened port of the real bus ----------------------------------------------------

namespace opened {

using testbed::BedOptions;
using testbed::Stage;
using testbed::TestBed;

// Runs each test with completions arriving on another thread and with completions arriving inside
// IofCallDriver, since the two expose different locking mistakes.
class OpenedPort : public testbed::BedTest, public testing::WithParamInterface<usb::Completion> {
 protected:
  TestBed& BuildOpened() {
    BedOptions options;
    options.stage = Stage::Opened;
    options.bus.completion = GetParam();
    TestBed& bed = Build(options);
    EXPECT_TRUE(bed.app().IsOpen());
    return bed;
  }
  ULONG Word(TestBed& bed, ULONG code) {
    // Starts from a value no caller expects, so that a request that succeeds without writing its
    // word is not mistaken for a correct 0.
    ULONG value = 0xFFFFFFFF;
    EXPECT_EQ(bed.app().ControlOut(code, &value), STATUS_SUCCESS);
    return value;
  }
};

// Right after the open the report holds CTS and DSR only: the open raised the device's DTR,
// but the bits of DTR and RTS are the requests' alone.
TEST_P(OpenedPort, LineBitsAfterOpenAndTheirRequests) {
  TestBed& bed = BuildOpened();
  EXPECT_EQ(Word(bed, IOCTL_SERIAL_GET_MODEMSTATUS), 0x30u);
  EXPECT_EQ(Word(bed, IOCTL_SERIAL_GET_DTRRTS), 0u);
  // Both changes must have reached the device before the history is counted. A late one would
  // otherwise look as if SET_DTR or SET_RTS had sent it.
  ASSERT_TRUE(bed.modem().WaitControlLines(2, testbed::kBound));  // dropped at start, raised
  const size_t sent = bed.modem().ControlLineHistory().size();

  EXPECT_EQ(bed.app().Control(IOCTL_SERIAL_SET_DTR).status, STATUS_SUCCESS);
  EXPECT_EQ(Word(bed, IOCTL_SERIAL_GET_MODEMSTATUS), 0x31u);
  EXPECT_EQ(Word(bed, IOCTL_SERIAL_GET_DTRRTS), 0x1u);
  EXPECT_EQ(bed.app().Control(IOCTL_SERIAL_SET_RTS).status, STATUS_SUCCESS);
  EXPECT_EQ(Word(bed, IOCTL_SERIAL_GET_DTRRTS), 0x3u);
  EXPECT_EQ(bed.modem().ControlLineHistory().size(), sent) << "nothing reaches the device";
}

// CLR_DTR: the report shows DTR off while the device sees a short drop and ends with DTR
// raised. Inside-IofCallDriver completion is where a request sent under PortLock would be
// completed by a thread holding a spin lock.
TEST_P(OpenedPort, ClearDtrDropsAndRaisesTheDevicesLine) {
  TestBed& bed = BuildOpened();
  ASSERT_TRUE(bed.modem().WaitControlLines(2, testbed::kBound));
  EXPECT_EQ(bed.app().Control(IOCTL_SERIAL_SET_DTR).status, STATUS_SUCCESS);
  EXPECT_EQ(bed.app().Control(IOCTL_SERIAL_SET_RTS).status, STATUS_SUCCESS);
  const std::vector<uint16_t> before = bed.modem().ControlLineHistory();
  // The device's value is 1, DTR alone, although RTS was just set. That request changes the report
  // and is not sent on.
  ASSERT_EQ(before.back(), 1) << "the open raised DTR";

  EXPECT_EQ(bed.app().Control(IOCTL_SERIAL_CLR_DTR).status, STATUS_SUCCESS);
  // RTS, 0x2, is still reported on, and beside CTS and DSR it makes the 0x32 of the next line.
  EXPECT_EQ(Word(bed, IOCTL_SERIAL_GET_DTRRTS), 0x2u);
  EXPECT_EQ(Word(bed, IOCTL_SERIAL_GET_MODEMSTATUS), 0x32u);
  ASSERT_TRUE(bed.modem().WaitControlLines(before.size() + 2, testbed::kBound));
  std::vector<uint16_t> after = bed.modem().ControlLineHistory();
  // The wait above is met by two or more entries, so the exact size is checked separately to catch
  // a surplus request.
  ASSERT_EQ(after.size(), before.size() + 2);
  EXPECT_EQ(after[before.size()], 0) << "DTR dropped first";
  EXPECT_EQ(after[before.size() + 1], 1) << "then raised again";
  // The device can record a line change before the driver has finished with that request, so the
  // count is polled until it is back at the base reference.
  EXPECT_TRUE(testbed::Eventually([&] {
    return ReadNoFence(&bed.extension()->OutstandingIo) == 1;
  })) << "both control-line requests released their references";
}

// Received bytes wait in the ring until a PURGE with RXCLEAR or RXABORT discards them.
TEST_P(OpenedPort, PurgeDiscardsWhatArrived) {
  TestBed& bed = BuildOpened();
  SERIAL_STATUS status{};
  for (ULONG mask : {(ULONG)SERIAL_PURGE_RXCLEAR, (ULONG)SERIAL_PURGE_RXABORT}) {
    SCOPED_TRACE(testing::Message() << "mask " << mask);
    std::vector<uint8_t> bytes(300, 0x42);
    bed.scripted().PushReceived(bytes);
    ASSERT_TRUE(testbed::Eventually([&] {
      // The bytes may arrive in several transfers. Purging before all 300 are in the ring would
      // let the rest land afterwards and spoil the check for 0.
      return bed.app().ControlOut(IOCTL_SERIAL_GET_COMMSTATUS, &status) == STATUS_SUCCESS &&
             status.AmountInInQueue == 300;
    }));
    EXPECT_EQ(bed.app().ControlIn(IOCTL_SERIAL_PURGE, mask).status, STATUS_SUCCESS);
    EXPECT_EQ(bed.app().ControlOut(IOCTL_SERIAL_GET_COMMSTATUS, &status), STATUS_SUCCESS);
    EXPECT_EQ(status.AmountInInQueue, 0u);
  }
  // Bytes thrown away by a purge are not reported as overruns or as any other error.
  SERIALPERF_STATS stats{};
  EXPECT_EQ(bed.app().ControlOut(IOCTL_SERIAL_GET_STATS, &stats), STATUS_SUCCESS);
  EXPECT_EQ(stats.FrameErrorCount + stats.SerialOverrunErrorCount + stats.BufferOverrunErrorCount +
                stats.ParityErrorCount,
            0u);
}

INSTANTIATE_TEST_SUITE_P(BusCompletions, OpenedPort,
                         testing::Values(usb::Completion::Thread, usb::Completion::Synchronous),
                         [](const testing::TestParamInfo<usb::Completion>& info) {
                           // Names the suite's variants by where the completion runs. Test names
                           // allow only letters, digits and underscores, hence the joined words.
                           return std::string(info.param == usb::Completion::Thread
                                                  ? "OnControllerThread"
                                                  : "InsideCallDriver");
                         });

}  // namespace opened
}  // namespace
}  // namespace korva::test
