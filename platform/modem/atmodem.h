// The AT-command modem: a Hayes-style command interpreter as a CDC-ACM function. In command
// state it reads command lines ("AT..." ended by S3, carriage return) from bulk-out and answers
// with result codes on bulk-in; once a call is up (ATD, ATA, auto-answer) it is online and
// carries the host's bytes to a remote party and the remote party's bytes back. "+++" framed by
// the guard time returns to command state with the call held; ATO goes back online.
//
// Line state goes to the host through SERIAL_STATE notifications: DSR while the modem is on,
// DCD while a call is up, RI during each ring of an incoming call.
//
// Time: every delay (dialling, answering, rings, the escape guard time) is a deadline on the
// kernel's interrupt time. The modem acts on due deadlines whenever the bus asks it anything,
// and NAKs an IN endpoint with nothing to say with the next deadline as its retry time, so a
// host that keeps a transfer pending (as a driver does) sees each event when it falls due, on
// the real clock and on the deterministic scheduler's virtual clock alike.
//
// Locking: everything is guarded by the function's lock (CdcAcmFunction). The remote party's
// callback runs with that lock held at DISPATCH_LEVEL and must not wait.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "modem/cdcacm.h"

namespace korva::modem {

// Hayes result codes: verbose text and numeric code.
enum class Result {
  Ok = 0,
  Connect = 1,
  Ring = 2,
  NoCarrier = 3,
  Error = 4,
  NoDialtone = 6,
  Busy = 7,
  NoAnswer = 8,
};
std::string_view ResultText(Result result);

// What dialling a number leads to.
enum class DialOutcome { Connect, Busy, NoCarrier, NoAnswer, NoDialtone };

enum class ModemState {
  Command,        // no call: command lines are read
  Dialling,       // ATD in progress; any byte from the host aborts it
  Answering,      // ATA or auto-answer in progress
  Online,         // call up, data to and from the remote party
  OnlineCommand,  // call held after "+++" (or a DTR drop under &D1); ATO goes back online
};

struct AtModemOptions {
  CdcAcmOptions function;
  // Numbers (digits only, dial modifiers stripped) with an outcome other than Connect.
  std::map<std::string, DialOutcome, std::less<>> outcomes;
  // The speed reported in "CONNECT <speed>".
  uint32_t connectSpeed = 57600;
  // From the end of ATD/ATA to the outcome.
  std::chrono::nanoseconds dialDelay = std::chrono::milliseconds(300);
  std::chrono::nanoseconds answerDelay = std::chrono::milliseconds(200);
  // An incoming call rings once per period, RI held for the first third of it; the caller gives
  // up after `ringsBeforeGiveUp` unanswered rings.
  std::chrono::nanoseconds ringPeriod = std::chrono::milliseconds(600);
  unsigned ringsBeforeGiveUp = 10;
  // The remote party: given what the host sent while online, returns its reply (sent back at
  // once). Empty: an echo. Runs with the modem's lock held at DISPATCH_LEVEL.
  std::function<std::string(std::string_view)> peer;
  // Sent by the remote party right after each CONNECT.
  std::string greeting;
  // The text of ATI / ATI0.
  std::string identification = "korva simulated AT modem";
};

class AtModem : public CdcAcmFunction {
 public:
  // Host bytes the modem holds for the remote party or the host and not yet taken; beyond that
  // it NAKs bulk-out, as the loopback plug does.
  static constexpr size_t kBacklogLimit = 16 * 1024;
  // Longest command line kept (the rest of a longer line is dropped and the line gives ERROR).
  static constexpr size_t kMaxCommandLine = 255;

  explicit AtModem(AtModemOptions options = {});

  // ---- UsbFunction: every transaction first acts on the deadlines that fell due.
  Answer Control(const SetupPacket& setup, std::span<uint8_t> data) override;
  Answer In(uint8_t endpoint, std::span<uint8_t> packet) override;
  Answer Out(uint8_t endpoint, std::span<const uint8_t> packet) override;

  // ---- The telephone line (any thread at PASSIVE_LEVEL)
  // A call comes in: RING (with RI) once per ring period until answered or given up.
  void IncomingCall();
  // The remote party sends bytes (delivered while online; dropped otherwise).
  void RemoteSend(std::string_view text);
  // The remote party hangs up: NO CARRIER, DCD dropped.
  void RemoteHangUp();

  // ---- Observations
  ModemState State() const;
  // Waits (bounded) for the state. The modem acts on deadlines only when asked, so the host
  // must keep an IN transfer pending while a timed change is awaited.
  bool WaitState(ModemState state, std::chrono::nanoseconds bound) const;
  // Everything the host sent to the remote party while online.
  std::string RemoteReceived() const;
  bool WaitRemoteReceived(size_t count, std::chrono::nanoseconds bound) const;
  // The SERIAL_STATE bitmap last queued toward the host.
  uint16_t LineState() const;
  // Value of S-register n (0..kRegisters-1).
  uint8_t Register(unsigned n) const;

 protected:
  bool OnBulkOut(std::span<const uint8_t> bytes) override;
  void OnControlLineState(uint16_t value) override;

 private:
  static constexpr unsigned kRegisters = 32;
  struct Settings {
    bool echo = true;      // E
    bool verbose = true;   // V
    bool quiet = false;    // Q
    unsigned dtrMode = 2;  // &D
    std::array<uint8_t, kRegisters> s{};
  };
  static Settings FactorySettings();

  // All with the lock held.
  // Acts on the deadlines due at `now`; returns the earliest one left (0: none).
  ULONGLONG AdvanceLocked(ULONGLONG now);
  void CommandByteLocked(uint8_t byte, ULONGLONG now);
  void OnlineBytesLocked(std::span<const uint8_t> bytes, ULONGLONG now);
  void ExecuteLineLocked(std::string_view line, ULONGLONG now);
  // Runs the commands after "AT"; returns the final result or nothing (dial/answer pending).
  bool RunCommandsLocked(std::string_view commands, ULONGLONG now, Result* result);
  void ResultLocked(Result result);
  void InfoLocked(std::string_view text);
  void SendLocked(std::string_view text);
  void ConnectLocked(ULONGLONG now);
  void HangUpLocked();
  void SetLinesLocked(uint16_t state);
  void StartDialLocked(std::string_view dialString, ULONGLONG now);
  void StartAnswerLocked(ULONGLONG now);
  void StopRingingLocked();
  ULONGLONG TicksLocked(std::chrono::nanoseconds span) const;
  ULONGLONG GuardTicksLocked() const;

  const AtModemOptions options_;

  // Guarded by lock().
  Settings settings_;
  ModemState state_ = ModemState::Command;
  std::string line_;          // command line being typed (after "A")
  bool lineStarted_ = false;  // "A" seen
  bool lineTooLong_ = false;
  bool sawA_ = false;  // the previous byte was "A" or "a" (for "AT" and "A/")
  std::string lastLine_;
  uint16_t lines_ = 0;  // SERIAL_STATE bitmap last queued
  bool dtr_ = false;
  DialOutcome pendingOutcome_ = DialOutcome::Connect;
  // Deadlines in interrupt time (the virtual clock starts at 0, so "none" is a value of its own).
  static constexpr ULONGLONG kNoDeadline = ~0ULL;
  ULONGLONG callDue_ = kNoDeadline;  // dialling or answering ends
  // Incoming call.
  bool ringing_ = false;
  unsigned rings_ = 0;
  ULONGLONG nextRing_ = kNoDeadline;
  ULONGLONG riOffDue_ = kNoDeadline;
  // Escape sequence while online.
  ULONGLONG lastDataTime_ = 0;
  unsigned escapeCount_ = 0;
  ULONGLONG lastEscapeTime_ = 0;
  ULONGLONG escapeDue_ = kNoDeadline;
  std::string remoteReceived_;
};

}  // namespace korva::modem
