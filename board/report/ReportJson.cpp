// The whole run as JSON for tools; board/report/report.schema.json describes every field.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "board/base/Hex.h"
#include "board/report/Report.h"
#include "board/soc/ConfigWord.h"

namespace board {

namespace {

// Fields keep the order they are written in, so the file reads as the report does.
using json = nlohmann::ordered_json;

// Addresses, values and statuses are 0x-prefixed hex strings: JSON numbers lose 64-bit values
// in most readers.
json HexOf(uint64_t Value) { return Hex(Value); }

json ImageJson(const ReportInput &In) {
  const PeImage &Image = *In.Image;
  json Sections = json::array();
  for (const auto &S : Image.Sections) {
    Sections.push_back({{"name", S.Name},
                        {"virtualAddress", HexOf(S.VirtualAddress)},
                        {"virtualSize", S.VirtualSize},
                        {"rawSize", S.RawSize},
                        {"characteristics", HexOf(S.Characteristics)},
                        {"protection", S.Protection()}});
  }
  return {{"path", In.ImagePath},
          {"fileSize", Image.File.size()},
          {"sizeOfImage", Image.SizeOfImage},
          {"entryRva", HexOf(Image.EntryRva)},
          {"preferredBase", HexOf(Image.ImageBase)},
          {"sections", Sections}};
}

json RunsJson(const BootResult &R) {
  json Runs = json::array();
  for (size_t Index = 0; Index < R.Runs.size(); Index++) {
    const RunResult &Run = R.Runs[Index];
    unsigned Accesses = 0;
    for (const auto &A : R.Accesses) {
      Accesses += A.Run == Index;
    }
    Runs.push_back({{"load", Index + 1},
                    {"loadBase", HexOf(Run.LoadBase)},
                    {"relocations", Run.RelocationsApplied},
                    {"returned", Run.Returned},
                    {"status", HexOf(Run.Status)},
                    {"statusName", StatusName(Run.Status)},
                    {"instructions", Run.Instructions},
                    {"allInstructions", Run.AllInstructions},
                    {"stackUsed", Run.StackUsed},
                    {"deviceAccesses", Accesses},
                    {"unloaded", Run.Unloaded}});
  }
  return Runs;
}

// The configuration word as the driver reads it: PLL ratio in bits 6:2, 12.5 MHz per step.
json ConfigurationWordJson(const BoardConfig &Config) {
  const uint64_t Ratio = PllRatio(Config.PllWord);
  return {{"address", HexOf(SOC_CONFIG_WORD)},
          {"value", HexOf(Config.PllWord)},
          {"pllRatio", Ratio},
          {"uartClockHz", UartClockHz(Config.PllWord)}};
}

// The line the latched registers give, decoded; baud and error are null without a clock or
// with an invalid divisor. JSON numbers carry no '+', so the error is a plain number.
json LineInForceJson(const ReportInput &In) {
  const LineFigures F = LineFiguresOf(In);
  const Pl011Line &L = In.Result->UartLine;
  const auto Flag = [](uint32_t Value, uint32_t Bit) { return (Value & Bit) != 0; };
  return {{"clockHz", F.ClockHz},
          {"uartibrd", L.Ibrd},
          {"uartfbrd", L.Fbrd},
          {"baud", F.Baud ? json(static_cast<uint64_t>(*F.Baud)) : json(nullptr)},
          {"errorPercent", F.Baud ? json(std::stod(F.Error)) : json(nullptr)},
          {"frame", FrameText(L.LcrH)},
          {"fifos", Flag(L.LcrH, UARTLCR_H_FEN)},
          {"uarten", Flag(L.Cr, UARTCR_UARTEN)},
          {"txe", Flag(L.Cr, UARTCR_TXE)},
          {"rxe", Flag(L.Cr, UARTCR_RXE)}};
}

// The function and source line of an instruction, from the debug copy; null without one.
json SourceJson(const SourceMap *Sources, uint64_t Pc) {
  const std::string Line = Sources == nullptr ? std::string() : Sources->Describe(Pc);
  return Line.empty() ? json(nullptr) : json(Line);
}

// The UART line registers at the end of the run, as the driver left them.
json UartJson(const ReportInput &In) {
  const BootResult &R = *In.Result;
  const auto Final = [&R](uint64_t Offset) -> json {
    auto It = R.FinalRegisters.find(UART_BASE + Offset);
    return It == R.FinalRegisters.end() ? json(nullptr) : HexOf(It->second);
  };
  return {{"base", HexOf(UART_BASE)},
          {"registers",
           {{"UARTIBRD", Final(UARTIBRD)},
            {"UARTFBRD", Final(UARTFBRD)},
            {"UARTLCR_H", Final(UARTLCR_H)},
            {"UARTCR", Final(UARTCR)}}},
          {"lineInForce", LineInForceJson(In)}};
}

json AccessJson(const DeviceAccess &A, const SourceMap *Sources) {
  return {{"run", A.Run},
          {"pc", HexOf(A.Pc)},
          {"source", SourceJson(Sources, A.Pc)},
          {"address", HexOf(A.Address)},
          {"width", A.Width * 8},
          {"op", A.Write ? "write" : "read"},
          {"value", HexOf(A.Value)}};
}

json CallJson(const ServiceCall &C, const SourceMap *Sources) {
  json Args = json::array();
  for (uint64_t Arg : C.Args) {
    Args.push_back(HexOf(Arg));
  }
  return {{"run", C.Run},
          {"pc", HexOf(C.Pc)},
          {"source", SourceJson(Sources, C.Pc)},
          {"service", C.Name},
          {"args", Args},
          {"status", HexOf(C.Status)},
          {"statusName", StatusName(C.Status)}};
}

json StoreJson(const BootResult &R, const PoolStore &S) {
  return {{"pc", HexOf(S.Pc)},
          {"allocationCall", R.Allocations[S.Allocation].Call},
          {"offset", S.Offset},
          {"width", S.Width * 8}};
}

// Lines of Texts that no note carries: raised outside the runs (the protection profile, the
// read-back of the handles), so they have no place in the sequence.
std::vector<std::string> Unsequenced(const std::vector<std::string> &Texts, const Notes &List) {
  std::vector<std::string> Out = Texts;
  for (const auto &N : List) {
    auto It = std::find(Out.begin(), Out.end(), N.Text);
    if (It != Out.end()) {
      Out.erase(It);
    }
  }
  return Out;
}

json NoteJson(const char *Kind, json Seq, const std::string &Text) {
  return {{"seq", Seq}, {"kind", Kind}, {"pc", nullptr}, {"text", Text}};
}

// A JSON writer that streams: a stuck UART makes a million device accesses, too many to hold
// as one document. Each value is still serialised (and escaped) by the library.
class Writer {
public:
  explicit Writer(std::ostream &Out) : Out(Out) {}
  void Field(const char *Key, const json &Value) { Key_(Key) << Dump(Value, 2); }
  template <typename List, typename ToJson>
  void Array(const char *Key, const List &Items, ToJson Convert) {
    Key_(Key) << "[";
    bool Empty = true;
    for (const auto &Item : Items) {
      Item_(Empty) << Dump(Convert(Item), -1);
    }
    Out << (Empty ? "]" : "\n  ]");
  }
  // Opens an array the caller fills with Item().
  void Open(const char *Key) {
    Key_(Key) << "[";
    FirstItem = true;
  }
  void Item(const json &Value) { Item_(FirstItem) << Dump(Value, -1); }
  void Close() { Out << (FirstItem ? "]" : "\n  ]"); }
  void End() { Out << (First ? "{}" : "\n}") << "\n"; }

private:
  std::ostream &Out;
  bool First = true, FirstItem = true;

  std::ostream &Key_(const char *Key) {
    Out << (First ? "{\n  \"" : ",\n  \"") << Key << "\": ";
    First = false;
    return Out;
  }
  std::ostream &Item_(bool &FirstOne) {
    Out << (FirstOne ? "\n    " : ",\n    ");
    FirstOne = false;
    return Out;
  }
  // A path from the command line need not be UTF-8: replace what is not rather than throw.
  static std::string Dump(const json &Value, int Indent) {
    return Value.dump(Indent, ' ', false, json::error_handler_t::replace);
  }
};

json WithSeq(uint64_t Seq, const char *Kind, const json &Fields) {
  json Event = {{"seq", Seq}, {"kind", Kind}};
  Event.update(Fields);
  return Event;
}

// Every event of the boot in the order it happened: the sequence number is shared by device
// accesses, service calls, pool stores, problems and warnings. Each list is recorded in
// sequence order already, so the five are merged, not sorted.
void WriteEvents(Writer &W, const BootResult &R, const SourceMap *Sources) {
  W.Open("events");
  // Warnings from before the boot come first, problems found after the last run last.
  for (const auto &Text : Unsequenced(R.Warnings, R.WarningNotes))
    W.Item(NoteJson("warning", nullptr, Text));
  size_t A = 0, C = 0, S = 0, P = 0, N = 0;
  constexpr uint64_t NONE = UINT64_MAX;
  for (;;) {
    const uint64_t Seqs[] = {A < R.Accesses.size() ? R.Accesses[A].Seq : NONE,
                             C < R.Calls.size() ? R.Calls[C].Seq : NONE,
                             S < R.Stores.size() ? R.Stores[S].Seq : NONE,
                             P < R.ProblemNotes.size() ? R.ProblemNotes[P].Seq : NONE,
                             N < R.WarningNotes.size() ? R.WarningNotes[N].Seq : NONE};
    const size_t Next =
        static_cast<size_t>(std::min_element(std::begin(Seqs), std::end(Seqs)) - std::begin(Seqs));
    if (Seqs[Next] == NONE) {
      break;
    }
    switch (Next) {
    case 0:
      W.Item(WithSeq(Seqs[0], "access", AccessJson(R.Accesses[A++], Sources)));
      break;
    case 1:
      W.Item(WithSeq(Seqs[1], "call", CallJson(R.Calls[C++], Sources)));
      break;
    case 2:
      W.Item(WithSeq(Seqs[2], "store", StoreJson(R, R.Stores[S++])));
      break;
    case 3:
      W.Item(NoteJson("problem", Seqs[3], Annotated(Sources, R.ProblemNotes[P++].Text)));
      break;
    default:
      W.Item(NoteJson("warning", Seqs[4], R.WarningNotes[N++].Text));
      break;
    }
  }
  for (const auto &Text : Unsequenced(R.Problems, R.ProblemNotes))
    W.Item(NoteJson("problem", nullptr, Annotated(Sources, Text)));
  for (const auto &Device : R.Devices)
    for (const auto &Text : Device.Problems)
      W.Item(NoteJson("problem", nullptr, "handle " + Hex(Device.Handle) + ": " + Text));
  W.Close();
}

json HandlesJson(const BootResult &R) {
  json Handles = json::array();
  for (const auto &D : R.Devices) {
    json Windows = json::array();
    for (const auto &W : D.Windows) {
      Windows.push_back({{"minimum", HexOf(W.Minimum)},
                         {"maximum", HexOf(W.Maximum)},
                         {"length", HexOf(W.Length)},
                         {"addressWidth", W.AddressWidth},
                         {"granularity", W.Granularity}});
    }
    Handles.push_back({{"handle", HexOf(D.Handle)},
                       {"record", HexOf(D.Record)},
                       {"recordBytes", HexBytes(D.RecordBytes.data(), D.RecordBytes.size())},
                       {"deviceType", D.DeviceType},
                       {"deviceTypeIn", D.DeviceTypeLocation},
                       {"dmaMode", D.DmaMode},
                       {"windows", Windows},
                       {"path", HexOf(D.Path)},
                       {"pathBytes", HexBytes(D.PathBytes.data(), D.PathBytes.size())},
                       {"pathText", D.PathText},
                       {"problems", D.Problems}});
  }
  return Handles;
}

// The register state of every device at the end, by absolute address.
json DevicesJson(const BootResult &R) {
  json Registers = json::object();
  for (const auto &[Address, Value] : R.FinalRegisters) {
    Registers[Hex(Address)] = HexOf(Value);
  }
  return Registers;
}

} // namespace

void WriteJson(std::ostream &Out, const ReportInput &In) {
  const BootResult &R = *In.Result;
  Writer W(Out);
  W.Field("image", ImageJson(In));
  W.Field("started", In.Started);
  W.Field("configurationWord", ConfigurationWordJson(*In.Config));
  W.Field("runs", RunsJson(R));
  WriteEvents(W, R, In.Sources);
  W.Array("allocations", R.Allocations, [](const PoolAllocation &A) {
    return json{{"call", A.Call},
                {"run", A.Run},
                {"poolType", A.PoolType},
                {"size", A.Size},
                {"address", HexOf(A.Address)},
                {"freed", A.Freed}};
  });
  W.Field("handles", HandlesJson(R));
  W.Field("finalRegisters", DevicesJson(R));
  W.Field("uart", UartJson(In));
  std::vector<std::string> Problems;
  for (const auto &Text : R.Problems) {
    Problems.push_back(Annotated(In.Sources, Text));
  }
  W.Field("problems", Problems);
  W.Field("warnings", R.Warnings);
  W.Field("boardFault", R.BoardFault);
  W.Field("emulationSeconds", R.EmulationSeconds);
  W.End();
}

} // namespace board
