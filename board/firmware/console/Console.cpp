#include "board/firmware/console/Console.h"

#include <algorithm>
#include <utility>

#include "board/base/Hex.h"
#include "board/base/Status.h"
#include "board/firmware/memory/DriverMemory.h"

namespace board {

namespace {

constexpr char16_t BACKSPACE = 0x0008, LINE_FEED = 0x000A, CARRIAGE_RETURN = 0x000D;

const char *const INPUT_NAMES[efi::SIMPLE_TEXT_INPUT_MEMBERS] = {"ConIn.Reset",
                                                                 "ConIn.ReadKeyStroke"};
// UEFI 12.2.1, in member order (WaitForKeyEx, an event, aside).
const char *const INPUT_EX_NAMES[efi::SIMPLE_TEXT_INPUT_EX_MEMBERS] = {
    "ConInEx.Reset", "ConInEx.ReadKeyStrokeEx", "ConInEx.SetState", "ConInEx.RegisterKeyNotify",
    "ConInEx.UnregisterKeyNotify"};

} // namespace

bool ConsoleRenders(char16_t Char) {
  return Char == BACKSPACE || Char == LINE_FEED || Char == CARRIAGE_RETURN ||
         (Char >= 0x20 && Char < 0x7F) || (Char >= 0xA0 && Char <= 0xFF) ||
         (Char >= 0x2190 && Char <= 0x2193) || (Char >= 0x2500 && Char <= 0x25FF);
}

// UEFI 12.4.1, in member order.
const Console::Member Console::OUTPUT_MEMBERS[efi::SIMPLE_TEXT_OUTPUT_MEMBERS] = {
    &Console::Reset,       &Console::OutputString,      &Console::TestString,
    &Console::QueryMode,   &Console::SetMode,           &Console::SetAttribute,
    &Console::ClearScreen, &Console::SetCursorPosition, &Console::EnableCursor};
const char *const Console::OUTPUT_NAMES[efi::SIMPLE_TEXT_OUTPUT_MEMBERS] = {
    "Reset",        "OutputString", "TestString",        "QueryMode",   "SetMode",
    "SetAttribute", "ClearScreen",  "SetCursorPosition", "EnableCursor"};
static_assert(CONSOLE_SLOTS == 25 && CONSOLE_SLOTS <= CONSOLE_TRAPS.Count);

Verdict Console::OnTrap(unsigned Slot, Machine &Cpu) {
  Caller = Cpu.CallSite();
  std::vector<uint64_t> Args;
  uint64_t Status = 0;
  std::string Name;
  std::optional<uint64_t> Fault;
  if (Slot < CONSOLE_OUT_SLOTS) {
    Name = INPUT_NAMES[Slot - CONSOLE_IN_SLOTS];
    Prefix = Name + ": ";
    Fault = Planned != nullptr ? Planned->Take(Name) : std::nullopt;
    Status = Fault ? *Fault : ConInMember(Slot - CONSOLE_IN_SLOTS, Cpu, Args);
  } else if (Slot >= CONSOLE_IN_EX_SLOTS && Slot < CONSOLE_SLOTS) {
    Name = INPUT_EX_NAMES[Slot - CONSOLE_IN_EX_SLOTS];
    Prefix = Name + ": ";
    Fault = Planned != nullptr ? Planned->Take(Name) : std::nullopt;
    Status = Fault ? *Fault : ConInExMember(Slot - CONSOLE_IN_EX_SLOTS, Cpu, Args);
  } else if (Slot < CONSOLE_SLOTS) {
    Output &Stream = Slot < STANDARD_ERROR_SLOTS ? Out[0] : Out[1];
    const unsigned Index =
        Slot - (Slot < STANDARD_ERROR_SLOTS ? CONSOLE_OUT_SLOTS : STANDARD_ERROR_SLOTS);
    Name = std::string(Stream.Shown.Name) + "." + OUTPUT_NAMES[Index];
    Prefix = Name + ": ";
    Fault = Planned != nullptr ? Planned->Take(Name) : std::nullopt;
    Status = Fault ? *Fault : (this->*OUTPUT_MEMBERS[Index])(Cpu, Stream, Args);
  } else {
    return Verdict::Halt(NoteKind::ServiceMisuse,
                         "driver called console trap " + std::to_string(Slot) +
                             ", which no console member owns (from pc " + Hex(Caller) + ")");
  }
  if (Fault) {
    Args = {Cpu.X(0), Cpu.X(1)}; // an injected fault: the call as passed, nothing served
  }
  Log.Keep(Slot, Name.c_str(), Caller, std::move(Args), Status, &Cpu, SignatureOf(Name));
  Cpu.SetX(0, Status);
  return Ending ? std::exchange(Ending, std::nullopt).value() : Verdict::Continue();
}

std::vector<std::string> Console::MemberNames() {
  std::vector<std::string> Names(std::begin(INPUT_NAMES), std::end(INPUT_NAMES));
  for (const char *Stream : {"ConOut", "StdErr"}) {
    for (const char *Member : OUTPUT_NAMES) {
      Names.push_back(std::string(Stream) + "." + Member);
    }
  }
  Names.insert(Names.end(), std::begin(INPUT_EX_NAMES), std::end(INPUT_EX_NAMES));
  return Names;
}

// Every member takes its own protocol as This (UEFI 12.3 and 12.4): another pointer is the
// caller's mistake, answered as an invalid parameter.
bool Console::ThisIs(uint64_t This, uint64_t Protocol, const char *Name) {
  if (This == Protocol) {
    return true;
  }
  Misuse(WithStatus("This " + Hex(This) + " is not " + Name + " (" + Hex(Protocol) + ")",
                    EFI_INVALID_PARAMETER));
  return false;
}

// UEFI 12.3.2 and 12.3.3: Reset succeeds and drops nothing (the keystrokes of --keys are typed
// as the program reads them, so none is buffered for a reset to flush); ReadKeyStroke hands out
// the next keystroke, or EFI_NOT_READY when none is left.
uint64_t Console::ConInMember(unsigned Index, Machine &Cpu, std::vector<uint64_t> &Args) {
  Args = {Cpu.X(0), Cpu.X(1)};
  if (!ThisIs(Args[0], CONSOLE_IN, "ConIn")) {
    return EFI_INVALID_PARAMETER;
  }
  return Index == 0 ? EFI_SUCCESS : NextKey(Cpu, Args[1], false);
}

// UEFI 12.2.2 to 12.2.6: the extended input protocol on the same keyboard. The board reports no
// shift or toggle state (KeyShiftState and KeyToggleState 0: not valid, 12.2.3), has no toggle
// state to set, and calls no key notification function: those are registered and unregistered
// with the statuses 12.2.5 and 12.2.6 list, and the first registration is named as the board's
// limit.
uint64_t Console::ConInExMember(unsigned Index, Machine &Cpu, std::vector<uint64_t> &Args) {
  Args = {Cpu.X(0), Cpu.X(1)};
  if (Index == 3) {
    Args.push_back(Cpu.X(2));
    Args.push_back(Cpu.X(3));
  }
  if (!ThisIs(Args[0], CONSOLE_IN_EX, "ConInEx")) {
    return EFI_INVALID_PARAMETER;
  }
  DriverMemory Guest(Cpu, Memory);
  switch (Index) {
  case 0: // Reset
    return EFI_SUCCESS;
  case 1: // ReadKeyStrokeEx
    return NextKey(Cpu, Args[1], true);
  case 2: // SetState
    if (const auto Why = Guest.Refusal(Args[1], 1, false); Args[1] == 0 || Why) {
      Misuse(
          WithStatus("KeyToggleState " + Hex(Args[1]) + " is not readable", EFI_INVALID_PARAMETER));
      return EFI_INVALID_PARAMETER;
    }
    return EFI_UNSUPPORTED; // "The device does not support the ability to have its state set"
  case 3: { // RegisterKeyNotify(This, KeyData, KeyNotificationFunction, NotifyHandle)
    if (const auto Why = Guest.Refusal(Args[1], sizeof(efi::KeyData), false);
        Args[1] == 0 || Why || Args[2] == 0 || Args[3] == 0 || Guest.Refusal(Args[3], 8, true)) {
      Misuse(WithStatus("KeyData " + Hex(Args[1]) + ", KeyNotificationFunction " + Hex(Args[2]) +
                            " or NotifyHandle " + Hex(Args[3]) + " is null or unusable",
                        EFI_INVALID_PARAMETER));
      return EFI_INVALID_PARAMETER;
    }
    if (KeyNotifies.size() >= MAX_KEY_NOTIFIES) {
      Record.Warning(NoteKind::ServiceLimit, Caller,
                     WithStatus(Prefix + "the board keeps " + std::to_string(MAX_KEY_NOTIFIES) +
                                    " registrations",
                                EFI_OUT_OF_RESOURCES));
      return EFI_OUT_OF_RESOURCES;
    }
    if (NextNotifyHandle == 0) {
      Record.Warning(NoteKind::BoardLimit, Caller,
                     Prefix + "the board's keyboard calls no key notification function");
    }
    const uint64_t Handle = KEY_NOTIFY_HANDLE_BASE + KEY_NOTIFY_HANDLE_STRIDE * ++NextNotifyHandle;
    KeyNotifies.push_back(Handle);
    Guest.GuestWrite64(Args[3], Handle);
    return EFI_SUCCESS;
  }
  default: { // UnregisterKeyNotify(This, NotificationHandle)
    const auto Found = std::find(KeyNotifies.begin(), KeyNotifies.end(), Args[1]);
    if (Found == KeyNotifies.end()) {
      Misuse(WithStatus("NotificationHandle " + Hex(Args[1]) +
                            " is no registration of RegisterKeyNotify",
                        EFI_INVALID_PARAMETER));
      return EFI_INVALID_PARAMETER;
    }
    KeyNotifies.erase(Found);
    return EFI_SUCCESS;
  }
  }
}

uint64_t Console::NextKey(Machine &Cpu, uint64_t Key, bool Ex) {
  const uint64_t Size = Ex ? sizeof(efi::KeyData) : 4;
  DriverMemory Guest(Cpu, Memory);
  // UEFI 12.2.3 lists EFI_INVALID_PARAMETER for a null KeyData; ReadKeyStroke's Key is answered
  // the same, as firmware cannot store through it either.
  if (const auto Why = Guest.Refusal(Key, Size, true); Key == 0 || Why) {
    Misuse(WithStatus(std::string(Ex ? "KeyData " : "Key ") + Hex(Key) + " is not writable" +
                          (Why ? " (" + *Why + ")" : std::string()),
                      EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  if (!KeyPending()) {
    if (++EmptyPolls == MAX_EMPTY_KEY_POLLS) {
      Ending = Verdict::Halt(NoteKind::InputEnded,
                             Prefix + "waited for a key; none left (EFI_NOT_READY " +
                                 std::to_string(MAX_EMPTY_KEY_POLLS) + " times in a row, from pc " +
                                 Hex(Caller) + ")");
    }
    return EFI_NOT_READY;
  }
  EmptyPolls = 0;
  const KeyStroke &Next = Typed[Read++];
  efi::KeyData Data{Next.ScanCode, static_cast<uint16_t>(Next.UnicodeChar), 0, 0, {}};
  Guest.GuestWrite(Key, &Data, Size);
  return EFI_SUCCESS;
}

// The mode as the caller reads it through This->Mode.
void Console::Store(Machine &Cpu, const Output &Stream) {
  Cpu.Write(Stream.ModeAddress, &Stream.Mode, sizeof Stream.Mode);
}

// The CHAR16 string at String up to its null; false (after naming why) when it cannot be read
// to its end.
bool Console::ReadString(Machine &Cpu, uint64_t String, std::u16string &Text) {
  if (String == 0) {
    Misuse(WithStatus("String is null", EFI_INVALID_PARAMETER));
    return false;
  }
  const DriverMemory Guest(Cpu, Memory);
  for (uint64_t Index = 0; Index < MAX_CONSOLE_STRING; Index++) {
    const uint64_t At = String + 2 * Index;
    char16_t Char = 0;
    if (const auto Why = Guest.Refusal(At, 2, false); Why || !Cpu.Read(At, &Char, 2)) {
      Misuse(WithStatus("String " + Hex(String) + " is not readable to its null at " + Hex(At) +
                            " (" + (Why ? *Why : std::string("unreadable")) + ")",
                        EFI_INVALID_PARAMETER));
      return false;
    }
    if (Char == 0) {
      return true;
    }
    Text += Char;
  }
  Misuse(WithStatus("String " + Hex(String) + " has no null within " +
                        std::to_string(MAX_CONSOLE_STRING) + " characters",
                    EFI_INVALID_PARAMETER));
  return false;
}

// One rendered character: kept, and the cursor moved as an 80x25 console moves it, the last
// row scrolling.
void Console::Show(Output &Stream, char16_t Char) {
  if (Stream.Shown.Text.size() < MAX_CONSOLE_TEXT) {
    Stream.Shown.Text += Char;
  } else {
    Stream.Shown.Dropped++;
  }
  efi::SimpleTextOutputMode &Mode = Stream.Mode;
  if (Char == CARRIAGE_RETURN) {
    Mode.CursorColumn = 0;
  } else if (Char == BACKSPACE) {
    Mode.CursorColumn -= Mode.CursorColumn > 0 ? 1 : 0;
  } else if (Char == LINE_FEED || ++Mode.CursorColumn == CONSOLE_COLUMNS) {
    Mode.CursorColumn = Char == LINE_FEED ? Mode.CursorColumn : 0;
    Mode.CursorRow = Mode.CursorRow + 1 < CONSOLE_ROWS ? Mode.CursorRow + 1 : CONSOLE_ROWS - 1;
  }
}

// UEFI 12.4.2: the cursor to (0, 0) and the screen cleared.
uint64_t Console::Reset(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args) {
  Args = {Cpu.X(0), Cpu.X(1)};
  if (!ThisIs(Args[0], Stream.Protocol, Stream.Shown.Name)) {
    return EFI_INVALID_PARAMETER;
  }
  Stream.Mode.Mode = 0;
  Stream.Mode.CursorColumn = Stream.Mode.CursorRow = 0;
  Store(Cpu, Stream);
  return EFI_SUCCESS;
}

// UEFI 12.4.3: every character with a glyph is shown, the others skipped with
// EFI_WARN_UNKNOWN_GLYPH.
uint64_t Console::OutputString(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args) {
  Args = {Cpu.X(0), Cpu.X(1)};
  std::u16string Text;
  if (!ThisIs(Args[0], Stream.Protocol, Stream.Shown.Name) || !ReadString(Cpu, Args[1], Text)) {
    return EFI_INVALID_PARAMETER;
  }
  bool Unknown = false;
  for (const char16_t Char : Text) {
    if (ConsoleRenders(Char)) {
      Show(Stream, Char);
    } else {
      Unknown = true;
      Stream.Shown.Unrendered++;
    }
  }
  Store(Cpu, Stream);
  return Unknown ? EFI_WARN_UNKNOWN_GLYPH : EFI_SUCCESS;
}

// UEFI 12.4.4: EFI_UNSUPPORTED when some character has no glyph.
uint64_t Console::TestString(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args) {
  Args = {Cpu.X(0), Cpu.X(1)};
  std::u16string Text;
  if (!ThisIs(Args[0], Stream.Protocol, Stream.Shown.Name) || !ReadString(Cpu, Args[1], Text)) {
    return EFI_INVALID_PARAMETER;
  }
  for (const char16_t Char : Text) {
    if (!ConsoleRenders(Char)) {
      return EFI_UNSUPPORTED;
    }
  }
  return EFI_SUCCESS;
}

// UEFI 12.4.5: the geometry of a mode below MaxMode; EFI_UNSUPPORTED for any other.
uint64_t Console::QueryMode(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args) {
  Args = {Cpu.X(0), Cpu.X(1), Cpu.X(2), Cpu.X(3)};
  if (!ThisIs(Args[0], Stream.Protocol, Stream.Shown.Name)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Args[1] >= static_cast<uint64_t>(Stream.Mode.MaxMode)) {
    return EFI_UNSUPPORTED;
  }
  DriverMemory Guest(Cpu, Memory);
  for (const uint64_t Pointer : {Args[2], Args[3]}) {
    if (const auto Why = Guest.Refusal(Pointer, 8, true); Pointer == 0 || Why) {
      Misuse(WithStatus((Pointer == Args[2] ? "Columns " : "Rows ") + Hex(Pointer) +
                            " is not writable" + (Why ? " (" + *Why + ")" : std::string()),
                        EFI_INVALID_PARAMETER));
      return EFI_INVALID_PARAMETER;
    }
  }
  Guest.GuestWrite64(Args[2], CONSOLE_COLUMNS);
  Guest.GuestWrite64(Args[3], CONSOLE_ROWS);
  return EFI_SUCCESS;
}

// UEFI 12.4.6: a mode below MaxMode, the screen cleared and the cursor at (0, 0).
uint64_t Console::SetMode(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args) {
  Args = {Cpu.X(0), Cpu.X(1)};
  if (!ThisIs(Args[0], Stream.Protocol, Stream.Shown.Name)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Args[1] >= static_cast<uint64_t>(Stream.Mode.MaxMode)) {
    return EFI_UNSUPPORTED;
  }
  Stream.Mode.Mode = static_cast<int32_t>(Args[1]);
  Stream.Mode.CursorColumn = Stream.Mode.CursorRow = 0;
  Store(Cpu, Stream);
  return EFI_SUCCESS;
}

// UEFI 12.4.7: a foreground and a background colour; EFI_UNSUPPORTED for undefined bits.
uint64_t Console::SetAttribute(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args) {
  Args = {Cpu.X(0), Cpu.X(1)};
  if (!ThisIs(Args[0], Stream.Protocol, Stream.Shown.Name)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Args[1] & ~CONSOLE_ATTRIBUTE_MASK) != 0) {
    return EFI_UNSUPPORTED;
  }
  Stream.Mode.Attribute = static_cast<int32_t>(Args[1]);
  Store(Cpu, Stream);
  return EFI_SUCCESS;
}

// UEFI 12.4.8: the cursor to (0, 0).
uint64_t Console::ClearScreen(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args) {
  Args = {Cpu.X(0)};
  if (!ThisIs(Args[0], Stream.Protocol, Stream.Shown.Name)) {
    return EFI_INVALID_PARAMETER;
  }
  Stream.Mode.CursorColumn = Stream.Mode.CursorRow = 0;
  Store(Cpu, Stream);
  return EFI_SUCCESS;
}

// UEFI 12.4.9: EFI_UNSUPPORTED for a position outside the 80x25 mode.
uint64_t Console::SetCursorPosition(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args) {
  Args = {Cpu.X(0), Cpu.X(1), Cpu.X(2)};
  if (!ThisIs(Args[0], Stream.Protocol, Stream.Shown.Name)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Args[1] >= static_cast<uint64_t>(CONSOLE_COLUMNS) ||
      Args[2] >= static_cast<uint64_t>(CONSOLE_ROWS)) {
    return EFI_UNSUPPORTED;
  }
  Stream.Mode.CursorColumn = static_cast<int32_t>(Args[1]);
  Stream.Mode.CursorRow = static_cast<int32_t>(Args[2]);
  Store(Cpu, Stream);
  return EFI_SUCCESS;
}

// UEFI 12.4.10: Visible is a BOOLEAN, its low byte.
uint64_t Console::EnableCursor(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args) {
  Args = {Cpu.X(0), Cpu.X(1) & 0xFF};
  if (!ThisIs(Args[0], Stream.Protocol, Stream.Shown.Name)) {
    return EFI_INVALID_PARAMETER;
  }
  Stream.Mode.CursorVisible = Args[1] != 0 ? 1 : 0;
  Store(Cpu, Stream);
  return EFI_SUCCESS;
}

} // namespace board
