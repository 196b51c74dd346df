// The AT-command modem.
#include "modem/atmodem.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace korva::modem {

using usb::SpinLockGuard;

namespace {

// S-registers with a meaning here.
constexpr unsigned kAutoAnswerRings = 0;  // S0: answer after this many rings (0: never)
constexpr unsigned kRingCount = 1;        // S1: rings of the current call
constexpr unsigned kEscapeChar = 2;       // S2: '+'
constexpr unsigned kLineEnd = 3;          // S3: carriage return
constexpr unsigned kLineFeed = 4;         // S4: line feed
constexpr unsigned kBackspace = 5;        // S5: backspace
constexpr unsigned kGuardTime = 12;       // S12: escape guard time in 1/50 s

constexpr ULONGLONG kGuardUnitTicks = 20 * usb::kTicksPerMillisecond;  // 1/50 s

bool ParseNumber(std::string_view text, size_t* i, unsigned* value) {
  size_t start = *i;
  unsigned n = 0;
  while (*i < text.size() && std::isdigit(static_cast<unsigned char>(text[*i])) != 0) {
    n = n * 10 + static_cast<unsigned>(text[*i] - '0');
    if (n > 9999) return false;
    ++*i;
  }
  *value = n;
  return *i > start;
}

// A command's optional numeric argument: absent means 0.
unsigned ArgumentOrZero(std::string_view text, size_t* i) {
  unsigned value = 0;
  if (!ParseNumber(text, i, &value)) value = 0;
  return value;
}

// The digits (and * #) of a dial string; modifiers (T P W , ; ! @) and spaces are dropped.
std::string DialledNumber(std::string_view dialString) {
  std::string number;
  for (char c : dialString) {
    if (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '*' || c == '#') {
      number.push_back(c);
    }
  }
  return number;
}

Result ResultOf(DialOutcome outcome) {
  switch (outcome) {
    case DialOutcome::Connect:
      return Result::Connect;
    case DialOutcome::Busy:
      return Result::Busy;
    case DialOutcome::NoCarrier:
      return Result::NoCarrier;
    case DialOutcome::NoAnswer:
      return Result::NoAnswer;
    case DialOutcome::NoDialtone:
      return Result::NoDialtone;
  }
  return Result::Error;
}

}  // namespace

std::string_view ResultText(Result result) {
  switch (result) {
    case Result::Ok:
      return "OK";
    case Result::Connect:
      return "CONNECT";
    case Result::Ring:
      return "RING";
    case Result::NoCarrier:
      return "NO CARRIER";
    case Result::Error:
      return "ERROR";
    case Result::NoDialtone:
      return "NO DIALTONE";
    case Result::Busy:
      return "BUSY";
    case Result::NoAnswer:
      return "NO ANSWER";
  }
  return "ERROR";
}

AtModem::Settings AtModem::FactorySettings() {
  Settings settings;
  settings.s[kEscapeChar] = '+';
  settings.s[kLineEnd] = '\r';
  settings.s[kLineFeed] = '\n';
  settings.s[kBackspace] = 8;
  settings.s[6] = 2;    // wait for dial tone, s
  settings.s[7] = 50;   // wait for carrier, s
  settings.s[8] = 2;    // comma pause, s
  settings.s[10] = 14;  // carrier loss to hang-up, 1/10 s
  settings.s[kGuardTime] = 50;
  return settings;
}

AtModem::AtModem(AtModemOptions options)
    : CdcAcmFunction(options.function),
      options_(std::move(options)),
      settings_(FactorySettings()),
      lines_(kStateTxCarrier) {}

// ---- Transactions ---------------------------------------------------------------------------

Answer AtModem::Control(const SetupPacket& setup, std::span<uint8_t> data) {
  {
    SpinLockGuard guard(lock());
    AdvanceLocked(KeQueryInterruptTime());
  }
  return CdcAcmFunction::Control(setup, data);
}

Answer AtModem::In(uint8_t endpoint, std::span<uint8_t> packet) {
  ULONGLONG next = 0;
  {
    SpinLockGuard guard(lock());
    next = AdvanceLocked(KeQueryInterruptTime());
  }
  Answer answer = CdcAcmFunction::In(endpoint, packet);
  // Nothing to say yet: ask again when the next timed event falls due (a kick comes sooner
  // when something else happens).
  if (answer.kind == Answer::Kind::Nak && answer.retryAt == 0) answer.retryAt = next;
  return answer;
}

Answer AtModem::Out(uint8_t endpoint, std::span<const uint8_t> packet) {
  {
    SpinLockGuard guard(lock());
    AdvanceLocked(KeQueryInterruptTime());
  }
  return CdcAcmFunction::Out(endpoint, packet);
}

bool AtModem::OnBulkOut(std::span<const uint8_t> bytes) {
  // Room for the worst answer (echo, results, a peer's reply) before taking the bytes.
  if (QueuedReceiveBytesLocked() + bytes.size() + 64 > kBacklogLimit) return false;
  const ULONGLONG now = KeQueryInterruptTime();
  if (state_ == ModemState::Online) {
    OnlineBytesLocked(bytes, now);
    return true;
  }
  for (uint8_t byte : bytes) {
    if (state_ == ModemState::Online) {  // a command in this packet went back online
      OnlineBytesLocked(std::span<const uint8_t>(&byte, 1), now);
      continue;
    }
    CommandByteLocked(byte, now);
  }
  return true;
}

void AtModem::OnControlLineState(uint16_t value) {
  const bool dtr = (value & kLineDtr) != 0;
  const bool dropped = dtr_ && !dtr;
  dtr_ = dtr;
  if (!dropped) return;
  const bool inCall = state_ != ModemState::Command;
  if (!inCall) return;
  if (settings_.dtrMode == 1) {
    if (state_ == ModemState::Online) {
      state_ = ModemState::OnlineCommand;
      escapeCount_ = 0;
      escapeDue_ = kNoDeadline;
      ResultLocked(Result::Ok);
    }
  } else if (settings_.dtrMode == 2) {
    HangUpLocked();
    ResultLocked(Result::NoCarrier);
  }
}

// ---- Time -----------------------------------------------------------------------------------

ULONGLONG AtModem::TicksLocked(std::chrono::nanoseconds span) const {
  return static_cast<ULONGLONG>(std::max<LONGLONG>(usb::ToTicks(span), 1));
}

ULONGLONG AtModem::GuardTicksLocked() const {
  return static_cast<ULONGLONG>(settings_.s[kGuardTime]) * kGuardUnitTicks;
}

ULONGLONG AtModem::AdvanceLocked(ULONGLONG now) {
  for (;;) {
    // The earliest deadline first, so that events that fell due together (a jump of the
    // virtual clock, a host that asked late) happen in their order.
    ULONGLONG* due = nullptr;
    for (ULONGLONG* d : {&callDue_, &riOffDue_, &escapeDue_, ringing_ ? &nextRing_ : nullptr}) {
      if (d != nullptr && *d != kNoDeadline && (due == nullptr || *d < *due)) due = d;
    }
    if (due == nullptr) return 0;
    if (*due > now) return *due;  // never 0: it lies after now
    const ULONGLONG at = *due;
    *due = kNoDeadline;
    if (due == &callDue_) {
      // Dialling or answering ends.
      if (pendingOutcome_ == DialOutcome::Connect) {
        ConnectLocked(at);
      } else {
        state_ = ModemState::Command;
        ResultLocked(ResultOf(pendingOutcome_));
      }
    } else if (due == &riOffDue_) {
      SetLinesLocked(lines_ & ~kStateRingSignal);
    } else if (due == &escapeDue_) {
      // Guard time after "+++" passed in silence: command state, call held.
      escapeCount_ = 0;
      if (state_ == ModemState::Online) {
        state_ = ModemState::OnlineCommand;
        lineStarted_ = false;
        sawA_ = false;
        line_.clear();
        ResultLocked(Result::Ok);
      }
    } else if (due == &nextRing_) {
      if (rings_ >= options_.ringsBeforeGiveUp || state_ != ModemState::Command) {
        ringing_ = false;  // the caller gave up, or the modem went off-hook
        settings_.s[kRingCount] = 0;
        continue;
      }
      ++rings_;
      settings_.s[kRingCount] = static_cast<uint8_t>(std::min(rings_, 255u));
      SetLinesLocked(lines_ | kStateRingSignal);
      ResultLocked(Result::Ring);
      const ULONGLONG period = TicksLocked(options_.ringPeriod);
      riOffDue_ = at + std::max<ULONGLONG>(period / 3, 1);
      nextRing_ = at + period;
      // Auto-answer, except while DTR is off under &D2.
      const unsigned autoRings = settings_.s[kAutoAnswerRings];
      if (autoRings != 0 && rings_ >= autoRings && (dtr_ || settings_.dtrMode != 2)) {
        StartAnswerLocked(at);
      }
    }
    ChangedLocked();
  }
}

// ---- Command state --------------------------------------------------------------------------

void AtModem::CommandByteLocked(uint8_t byte, ULONGLONG now) {
  if (state_ == ModemState::Dialling || state_ == ModemState::Answering) {
    // Any character from the terminal aborts a call being set up.
    callDue_ = kNoDeadline;
    state_ = ModemState::Command;
    ResultLocked(Result::NoCarrier);
    return;
  }
  if (settings_.echo) SendLocked(std::string_view(reinterpret_cast<const char*>(&byte), 1));
  if (!lineStarted_) {
    const char c = static_cast<char>(std::toupper(byte));
    if (sawA_ && c == 'T') {
      lineStarted_ = true;
      lineTooLong_ = false;
      line_.clear();
    } else if (sawA_ && c == '/') {
      // "A/" repeats the last command line at once.
      sawA_ = false;
      ExecuteLineLocked(lastLine_, now);
      return;
    }
    sawA_ = c == 'A';
    return;
  }
  if (byte == settings_.s[kLineEnd]) {
    lineStarted_ = false;
    sawA_ = false;
    if (lineTooLong_) {
      ResultLocked(Result::Error);
      return;
    }
    lastLine_ = line_;
    ExecuteLineLocked(line_, now);
    return;
  }
  if (byte == settings_.s[kBackspace]) {
    if (!line_.empty()) line_.pop_back();
    return;
  }
  if (byte < 0x20 || byte == ' ' || byte >= 0x7F) return;  // controls and spaces are ignored
  if (line_.size() >= kMaxCommandLine) {
    lineTooLong_ = true;
    return;
  }
  line_.push_back(static_cast<char>(std::toupper(byte)));
}

void AtModem::ExecuteLineLocked(std::string_view line, ULONGLONG now) {
  Result result = Result::Ok;
  if (RunCommandsLocked(line, now, &result)) ResultLocked(result);
}

bool AtModem::RunCommandsLocked(std::string_view text, ULONGLONG now, Result* result) {
  const bool inCall = state_ == ModemState::OnlineCommand;
  size_t i = 0;
  while (i < text.size()) {
    const char command = text[i++];
    switch (command) {
      case 'E':
      case 'V':
      case 'Q': {
        const unsigned n = ArgumentOrZero(text, &i);
        if (n > 1) {
          *result = Result::Error;
          return true;
        }
        (command == 'E'   ? settings_.echo
         : command == 'V' ? settings_.verbose
                          : settings_.quiet) = n == 1;
        break;
      }
      case 'L':
      case 'M':
      case 'X':
        ArgumentOrZero(text, &i);  // speaker and result-set choices: accepted, no effect here
        break;
      case 'Z':
        // Reset: the factory profile (no stored profile here), the call dropped; the rest of the
        // line is not read.
        ArgumentOrZero(text, &i);
        if (state_ != ModemState::Command) HangUpLocked();
        settings_ = FactorySettings();
        *result = Result::Ok;
        return true;
      case '&': {
        if (i >= text.size()) {
          *result = Result::Error;
          return true;
        }
        const char sub = text[i++];
        const unsigned n = ArgumentOrZero(text, &i);
        if (sub == 'F' && n == 0) {
          settings_ = FactorySettings();
        } else if (sub == 'D' && n <= 2) {
          settings_.dtrMode = n;
        } else {
          *result = Result::Error;
          return true;
        }
        break;
      }
      case 'I': {
        const unsigned n = ArgumentOrZero(text, &i);
        if (n == 0) {
          InfoLocked(options_.identification);
        } else if (n == 3) {
          InfoLocked("firmware 1.0");
        } else {
          *result = Result::Error;
          return true;
        }
        break;
      }
      case 'S': {
        unsigned reg = 0;
        if (!ParseNumber(text, &i, &reg) || reg >= kRegisters || i >= text.size()) {
          *result = Result::Error;
          return true;
        }
        if (text[i] == '?') {
          ++i;
          char value[8];
          std::snprintf(value, sizeof(value), "%03u", settings_.s[reg]);
          InfoLocked(value);
        } else if (text[i] == '=') {
          ++i;
          unsigned value = 0;
          if (!ParseNumber(text, &i, &value) || value > 255) {
            *result = Result::Error;
            return true;
          }
          settings_.s[reg] = static_cast<uint8_t>(value);
        } else {
          *result = Result::Error;
          return true;
        }
        break;
      }
      case 'H': {
        const unsigned n = ArgumentOrZero(text, &i);
        if (n > 1) {
          *result = Result::Error;
          return true;
        }
        if (n == 0 && state_ != ModemState::Command) HangUpLocked();
        break;
      }
      case 'O': {
        ArgumentOrZero(text, &i);
        if (state_ != ModemState::OnlineCommand) {
          *result = Result::NoCarrier;
          return true;
        }
        state_ = ModemState::Online;
        lastDataTime_ = now;
        escapeCount_ = 0;
        *result = Result::Connect;
        return true;
      }
      case 'A':
        if (inCall) {
          *result = Result::Error;
          return true;
        }
        StartAnswerLocked(now);
        return false;  // the outcome comes later; the rest of the line is not read
      case 'D': {
        const std::string_view dialString = text.substr(i);
        if (inCall || DialledNumber(dialString).empty()) {
          *result = Result::Error;
          return true;
        }
        StartDialLocked(dialString, now);
        return false;
      }
      default:
        *result = Result::Error;
        return true;
    }
  }
  *result = Result::Ok;
  return true;
}

void AtModem::StartDialLocked(std::string_view dialString, ULONGLONG now) {
  const std::string number = DialledNumber(dialString);
  const auto it = options_.outcomes.find(number);
  pendingOutcome_ = it != options_.outcomes.end() ? it->second : DialOutcome::Connect;
  StopRingingLocked();
  state_ = ModemState::Dialling;
  callDue_ = now + TicksLocked(options_.dialDelay);
  ChangedLocked();
}

void AtModem::StartAnswerLocked(ULONGLONG now) {
  const bool call = ringing_;
  StopRingingLocked();
  state_ = ModemState::Answering;
  // No caller on the line: no carrier comes, and the answer ends in NO CARRIER.
  pendingOutcome_ = call ? DialOutcome::Connect : DialOutcome::NoCarrier;
  callDue_ = now + TicksLocked(options_.answerDelay);
  ChangedLocked();
}

void AtModem::StopRingingLocked() {
  // Going off-hook ends the ring at once, RI with it.
  ringing_ = false;
  settings_.s[kRingCount] = 0;
  riOffDue_ = kNoDeadline;
  SetLinesLocked(lines_ & ~kStateRingSignal);
}

void AtModem::ConnectLocked(ULONGLONG now) {
  state_ = ModemState::Online;
  lastDataTime_ = now;
  escapeCount_ = 0;
  escapeDue_ = kNoDeadline;
  SetLinesLocked(lines_ | kStateRxCarrier);
  ResultLocked(Result::Connect);
  if (!options_.greeting.empty()) SendLocked(options_.greeting);
}

void AtModem::HangUpLocked() {
  state_ = ModemState::Command;
  callDue_ = kNoDeadline;
  escapeCount_ = 0;
  escapeDue_ = kNoDeadline;
  lineStarted_ = false;
  sawA_ = false;
  line_.clear();
  SetLinesLocked(lines_ & ~kStateRxCarrier);
  ChangedLocked();
}

// ---- Online state ---------------------------------------------------------------------------

void AtModem::OnlineBytesLocked(std::span<const uint8_t> bytes, ULONGLONG now) {
  const ULONGLONG guard = GuardTicksLocked();
  const uint8_t escape = settings_.s[kEscapeChar];
  for (uint8_t byte : bytes) {
    if (escapeDue_ != kNoDeadline) {  // data within the guard time after "+++": not an escape
      escapeDue_ = kNoDeadline;
      escapeCount_ = 0;
    }
    if (escape <= 127 && byte == escape) {
      if (escapeCount_ == 0) {
        if (now - lastDataTime_ >= guard) {
          escapeCount_ = 1;
          lastEscapeTime_ = now;
        }
      } else if (now - lastEscapeTime_ < guard) {
        ++escapeCount_;
        lastEscapeTime_ = now;
        if (escapeCount_ == 3) escapeDue_ = now + std::max<ULONGLONG>(guard, 1);
      } else {
        escapeCount_ = 0;
      }
    } else {
      escapeCount_ = 0;
    }
    lastDataTime_ = now;
  }
  // The escape characters go to the remote party too: the modem cannot know they were an
  // escape until the guard time after them has passed.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  remoteReceived_.append(text);
  const std::string reply = options_.peer ? options_.peer(text) : std::string(text);
  SendLocked(reply);
}

// ---- Toward the host ------------------------------------------------------------------------

void AtModem::SendLocked(std::string_view text) {
  QueueReceivedLocked(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void AtModem::ResultLocked(Result result) {
  if (settings_.quiet) return;
  const char cr = static_cast<char>(settings_.s[kLineEnd]);
  const char lf = static_cast<char>(settings_.s[kLineFeed]);
  std::string text;
  if (settings_.verbose) {
    text = std::string{cr, lf};
    text += ResultText(result);
    if (result == Result::Connect) text += " " + std::to_string(options_.connectSpeed);
    text += std::string{cr, lf};
  } else {
    text = std::to_string(static_cast<int>(result)) + cr;
  }
  SendLocked(text);
}

void AtModem::InfoLocked(std::string_view body) {
  const char cr = static_cast<char>(settings_.s[kLineEnd]);
  const char lf = static_cast<char>(settings_.s[kLineFeed]);
  std::string text;
  if (settings_.verbose) text = std::string{cr, lf};
  text += body;
  text += std::string{cr, lf};
  SendLocked(text);
}

void AtModem::SetLinesLocked(uint16_t state) {
  if (state == lines_) return;
  lines_ = state;
  // Every change goes out, none dropped: an RI pulse must reach the host as on and off.
  QueueNotificationLocked(SerialStateNotification(state));
}

// ---- The telephone line ---------------------------------------------------------------------

void AtModem::IncomingCall() {
  SpinLockGuard guard(lock());
  const ULONGLONG now = KeQueryInterruptTime();
  AdvanceLocked(now);
  if (ringing_ || state_ != ModemState::Command) return;  // busy line: the caller hears BUSY
  ringing_ = true;
  rings_ = 0;
  nextRing_ = now;
  AdvanceLocked(now);
  ChangedLocked();
}

void AtModem::RemoteSend(std::string_view text) {
  SpinLockGuard guard(lock());
  AdvanceLocked(KeQueryInterruptTime());
  if (state_ != ModemState::Online) return;
  SendLocked(text);
}

void AtModem::RemoteHangUp() {
  SpinLockGuard guard(lock());
  AdvanceLocked(KeQueryInterruptTime());
  if (state_ != ModemState::Online && state_ != ModemState::OnlineCommand) return;
  HangUpLocked();
  ResultLocked(Result::NoCarrier);
}

// ---- Observations ---------------------------------------------------------------------------

ModemState AtModem::State() const {
  SpinLockGuard guard(lock());
  return state_;
}

bool AtModem::WaitState(ModemState state, std::chrono::nanoseconds bound) const {
  return WaitFor([&] { return state_ == state; }, bound);
}

std::string AtModem::RemoteReceived() const {
  SpinLockGuard guard(lock());
  return remoteReceived_;
}

bool AtModem::WaitRemoteReceived(size_t count, std::chrono::nanoseconds bound) const {
  return WaitFor([&] { return remoteReceived_.size() >= count; }, bound);
}

uint16_t AtModem::LineState() const {
  SpinLockGuard guard(lock());
  return lines_;
}

uint8_t AtModem::Register(unsigned n) const {
  SpinLockGuard guard(lock());
  return n < kRegisters ? settings_.s[n] : 0;
}

}  // namespace korva::modem
