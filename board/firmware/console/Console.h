// The firmware's consoles: ConIn as EFI_SIMPLE_TEXT_INPUT_PROTOCOL and
// EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL (UEFI 2.10 sections 12.3 and 12.2) over the board's keyboard,
// the keystrokes --keys queued, and ConOut and StdErr as EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL on an
// 80x25 text console (section 12.4), whose OutputString text is kept per stream for the report.
// Every member is a trap of the console range; each call is recorded like a boot service's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board/base/Guids.h"
#include "board/firmware/console/Keyboard.h"
#include "board/firmware/dispatch/CallLog.h"
#include "board/firmware/dispatch/FaultPlan.h"
#include "board/firmware/memory/Pool.h"
#include "board/firmware/tables/FirmwareTables.h"
#include "board/machine/Machine.h"

namespace board {

// The console range's slots: ConIn's two functions, then ConOut's nine, then StdErr's nine, then
// ConIn's five of the extended input protocol.
constexpr unsigned CONSOLE_IN_SLOTS = 0;
constexpr unsigned CONSOLE_OUT_SLOTS = CONSOLE_IN_SLOTS + efi::SIMPLE_TEXT_INPUT_MEMBERS;
constexpr unsigned STANDARD_ERROR_SLOTS = CONSOLE_OUT_SLOTS + efi::SIMPLE_TEXT_OUTPUT_MEMBERS;
constexpr unsigned CONSOLE_IN_EX_SLOTS = STANDARD_ERROR_SLOTS + efi::SIMPLE_TEXT_OUTPUT_MEMBERS;
constexpr unsigned CONSOLE_SLOTS = CONSOLE_IN_EX_SLOTS + efi::SIMPLE_TEXT_INPUT_EX_MEMBERS;

// ReadKeyStroke answers EFI_NOT_READY this many times in a row with no keystroke left before the
// board takes the program for one that waits for a key no one will type, and ends the run.
constexpr uint64_t MAX_EMPTY_KEY_POLLS = 100000;
// RegisterKeyNotify keeps at most this many registrations.
constexpr size_t MAX_KEY_NOTIFIES = 64;

// The one text mode, mode 0 (UEFI 12.4: every console supports 80x25 as mode 0).
constexpr int32_t CONSOLE_COLUMNS = 80;
constexpr int32_t CONSOLE_ROWS = 25;
// EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK), and the attributes UEFI 12.4.7 defines: a foreground
// colour in bits 0-3 and a background colour in bits 4-6.
constexpr int32_t CONSOLE_DEFAULT_ATTRIBUTE = 0x07;
constexpr uint64_t CONSOLE_ATTRIBUTE_MASK = 0x7F;
// The mode each output console starts in.
constexpr efi::SimpleTextOutputMode CONSOLE_INITIAL_MODE = {1, 0, CONSOLE_DEFAULT_ATTRIBUTE, 0, 0,
                                                            1, {}};

// Text the board keeps per stream; what comes past it is counted, not kept.
constexpr size_t MAX_CONSOLE_TEXT = 65536;
// A string OutputString or TestString reads ends within this many characters.
constexpr uint64_t MAX_CONSOLE_STRING = 16384;

// What an output console showed.
struct ConsoleStream {
  const char *Name;        // "ConOut", "StdErr"
  std::u16string Text;     // the characters it rendered, up to MAX_CONSOLE_TEXT
  uint64_t Dropped = 0;    // rendered past MAX_CONSOLE_TEXT
  uint64_t Unrendered = 0; // characters it has no glyph for, skipped
};

class Console : public TrapHandler {
public:
  Console(const Pool &Memory, Journal &Record) : Memory(Memory), Record(Record), Log(Record) {}

  // Slot: the index in the console range.
  Verdict OnTrap(unsigned Slot, Machine &Cpu) override;
  // Faults injected by name (--fail): a call the plan picks returns its status unserved.
  void UseFaults(FaultPlan &Plan) { Planned = &Plan; }
  // Every member as the calls list names it: "ConIn.Reset", "ConOut.OutputString", ...
  static std::vector<std::string> MemberNames();

  const std::vector<ServiceCall> &Calls() const { return Log.Calls(); }
  std::vector<ServiceCall> TakeCalls() { return Log.TakeCalls(); }
  // ConOut, then StdErr.
  std::vector<ConsoleStream> Streams() const { return {Out[0].Shown, Out[1].Shown}; }
  // The name of the Simple Text Output member of Index (UEFI 12.4.1 member order).
  static const char *OutputMemberName(unsigned Index) { return OUTPUT_NAMES[Index]; }

  // The keystrokes the keyboard holds for ReadKeyStroke and ReadKeyStrokeEx, in order.
  void Type(const std::vector<KeyStroke> &Keys) { Typed = Keys; }
  // Whether a keystroke is waiting: ConIn's WaitForKey is signalled while one is.
  bool KeyPending() const { return Read < Typed.size(); }
  // Keystrokes queued, and read so far.
  size_t KeysTyped() const { return Typed.size(); }
  size_t KeysRead() const { return Read; }

private:
  struct Output {
    uint64_t Protocol, ModeAddress;
    efi::SimpleTextOutputMode Mode;
    ConsoleStream Shown;
  };
  using Member = uint64_t (Console::*)(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args);
  static const Member OUTPUT_MEMBERS[efi::SIMPLE_TEXT_OUTPUT_MEMBERS];
  static const char *const OUTPUT_NAMES[efi::SIMPLE_TEXT_OUTPUT_MEMBERS];

  const Pool &Memory;
  Journal &Record;
  CallLog Log;
  FaultPlan *Planned = nullptr;
  Output Out[2] = {
      {CONSOLE_OUT, CONSOLE_OUT_MODE, CONSOLE_INITIAL_MODE, {"ConOut", {}, 0, 0}},
      {STANDARD_ERROR, STANDARD_ERROR_MODE, CONSOLE_INITIAL_MODE, {"StdErr", {}, 0, 0}}};
  uint64_t Caller = 0;
  std::string Prefix; // "ConOut.OutputString: ", for the notes of the call being served

  void Misuse(const std::string &Text) {
    Record.Problem(NoteKind::ServiceMisuse, Caller, Prefix + Text);
  }
  bool ThisIs(uint64_t This, uint64_t Protocol, const char *Name);
  void Store(Machine &Cpu, const Output &Stream);
  bool ReadString(Machine &Cpu, uint64_t String, std::u16string &Text);
  void Show(Output &Stream, char16_t Char);

  std::vector<KeyStroke> Typed;
  size_t Read = 0;
  uint64_t EmptyPolls = 0;           // EFI_NOT_READY answers since the last keystroke read
  std::vector<uint64_t> KeyNotifies; // RegisterKeyNotify's handles still registered
  uint64_t NextNotifyHandle = 0;
  std::optional<Verdict> Ending; // set by a member that ends the run

  uint64_t ConInMember(unsigned Index, Machine &Cpu, std::vector<uint64_t> &Args);
  uint64_t ConInExMember(unsigned Index, Machine &Cpu, std::vector<uint64_t> &Args);
  // The next keystroke into Key (efi::KeyData when Ex); EFI_NOT_READY when none is left.
  uint64_t NextKey(Machine &Cpu, uint64_t Key, bool Ex);
  uint64_t Reset(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args);
  uint64_t OutputString(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args);
  uint64_t TestString(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args);
  uint64_t QueryMode(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args);
  uint64_t SetMode(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args);
  uint64_t SetAttribute(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args);
  uint64_t ClearScreen(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args);
  uint64_t SetCursorPosition(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args);
  uint64_t EnableCursor(Machine &Cpu, Output &Stream, std::vector<uint64_t> &Args);
};

// Whether the 80x25 console has a glyph for Char: the control codes UEFI 12.4.3 lists (BS, LF,
// CR), Basic Latin and Latin-1 printables, the arrows and the box-drawing, block and
// geometric-shape characters UEFI lists for text consoles.
bool ConsoleRenders(char16_t Char);

} // namespace board
