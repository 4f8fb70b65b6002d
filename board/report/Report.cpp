#include "board/report/Report.h"

#include "board/report/ReportCalls.h"
#include "board/report/ReportFirmware.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <optional>
#include <set>

#include "board/base/Guids.h"
#include "board/base/Hex.h"
#include "board/boot/SettingWords.h"
#include "board/firmware/events/EventTable.h"
#include "board/soc/Ahci.h"
#include "board/soc/ConfigWord.h"

namespace board {

namespace {

// The vendor registers each controller is programmed through (the SoC's VENDOR_PROGRAM), by
// offset.
std::vector<uint64_t> VendorRegisters() {
  std::vector<uint64_t> Offsets;
  for (const VendorRequirement &Register : VENDOR_PROGRAM) {
    Offsets.push_back(Register.Offset);
  }
  std::sort(Offsets.begin(), Offsets.end());
  return Offsets;
}

std::string Status(uint64_t Value) { return StatusName(Value) + " (" + Hex(Value, 16) + ")"; }

// Clears the offset bits, which needs SATA_WINDOW to be a power of two and each controller base to
// be aligned to it. With a window of 0x10000, for example, an address ending in 1200A8 gives a
// base ending in 120000.
uint64_t ControllerOf(uint64_t Address) { return Address & ~(SATA_WINDOW - 1); }

// Tests the configuration word, then the UART, and takes whatever remains for a SATA register, so
// a new kind of device needs its own test before the last return.
std::string RegisterName(uint64_t Address) {
  if (Address == SOC_CONFIG_WORD)
    return "SoC configuration word";
  if (UART_REGION.Contains(Address)) {
    // The lookup wants an offset, not an address, and gives null for an offset it has no name for;
    // the offset itself is printed then.
    const char *Name = Pl011RegisterName(Address - UART_BASE);
    return Name != nullptr ? Name : "UART +" + Hex(Address - UART_BASE, 3);
  }
  // The base is cut with SATA_WINDOW but the offset with a fixed 0xFFFF: the two parts add up to
  // the address only while the window is 0x10000.
  return "SATA " + Hex(ControllerOf(Address)) + " +" + Hex(Address & 0xFFFF, 2);
}

const char *OnOff(uint32_t Value, uint32_t Bit) { return (Value & Bit) != 0 ? "on" : "off"; }

// A register missing from the map reads as 0, so the report shows no difference between one that
// was not recorded and one that holds 0.
uint64_t ValueIn(const std::map<uint64_t, uint64_t> &Registers, uint64_t Address) {
  auto It = Registers.find(Address);
  return It == Registers.end() ? 0 : It->second;
}

// Prints what the UART's state amounts to, whoever set it. Baud is empty when no rate can be
// worked out, and the error is left out with it, since there is nothing to compare.
void LineInForce(std::ostream &Out, const BoardConfig &Config, const Pl011Line &L) {
  const LineFigures F = LineFiguresOf(Config, L);
  Out << "          line in force: ";
  if (F.Baud) {
    // The cast drops the fraction for display only; the percentage was worked out from the
    // unrounded rate.
    Out << static_cast<uint64_t>(*F.Baud) << " baud (" << F.Error << " % against " << UART_BAUD
        << ")";
  } else {
    Out << "no baud rate";
  }
  Out << " from " << F.ClockHz << " Hz, UARTIBRD " << L.Ibrd << ", UARTFBRD " << L.Fbrd << "; "
      << FrameText(L.LcrH) << ", FIFOs " << OnOff(L.LcrH, UARTLCR_H_FEN) << "; UARTEN "
      << OnOff(L.Cr, UARTCR_UARTEN) << ", TXE " << OnOff(L.Cr, UARTCR_TXE) << ", RXE "
      << OnOff(L.Cr, UARTCR_RXE) << "\n";
}

// What the driver did to the UART in one load, and the line the UART runs at its end: the
// line is read from the UART's state, never assumed from what the driver did.
void SerialSummary(std::ostream &Out, const ReportInput &In, unsigned Run) {
  const BootResult &R = *In.Result;
  const uint64_t Word = In.Config->PllWord;
  const uint64_t Ratio = PllRatio(Word);
  Out << "Serial    configuration word " << Hex(Word, 16) << ": PLL ratio " << Ratio
      << ", UART clock " << UartClockHz(Word) << " Hz\n";
  // Programming is a write to the line or control registers; data written to UARTDR is not.
  uint64_t Polls = 0, Writes = 0, DataWrites = 0, UartAccesses = 0;
  for (const auto &Access : R.Accesses) {
    if (Access.Run == Run && UART_REGION.Contains(Access.Address)) {
      const bool Data = Access.Address == UART_BASE + UARTDR;
      Polls += (!Access.Write && Access.Address == UART_BASE + UARTFR) ? Access.Count : 0;
      Writes += Access.Write && !Data ? Access.Count : 0;
      DataWrites += Access.Write && Data ? Access.Count : 0;
      UartAccesses += Access.Count;
    }
  }
  const RunResult &Info = R.Runs[Run];
  const auto After = [&Info](uint64_t Offset) {
    return ValueIn(Info.RegistersAfter, UART_BASE + Offset);
  };
  // The words come from the UART's state at the end of the load, not from what was written.
  const auto Divisors = ExpectedDivisors(Word);
  const Pl011Line &L = Info.UartLine;
  const bool Wanted = Divisors && L.Ibrd == Divisors->first && L.Fbrd == Divisors->second &&
                      L.LcrH == UARTLCR_H_8N1_FIFO && L.Cr == UARTCR_ENABLE_TX_RX;
  const std::string Line =
      Wanted ? std::to_string(UART_BAUD) + " 8N1 with FIFOs" : std::string("other settings");
  if (Writes == 0) {
    // A UART whose registers the image read and left as they were is left alone; one it never
    // read (only the configuration word, or data alone written) it did not program at all.
    const bool Read = UartAccesses > DataWrites;
    Out << "          " << (Read ? "left alone" : "not programmed by the image")
        << (Ratio == 0 ? " (no UART clock)" : "") << ": at " << Line << ", "
        << Plural(Polls, "status poll") << "\n";
  } else {
    Out << "          programmed to " << (Wanted ? Line : std::string("UNEXPECTED settings"))
        << ": UARTIBRD " << After(UARTIBRD) << ", UARTFBRD " << After(UARTFBRD) << ", UARTLCR_H "
        << Hex(After(UARTLCR_H), 2) << ", UARTCR " << Hex(After(UARTCR), 3) << ", after "
        << Plural(Polls, "status poll") << "\n";
  }
  LineInForce(Out, *In.Config, Info.UartLine);
  if (DataWrites != 0 || !Info.UartSent.Bytes.empty()) {
    const UartText &Sent = Info.UartSent;
    Out << "          sent " << Plural(Sent.Bytes.size() + Sent.Dropped, "character");
    if (!Sent.Bytes.empty()) {
      Out << ": \"" << Printable(Sent.Bytes) << "\"";
    }
    if (Sent.Dropped != 0) {
      Out << " and " << Sent.Dropped << " more, not kept";
    }
    const uint64_t Unsent =
        DataWrites - std::min<uint64_t>(DataWrites, Sent.Bytes.size() + Sent.Dropped);
    if (Unsent != 0) {
      Out << (Sent.Bytes.empty() ? "; " : "; and ") << Plural(Unsent, "UARTDR write")
          << " while the UART or its transmitter was disabled, not sent";
    }
    Out << "\n";
  }
}

// The registers of one controller in the order the load first wrote them, then the vendor
// registers it did not write.
std::vector<uint64_t> ProgrammingOrder(const BootResult &R, unsigned Run, uint64_t Base) {
  std::vector<uint64_t> Order;
  for (const auto &Access : R.Accesses) {
    // The HBA's own registers are the ports section's (SataPortSummary), not the program's.
    if (Access.Run == Run && Access.Write && ControllerOf(Access.Address) == Base &&
        !Ahci::HbaRegister(Access.Address - Base) &&
        std::find(Order.begin(), Order.end(), Access.Address - Base) == Order.end()) {
      Order.push_back(Access.Address - Base);
    }
  }
  for (uint64_t Offset : VendorRegisters()) {
    if (std::find(Order.begin(), Order.end(), Offset) == Order.end())
      Order.push_back(Offset);
  }
  return Order;
}

// Each controller as one load left it: before is the state the load found.
void SataSummary(std::ostream &Out, const BootResult &R, unsigned Run) {
  // The first load starts from the registers the boot began with, a later one from what the load
  // before it left. The test for 0 also keeps Run - 1 from wrapping.
  const auto &Before = Run == 0 ? R.InitialRegisters : R.Runs[Run - 1].RegistersAfter;
  const auto &After = R.Runs[Run].RegistersAfter;
  Out << "SATA      controller   register  before      after\n";
  for (uint64_t Base : SATA_BASES) {
    bool Touched = false;
    for (const auto &Access : R.Accesses) {
      Touched |= Access.Run == Run && ControllerOf(Access.Address) == Base;
    }
    // Devices are not split by load, so the table of every load gets the same answer here. Only a
    // device's first window is compared with the base, and the test for an empty list must come
    // before Windows[0].
    bool Published = false;
    for (const auto &Device : R.Devices) {
      Published |= !Device.Windows.empty() && Device.Windows[0].Minimum == Base;
    }
    const char *State = !Touched    ? "untouched"
                        : Published ? "programmed, published"
                                    : "programmed, not published";
    Out << "          " << Hex(Base) << "    " << State << "\n";
    if (!Touched) {
      continue;
    }
    for (uint64_t Offset : ProgrammingOrder(R, Run, Base)) {
      Out << "                       " << Hex(Offset, 2) << "      "
          << Hex(ValueIn(Before, Base + Offset), 8) << "  " << Hex(ValueIn(After, Base + Offset), 8)
          << "\n";
    }
  }
}

// " Function file:line" of an instruction, or nothing without a debug copy.
std::string SourceOf(const SourceMap *Sources, uint64_t Pc) {
  const std::string Line = Sources == nullptr ? std::string() : Sources->Describe(Pc);
  return Line.empty() ? Line : " " + Line;
}

// "(pc 0x... Function file:line)", with the count of a run of events from that pc.
// Inlined code is followed by the functions it was inlined into.
std::string At(const SourceMap *Sources, uint64_t Pc, uint64_t Count, const std::string &Last) {
  std::string Text = "  (pc " + Hex(Pc) + SourceOf(Sources, Pc);
  if (Count > 1) {
    Text += ", " + std::to_string(Count) + " times" + (Last.empty() ? "" : ", the last " + Last);
  }
  return Text + ")" + InlinedText(Sources, Pc);
}

std::string AccessLine(const DeviceAccess &A, const SourceMap *Sources) {
  const int Digits = static_cast<int>(A.Width * 2);
  const bool Same = A.LastAddress == A.Address && A.LastValue == A.Value;
  // A character written to UARTDR is shown as the text it is.
  const std::string Character =
      A.Write && A.Address == UART_BASE + UARTDR
          ? " \"" + Printable(std::string(1, static_cast<char>(A.Value & UARTDR_DATA))) + "\""
          : "";
  return std::string(A.Write ? "write" : "read") + std::to_string(A.Width * 8) + " " +
         Hex(A.Address) + " " + Hex(A.Value, Digits) + "  " + RegisterName(A.Address) + Character +
         At(Sources, A.Pc, A.Count,
            Same ? "" : Hex(A.LastAddress) + " " + Hex(A.LastValue, Digits));
}

// The call decoded as the Calls section shows it (ReportCalls.cpp).
std::string CallLine(const ServiceCall &C, const SourceMap *Sources) {
  const bool Same = C.LastArgs == C.Args && C.LastStatus == C.Status;
  return "call " + CallText(C) + At(Sources, C.Pc, C.Count, Same ? "" : LastCallText(C));
}

std::string StoreLine(const BootResult &R, const PoolStore &S, const SourceMap *Sources) {
  // Allocation is an index into R.Allocations and is not checked here, but the number printed is
  // that entry's Call, the one the rest of the report uses. The offset is decimal, unlike the
  // addresses elsewhere in the trace.
  const auto Place = [&R](unsigned Allocation, uint64_t Offset) {
    return "pool allocation " + std::to_string(R.Allocations[Allocation].Call) + " +" +
           std::to_string(Offset);
  };
  const bool Same = S.LastAllocation == S.Allocation && S.LastOffset == S.Offset;
  return "store" + std::to_string(S.Width * 8) + " " + Place(S.Allocation, S.Offset) +
         At(Sources, S.Pc, S.Count, Same ? "" : "at " + Place(S.LastAllocation, S.LastOffset));
}

// Every event in sequence order: each list is recorded in that order already, so the three are
// merged as they stand.
void Trace(std::ostream &Out, const BootResult &R, const SourceMap *Sources) {
  // Counts the lines that follow, not the repeats folded into them: a poll repeated 500 times from
  // one pc can be a single event here.
  Out << "Trace     " << Plural(R.Accesses.size() + R.Calls.size() + R.Stores.size(), "event")
      << "\n";
  // One cursor per list. An exhausted list offers NONE, which loses against any real number, and
  // the loop ends when all three do; no event may therefore carry UINT64_MAX as its Seq. Accesses
  // 1 and 4, call 2 and store 3 come out as access, call, store, access.
  size_t A = 0, C = 0, S = 0;
  constexpr uint64_t NONE = UINT64_MAX;
  for (;;) {
    const uint64_t SeqA = A < R.Accesses.size() ? R.Accesses[A].Seq : NONE;
    const uint64_t SeqC = C < R.Calls.size() ? R.Calls[C].Seq : NONE;
    const uint64_t SeqS = S < R.Stores.size() ? R.Stores[S].Seq : NONE;
    const uint64_t Next = std::min({SeqA, SeqC, SeqS});
    if (Next == NONE) {
      break;
    }
    // Exactly one cursor moves in each pass, the one whose event is printed. Should two lists hold
    // the same number, the other event is still there for the next pass.
    Out << "          "
        << (Next == SeqA   ? AccessLine(R.Accesses[A++], Sources)
            : Next == SeqC ? CallLine(R.Calls[C++], Sources)
                           : StoreLine(R, R.Stores[S++], Sources))
        << "\n";
  }
}

// Label: "Image     ", or with several images "Image 2   " and the file on a line of its own.
void ImageSummary(std::ostream &Out, const PeImage &Image, const std::string &Label) {
  const char *Subsystem = SubsystemName(Image.Subsystem);
  Out << Label << Image.File.size() << " bytes, " << Image.SizeOfImage
      << " in memory; PE32+ AArch64, subsystem " << Image.Subsystem << " ("
      << (Subsystem != nullptr ? Subsystem : "no EFI image") << "), entry RVA "
      << Hex(Image.EntryRva, 0) << "\n          sections:";
  for (const auto &Section : Image.Sections) {
    Out << " " << Section.Name << " " << Hex(Section.VirtualSize, 0) << " " << Section.Protection()
        << ";";
  }
  Out << "\n";
}

void OptionsSummary(std::ostream &Out, const BoardConfig &Config, size_t Images) {
  // The heading is nine characters wide because each entry brings its own leading space; the
  // values then start in column ten like those of the other sections. The same holds for the
  // faults.
  Out << "Options  ";
  for (const auto &S : SettingsOf(Config, Images)) {
    Out << " " << S.Name << " " << S.Value << ";";
  }
  Out << "\nFaults   ";
  const auto Faults = FaultsOf(Config);
  for (const auto &Fault : Faults) {
    Out << " " << Fault << ";";
  }
  Out << (Faults.empty() ? " none\n" : "\n");
}

// One load: where it was laid out, what it did to the UART and the controllers, how it ended.
void LoadSummary(std::ostream &Out, const ReportInput &In, unsigned Run) {
  const BootResult &R = *In.Result;
  const RunResult &Info = R.Runs[Run];
  // With several images each load names its file; so does each the boot manager loaded.
  const bool Named = In.Images.size() > 1 || Info.Image >= ImagesOf(In).size();
  const std::string File = Named ? Printable(Info.FileName) + " " : "";
  Out << "\nLoad " << std::left << std::setw(5) << Run + 1 << std::right << File << "at "
      << Hex(Info.LoadBase) << " (preferred " << Hex(Info.PreferredBase) << "), "
      << Info.RelocationsApplied << " relocations applied\n";
  // The SoC's sections only for the devices the load touched: an image that never reached the
  // UART or the controllers gets no lines about them.
  const auto Touched = [&R, Run](auto &&In) {
    return std::any_of(R.Accesses.begin(), R.Accesses.end(),
                       [&](const DeviceAccess &A) { return A.Run == Run && In(A.Address); });
  };
  if (Touched([](uint64_t A) { return A == SOC_CONFIG_WORD || UART_REGION.Contains(A); })) {
    SerialSummary(Out, In, Run);
  }
  if (Touched([](uint64_t A) { return A >= SATA_LOWEST && A - SATA_LOWEST < SATA_SPAN; })) {
    SataSummary(Out, R, Run);
  }
  LoadSataPorts(Out, Info);
  uint64_t Accesses = 0;
  for (const auto &A : R.Accesses)
    Accesses += A.Run == Run ? A.Count : 0;
  // "Entry N", not "Exit N": the number is the load, which a reader must not take for an
  // exit code.
  const bool Killed = R.Killed && Run + 1 == R.Runs.size();
  const bool Interrupted = R.Interrupted && Run + 1 == R.Runs.size();
  Out << "Entry " << Run + 1 << "   "
      << (Info.Returned            ? "returned " + Status(Info.Status)
          : !Info.Reset.empty()    ? "ended: " + Info.Reset
          : !Info.HandOver.empty() ? "ended: " + Info.HandOver
          : Killed                 ? std::string("ended by the debugger (kill)")
          : Interrupted            ? std::string("interrupted (SIGINT)")
                                   : std::string("never returned"))
      << (Info.Unloaded ? "; image unloaded" : "") << "\n";
  Out << "          " << Info.Instructions << " instructions, " << ByteCount(Info.StackUsed)
      << " of stack, " << Accesses << " device access" << (Accesses == 1 ? "" : "es") << "\n";
}

// The problems, then the warnings, each in the order they were raised.
void NoteSummary(std::ostream &Out, const ReportInput &In) {
  const BootResult &R = *In.Result;
  for (const NoteLevel Level : {NoteLevel::Problem, NoteLevel::Warning}) {
    unsigned Count = 0;
    const char *Heading = Level == NoteLevel::Problem ? "\nProblems  " : "\nWarnings  ";
    for (const auto &Entry : R.Notes) {
      if (Entry.Level == Level) {
        Out << (Count++ ? "          " : Heading) << NoteText(In.Sources, Entry) << "\n";
      }
    }
    for (size_t Run = 0; Level == NoteLevel::Problem && Run < R.Runs.size(); Run++) {
      // Every stop names its reason above; this only guards against one that did not.
      if (!R.Runs[Run].Returned && R.Runs[Run].Reset.empty() && R.Runs[Run].HandOver.empty() &&
          Count == 0 && !R.Killed && !R.Interrupted) {
        Out << Heading << "the entry of load " << Run + 1 << " never returned\n";
        Count++;
      }
    }
    if (Count == 0 && Level == NoteLevel::Problem) {
      Out << Heading << "none\n";
    }
  }
}

} // namespace

// Without a rate, Baud stays empty and Error an empty string, so a caller must test Baud before
// using either.
LineFigures LineFiguresOf(const BoardConfig &Config, const Pl011Line &Line) {
  LineFigures F{UartClockHz(Config.PllWord), std::nullopt, ""};
  F.Baud = BaudRate(F.ClockHz, Line);
  if (F.Baud) {
    char Text[32];
    // The sign is always printed: a rate 1 % above UART_BAUD gives "+1.00", one 1 % below gives
    // "-1.00".
    std::snprintf(Text, sizeof Text, "%+.2f", (*F.Baud - UART_BAUD) / UART_BAUD * 100.0);
    F.Error = Text;
  }
  return F;
}

std::string NoteText(const SourceMap *Sources, const Note &Entry) {
  const std::string Line =
      Sources == nullptr || !Entry.Pc ? std::string() : Sources->Describe(*Entry.Pc);
  return NoteLine(Entry) + (Line.empty() ? "" : " [" + Line + "]") +
         (Entry.Pc ? InlinedText(Sources, *Entry.Pc) : std::string());
}

std::string InlinedText(const SourceMap *Sources, uint64_t Pc) {
  std::string Text;
  for (const std::string &Outer :
       Sources == nullptr ? std::vector<std::string>() : Sources->Inlined(Pc)) {
    Text += (Text.empty() ? " inlined in " : ", in ") + Outer;
  }
  return Text;
}

std::vector<Setting> SettingsOf(const BoardConfig &C, size_t Images) {
  const auto Registers = [](const auto &Map, bool Uart) {
    std::string Text;
    for (const auto &[Address, Value] : Map) {
      const char *Name = Uart ? Pl011RegisterName(Address) : nullptr;
      Text +=
          (Text.empty() ? "" : " ") + (Name ? std::string(Name) : Hex(Address)) + "=" + Hex(Value);
    }
    return Text;
  };
  // The CPU's rate on the clock that timers, Stall and GetTime run on.
  const uint64_t Rate = INSTRUCTIONS_PER_SECOND;
  const char *Txfe = WordOf(TXFE_MODES, C.Txfe);
  return {{"loadBase", "load base", Hex(C.LoadBase)},
          {"configurationWord", "configuration word", Hex(C.PllWord)},
          {"uartPowerOn", "UART at power-on",
           // No register set: the PL011's reset values, the first preset.
           C.UartRegisters.empty() ? UartPresets().front().Word : Registers(C.UartRegisters, true)},
          {"txfe", "TXFE",
           std::string(Txfe) + (C.Txfe == TxfeMode::AfterReads
                                    ? " " + std::to_string(C.TxfeAfterReads) + " reads"
                                    : "")},
          {"busyAfterTxfe", "BUSY after TXFE", std::to_string(C.BusyAfterTxfe)},
          {"sataPowerOn", "SATA at power-on",
           C.SataRegisters.empty() ? "0" : Registers(C.SataRegisters, false)},
          {"poolAlignment", "pool alignment", std::to_string(C.PoolAlignment)},
          {"poolGuard", "pool guard", WordOf(POOL_GUARDS, C.PoolGuard)},
          {"loads", "loads", C.LoadTwice ? "2" : std::to_string(Images)},
          {"budget", "budget", std::to_string(C.InstructionBudget)},
          {"instructionsPerSecond", "instructions per second", std::to_string(Rate)},
          {"notifyBudget", "notify budget", std::to_string(MAX_NOTIFY_CALLS)}};
}

const char *AllocFaultName(AllocFault Fault) {
  // There is no default case, so a compiler can warn when a new enumerator has no name here. The
  // return after the switch catches a value outside the enumeration.
  switch (Fault) {
  case AllocFault::None:
    return "none";
  case AllocFault::Fail:
    return "fail";
  case AllocFault::FailLeavingJunk:
    return "error-garbage";
  case AllocFault::SucceedNull:
    return "null";
  }
  return "?";
}

std::vector<std::string> FaultsOf(const BoardConfig &C) {
  std::vector<std::string> Out;
  for (const auto &[Call, Fault] : C.AllocFaults) {
    if (Fault != AllocFault::None)
      Out.push_back("AllocatePool call " + std::to_string(Call) + " " + AllocFaultName(Fault));
  }
  for (const auto &[Call, Status] : C.InstallStatuses) {
    Out.push_back("InstallMultipleProtocolInterfaces call " + std::to_string(Call) + " " +
                  StatusName(Status));
  }
  for (const ServiceFault &Fault : C.Failures) {
    Out.push_back(
        Fault.Service + " " +
        (Fault.Call == 0 ? std::string("every call") : "call " + std::to_string(Fault.Call)) + " " +
        StatusName(Fault.Status));
  }
  return Out;
}

std::vector<std::pair<std::string, const PeImage *>> ImagesOf(const ReportInput &In) {
  if (!In.Images.empty()) {
    return In.Images;
  }
  if (In.Image == nullptr) {
    return {}; // --boot from the disks alone
  }
  return {{In.ImagePath, In.Image}};
}

double GuestInstructionsPerSecond(const BootResult &Result) {
  return Result.EmulationSeconds > 0
             ? static_cast<double>(Result.GuestInstructions) / Result.EmulationSeconds
             : 0;
}

void WriteReport(std::ostream &Out, const ReportInput &In, bool WithTrace) {
  const BootResult &R = *In.Result;
  const auto Images = ImagesOf(In);
  Out << "Boot report for";
  for (const auto &[Path, Image] : Images) {
    Out << " " << Printable(Path);
  }
  if (Images.empty()) {
    Out << " the disks alone (--boot, no image on the command line)";
  }
  Out << "\n\n";
  for (size_t Index = 0; Index < Images.size(); Index++) {
    if (Images.size() == 1) {
      ImageSummary(Out, *Images[Index].second, "Image     ");
      continue;
    }
    std::string Label = "Image " + std::to_string(Index + 1);
    Label.resize(10, ' ');
    Out << Label << Printable(Images[Index].first) << "\n";
    ImageSummary(Out, *Images[Index].second, "          ");
  }
  OptionsSummary(Out, *In.Config, Images.size());
  for (unsigned Run = 0; Run < R.Runs.size(); Run++) {
    LoadSummary(Out, In, Run);
  }
  Out << "\n";
  HandleSummary(Out, R);
  Out << "\n";
  DiskSummary(Out, R);
  CapsuleSummary(Out, R);
  SataPortSummary(Out, R);
  ConsoleSummary(Out, R);
  VariableSummary(Out, In);
  DriverModelSummary(Out, R);
  FilesSummary(Out, R);
  BootSummary(Out, R);
  PoolSummary(Out, R);
  PagesSummary(Out, R);
  EventsSummary(Out, In);
  CallsSummary(Out, In);
  char Time[96];
  std::snprintf(Time, sizeof Time, "%.1f ms, %llu guest instructions, %.1f million a second",
                R.EmulationSeconds * 1000, static_cast<unsigned long long>(R.GuestInstructions),
                GuestInstructionsPerSecond(R) / 1e6);
  Out << "Emulation " << Time << "\n";
  if (WithTrace) {
    Out << "\n";
    Trace(Out, R, In.Sources);
  }
  NoteSummary(Out, In);
}

} // namespace board
