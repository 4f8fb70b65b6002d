#include "board/report/Report.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "board/base/Guids.h"
#include "board/base/Hex.h"
#include "board/soc/ConfigWord.h"

namespace board {

namespace {

constexpr uint64_t SATA_REGISTERS[] = {0xA8, 0xBC, 0xC0, 0xC8};

std::string Status(uint64_t Value) { return StatusName(Value) + " (" + Hex(Value, 16) + ")"; }

std::string RegisterName(uint64_t Address) {
  if (Address == SOC_CONFIG_WORD)
    return "SoC configuration word";
  if (UART_REGION.Contains(Address)) {
    const char *Name = Pl011RegisterName(Address - UART_BASE);
    return Name != nullptr ? Name : "UART +" + Hex(Address - UART_BASE, 3);
  }
  return "SATA " + Hex(Address & ~(SATA_WINDOW - 1), 8) + " +" + Hex(Address & 0xFFFF, 2);
}

const char *OnOff(uint32_t Value, uint32_t Bit) { return (Value & Bit) != 0 ? "on" : "off"; }

void LineInForce(std::ostream &Out, const ReportInput &In) {
  const Pl011Line &L = In.Result->UartLine;
  const LineFigures F = LineFiguresOf(In);
  Out << "          line in force: ";
  if (F.Baud) {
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

void SerialSummary(std::ostream &Out, const ReportInput &In, unsigned Run) {
  const BootResult &R = *In.Result;
  const uint64_t Word = In.Config->PllWord;
  const uint64_t Ratio = PllRatio(Word);
  Out << "Serial    configuration word " << Hex(Word, 16) << ": PLL ratio " << Ratio
      << ", UART clock " << UartClockHz(Word) << " Hz\n";
  uint64_t Polls = 0;
  bool Wrote = false;
  for (const auto &Access : R.Accesses) {
    if (Access.Run != Run || !UART_REGION.Contains(Access.Address)) {
      continue;
    }
    Polls += (!Access.Write && Access.Address == UART_BASE + UARTFR);
    Wrote |= Access.Write;
  }
  const auto Final = [&R](uint64_t Offset) {
    auto It = R.FinalRegisters.find(UART_BASE + Offset);
    return It == R.FinalRegisters.end() ? 0 : It->second;
  };
  if (Ratio == 0) {
    Out << "          left alone: no UART clock\n";
  } else if (!Wrote) {
    Out << "          left alone: already 115200 8N1 with FIFOs (UARTIBRD " << Final(UARTIBRD)
        << ", UARTFBRD " << Final(UARTFBRD) << ")\n";
  } else {
    const bool Is8N1 =
        Final(UARTLCR_H) == UARTLCR_H_8N1_FIFO && Final(UARTCR) == UARTCR_ENABLE_TX_RX;
    Out << "          programmed to " << (Is8N1 ? "115200 8N1 with FIFOs" : "UNEXPECTED settings")
        << ": UARTIBRD " << Final(UARTIBRD) << ", UARTFBRD " << Final(UARTFBRD) << ", UARTLCR_H "
        << Hex(Final(UARTLCR_H), 2) << ", UARTCR " << Hex(Final(UARTCR), 3) << ", after " << Polls
        << " status poll" << (Polls == 1 ? "" : "s") << "\n";
  }
  LineInForce(Out, In);
}

void SataSummary(std::ostream &Out, const BootResult &R) {
  Out << "SATA      controller   register  before      after\n";
  for (uint64_t Base : SATA_BASES) {
    bool Touched = false;
    for (const auto &Access : R.Accesses) {
      Touched |= (Access.Address & ~(SATA_WINDOW - 1)) == Base;
    }
    bool Published = false;
    for (const auto &Device : R.Devices) {
      Published |= !Device.Windows.empty() && Device.Windows[0].Minimum == Base;
    }
    const char *State = Published ? "programmed, published"
                        : Touched ? "programmed, not published"
                                  : "untouched";
    Out << "          " << Hex(Base, 8) << "   " << State << "\n";
    if (!Touched) {
      continue;
    }
    for (uint64_t Offset : SATA_REGISTERS) {
      const auto Value = [Base, Offset](const std::map<uint64_t, uint64_t> &Registers) {
        auto It = Registers.find(Base + Offset);
        return It == Registers.end() ? 0 : It->second;
      };
      Out << "                       " << Hex(Offset, 2) << "      "
          << Hex(Value(R.InitialRegisters), 8) << "  " << Hex(Value(R.FinalRegisters), 8) << "\n";
    }
  }
}

void HandleSummary(std::ostream &Out, const BootResult &R) {
  Out << "Handles   " << R.Handles.size() << "\n";
  for (size_t Index = 0; Index < R.Handles.size(); Index++) {
    const auto &Handle = R.Handles[Index];
    const auto &Device = R.Devices[Index];
    Out << "          " << Hex(Handle.Value, 16) << "\n";
    for (const auto &Entry : Handle.Protocols) {
      const std::string Name = ProtocolName(Entry.Guid);
      if (Entry.Guid == MMIO_DEVICE_PROTOCOL_GUID_BYTES) {
        Out << "            MMIO device  " << (Device.DeviceType.empty() ? "?" : Device.DeviceType)
            << " (type GUID in " << Device.DeviceTypeLocation << "), DMA mode " << Device.DmaMode
            << (Device.InitHook == 0 ? ", no init hook" : ", init hook set") << "\n";
        for (const auto &Window : Device.Windows) {
          Out << "                         window " << Hex(Window.Minimum, 8) << "-"
              << Hex(Window.Maximum, 8) << ", length " << Hex(Window.Length, 0) << ", "
              << (Window.AddressWidth != 0
                      ? std::to_string(Window.AddressWidth) + "-bit window"
                      : "granularity " + std::to_string(Window.Granularity) + ", no address width")
              << (Window.ResourceType == 0 ? ", memory" : ", other resource type") << "\n";
        }
      } else if (Entry.Guid == EFI_DEVICE_PATH_PROTOCOL_GUID_BYTES) {
        Out << "            device path  " << (Device.PathText.empty() ? "?" : Device.PathText)
            << "\n";
      } else {
        Out << "            " << Name << " at " << Hex(Entry.Interface, 16) << "\n";
      }
    }
    for (const auto &Problem : Device.Problems) {
      Out << "            PROBLEM: " << Problem << "\n";
    }
  }
}

void PoolSummary(std::ostream &Out, const BootResult &R) {
  uint64_t Bytes = 0;
  unsigned Freed = 0;
  std::set<uint32_t> Types;
  for (const auto &Allocation : R.Allocations) {
    Bytes += Allocation.Size;
    Freed += Allocation.Freed;
    Types.insert(Allocation.PoolType);
  }
  Out << "Pool      " << R.Allocations.size() << " allocation"
      << (R.Allocations.size() == 1 ? "" : "s") << ", " << ByteCount(Bytes);
  if (Types.size() == 1 && *Types.begin() == 4) {
    Out << ", all EfiBootServicesData";
  } else if (!Types.empty()) {
    Out << ", pool types:";
    for (uint32_t Type : Types)
      Out << " " << Type;
  }
  Out << "; " << Freed << " freed, " << R.Allocations.size() - Freed << " live\n";
}

// " Function file:line" of an instruction, or nothing without a debug copy.
std::string SourceOf(const SourceMap *Sources, uint64_t Pc) {
  const std::string Line = Sources == nullptr ? std::string() : Sources->Describe(Pc);
  return Line.empty() ? Line : " " + Line;
}

void Trace(std::ostream &Out, const BootResult &R, const SourceMap *Sources) {
  struct Line {
    uint64_t Seq;
    std::string Text;
  };
  std::vector<Line> Lines;
  for (const auto &A : R.Accesses) {
    Lines.push_back({A.Seq, std::string(A.Write ? "write" : "read ") + std::to_string(A.Width * 8) +
                                " " + Hex(A.Address, 8) + " " +
                                Hex(A.Value, static_cast<int>(A.Width * 2)) + "  " +
                                RegisterName(A.Address) + "  (pc " + Hex(A.Pc, 0) +
                                SourceOf(Sources, A.Pc) + ")"});
  }
  for (const auto &C : R.Calls) {
    std::string Text = "call  " + C.Name + "(";
    for (size_t Index = 0; Index < C.Args.size(); Index++) {
      Text += (Index ? ", " : "") + Hex(C.Args[Index], 0);
    }
    Lines.push_back({C.Seq, Text + ") = " + StatusName(C.Status) + "  (pc " + Hex(C.Pc, 0) +
                                SourceOf(Sources, C.Pc) + ")"});
  }
  for (const auto &S : R.Stores) {
    Lines.push_back({S.Seq, "store" + std::to_string(S.Width * 8) + " pool allocation " +
                                std::to_string(R.Allocations[S.Allocation].Call) + " +" +
                                std::to_string(S.Offset) + "  (pc " + Hex(S.Pc, 0) +
                                SourceOf(Sources, S.Pc) + ")"});
  }
  std::sort(Lines.begin(), Lines.end(), [](const Line &A, const Line &B) { return A.Seq < B.Seq; });
  Out << "Trace     " << Lines.size() << " events\n";
  for (const auto &L : Lines) {
    Out << "          " << L.Text << "\n";
  }
}

} // namespace

LineFigures LineFiguresOf(const ReportInput &In) {
  LineFigures F{UartClockHz(In.Config->PllWord), std::nullopt, ""};
  F.Baud = BaudRate(F.ClockHz, In.Result->UartLine);
  if (F.Baud) {
    char Text[32];
    std::snprintf(Text, sizeof Text, "%+.2f", (*F.Baud - UART_BAUD) / UART_BAUD * 100.0);
    F.Error = Text;
  }
  return F;
}

std::string Annotated(const SourceMap *Sources, const std::string &Text) {
  return Sources == nullptr ? Text : Sources->Annotate(Text);
}

void WriteReport(std::ostream &Out, const ReportInput &In, bool WithTrace) {
  const PeImage &Image = *In.Image;
  const BootResult &R = *In.Result;
  Out << "Boot report for " << Printable(In.ImagePath) << "\n\n";
  Out << "Image     " << Image.File.size() << " bytes, " << Image.SizeOfImage
      << " in memory; PE32+ AArch64, subsystem 11 (EFI boot-service driver), entry RVA "
      << Hex(Image.EntryRva, 0) << "\n          sections:";
  for (const auto &Section : Image.Sections) {
    Out << " " << Section.Name << " " << Hex(Section.VirtualSize, 0) << " " << Section.Protection()
        << ";";
  }
  Out << "\n";
  for (size_t Run = 0; Run < R.Runs.size(); Run++) {
    Out << "Load " << Run + 1 << "    at " << Hex(R.Runs[Run].LoadBase, 16) << " (preferred "
        << Hex(Image.ImageBase, 16) << "), " << R.Runs[Run].RelocationsApplied
        << " relocations applied\n";
  }
  Out << "\n";
  SerialSummary(Out, In, 0);
  Out << "\n";
  SataSummary(Out, R);
  Out << "\n";
  HandleSummary(Out, R);
  Out << "\n";
  PoolSummary(Out, R);
  for (size_t Run = 0; Run < R.Runs.size(); Run++) {
    const RunResult &Info = R.Runs[Run];
    unsigned Accesses = 0;
    for (const auto &A : R.Accesses)
      Accesses += A.Run == Run;
    // "Entry N", not "Exit N": the number is the load, which a reader must not take for an
    // exit code.
    const bool Killed = R.Killed && Run + 1 == R.Runs.size();
    Out << "Entry " << Run + 1 << "   "
        << (Info.Returned ? "returned " + Status(Info.Status)
                          : std::string(Killed ? "ended by the debugger (kill)" : "never returned"))
        << (Info.Unloaded ? "; image unloaded" : "") << "\n";
    Out << "          " << Info.Instructions << " instructions, " << ByteCount(Info.StackUsed)
        << " of stack, " << Accesses << " device accesses\n";
  }
  char Time[32];
  std::snprintf(Time, sizeof Time, "%.1f ms", R.EmulationSeconds * 1000);
  Out << "Emulation " << Time << "\n";
  if (WithTrace) {
    Out << "\n";
    Trace(Out, R, In.Sources);
  }
  Out << "\nProblems  ";
  unsigned Count = 0;
  for (const auto &Problem : R.Problems) {
    Out << (Count++ ? "          " : "") << Annotated(In.Sources, Problem) << "\n";
  }
  for (const auto &Device : R.Devices) {
    for (const auto &Problem : Device.Problems) {
      Out << (Count++ ? "          " : "") << "handle " << Hex(Device.Handle, 0) << ": " << Problem
          << "\n";
    }
  }
  for (size_t Run = 0; Run < R.Runs.size(); Run++) {
    // Every stop names its reason above; this only guards against one that did not.
    if (!R.Runs[Run].Returned && Count == 0 && !R.Killed) {
      Out << "the entry of load " << Run + 1 << " never returned\n";
      Count++;
    }
  }
  if (Count == 0) {
    Out << "none\n";
  }
  if (!R.Warnings.empty()) {
    Out << "\nWarnings  ";
    for (size_t Index = 0; Index < R.Warnings.size(); Index++) {
      Out << (Index ? "          " : "") << R.Warnings[Index] << "\n";
    }
  }
}

} // namespace board
