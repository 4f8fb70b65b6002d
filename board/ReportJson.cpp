// The whole run as JSON for tools; board/report.schema.json describes every field.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "board/Hex.h"
#include "board/Report.h"

namespace board {

namespace {

// Fields keep the order they are written in, so the file reads as the report does.
using json = nlohmann::ordered_json;

// Addresses, values and statuses are 0x-prefixed hex strings: JSON numbers lose 64-bit values
// in most readers.
json HexOf(uint64_t Value) { return Hex(Value); }

std::string HexBytes(const std::vector<uint8_t> &Bytes) {
  std::string Text;
  for (uint8_t Byte : Bytes) {
    Text += Hex(Byte, 2).substr(2);
  }
  return Text;
}

std::string Protection(uint32_t Characteristics) {
  std::string Text;
  Text += (Characteristics & IMAGE_SCN_MEM_READ) ? 'r' : '-';
  Text += (Characteristics & IMAGE_SCN_MEM_WRITE) ? 'w' : '-';
  Text += (Characteristics & IMAGE_SCN_MEM_EXECUTE) ? 'x' : '-';
  return Text;
}

json ImageJson(const ReportInput &In) {
  const PeImage &Image = *In.Image;
  json Sections = json::array();
  for (const auto &S : Image.Sections) {
    Sections.push_back({{"name", S.Name},
                        {"virtualAddress", HexOf(S.VirtualAddress)},
                        {"virtualSize", S.VirtualSize},
                        {"rawSize", S.RawSize},
                        {"characteristics", HexOf(S.Characteristics)},
                        {"protection", Protection(S.Characteristics)}});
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
  const uint64_t Ratio = (Config.PllWord >> 2) & 0x1F;
  return {{"address", HexOf(SOC_CONFIG_WORD)},
          {"value", HexOf(Config.PllWord)},
          {"pllRatio", Ratio},
          {"uartClockHz", Ratio * 12500000}};
}

// The UART line registers at the end of the run, as the driver left them.
json UartJson(const BootResult &R) {
  const auto Final = [&R](uint64_t Offset) -> json {
    auto It = R.FinalRegisters.find(UART_BASE + Offset);
    return It == R.FinalRegisters.end() ? json(nullptr) : HexOf(It->second);
  };
  return {{"base", HexOf(UART_BASE)},
          {"registers",
           {{"UARTIBRD", Final(UARTIBRD)},
            {"UARTFBRD", Final(UARTFBRD)},
            {"UARTLCR_H", Final(UARTLCR_H)},
            {"UARTCR", Final(UARTCR)}}}};
}

json AccessJson(const DeviceAccess &A) {
  return {{"run", A.Run},
          {"pc", HexOf(A.Pc)},
          {"address", HexOf(A.Address)},
          {"width", A.Width * 8},
          {"op", A.Write ? "write" : "read"},
          {"value", HexOf(A.Value)}};
}

json CallJson(const ServiceCall &C) {
  json Args = json::array();
  for (uint64_t Arg : C.Args) {
    Args.push_back(HexOf(Arg));
  }
  return {{"run", C.Run}, {"pc", HexOf(C.Pc)},         {"service", C.Name},
          {"args", Args}, {"status", HexOf(C.Status)}, {"statusName", StatusName(C.Status)}};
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

// Every event of the boot in the order it happened: the sequence number is shared by device
// accesses, service calls, pool stores, problems and warnings.
json EventsJson(const BootResult &R) {
  std::vector<std::pair<uint64_t, json>> Sequenced;
  const auto Add = [&Sequenced](uint64_t Seq, const char *Kind, json Event) {
    Event["seq"] = Seq;
    Event["kind"] = Kind;
    Sequenced.emplace_back(Seq, std::move(Event));
  };
  for (const auto &A : R.Accesses)
    Add(A.Seq, "access", AccessJson(A));
  for (const auto &C : R.Calls)
    Add(C.Seq, "call", CallJson(C));
  for (const auto &S : R.Stores)
    Add(S.Seq, "store", StoreJson(R, S));
  for (const auto &N : R.ProblemNotes)
    Sequenced.emplace_back(N.Seq, NoteJson("problem", N.Seq, N.Text));
  for (const auto &N : R.WarningNotes)
    Sequenced.emplace_back(N.Seq, NoteJson("warning", N.Seq, N.Text));
  std::stable_sort(Sequenced.begin(), Sequenced.end(),
                   [](const auto &A, const auto &B) { return A.first < B.first; });
  json Events = json::array();
  // Warnings from before the boot come first, problems found after the last run last.
  for (const auto &Text : Unsequenced(R.Warnings, R.WarningNotes))
    Events.push_back(NoteJson("warning", nullptr, Text));
  for (auto &Entry : Sequenced)
    Events.push_back(std::move(Entry.second));
  for (const auto &Text : Unsequenced(R.Problems, R.ProblemNotes))
    Events.push_back(NoteJson("problem", nullptr, Text));
  for (const auto &Device : R.Devices)
    for (const auto &Text : Device.Problems)
      Events.push_back(NoteJson("problem", nullptr, "handle " + Hex(Device.Handle) + ": " + Text));
  return Events;
}

json HandlesJson(const BootResult &R) {
  json Handles = json::array();
  for (const auto &D : R.Devices) {
    json Windows = json::array();
    for (const auto &W : D.Windows) {
      Windows.push_back({{"minimum", HexOf(W.Minimum)},
                         {"maximum", HexOf(W.Maximum)},
                         {"length", HexOf(W.Length)},
                         {"granularity", W.Granularity}});
    }
    Handles.push_back({{"handle", HexOf(D.Handle)},
                       {"record", HexOf(D.Record)},
                       {"recordBytes", HexBytes(D.RecordBytes)},
                       {"deviceType", D.DeviceType},
                       {"deviceTypeIn", D.DeviceTypeLocation},
                       {"dmaMode", D.DmaMode},
                       {"windows", Windows},
                       {"path", HexOf(D.Path)},
                       {"pathBytes", HexBytes(D.PathBytes)},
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
  json Accesses = json::array(), Calls = json::array(), Stores = json::array();
  for (const auto &A : R.Accesses)
    Accesses.push_back(AccessJson(A));
  for (const auto &C : R.Calls)
    Calls.push_back(CallJson(C));
  for (const auto &S : R.Stores)
    Stores.push_back(StoreJson(R, S));
  json Allocations = json::array();
  for (const auto &A : R.Allocations) {
    Allocations.push_back({{"call", A.Call},
                           {"run", A.Run},
                           {"poolType", A.PoolType},
                           {"size", A.Size},
                           {"address", HexOf(A.Address)},
                           {"freed", A.Freed}});
  }
  const json Run = {{"image", ImageJson(In)},
                    {"started", In.Started},
                    {"configurationWord", ConfigurationWordJson(*In.Config)},
                    {"runs", RunsJson(R)},
                    {"events", EventsJson(R)},
                    {"accesses", Accesses},
                    {"calls", Calls},
                    {"allocations", Allocations},
                    {"stores", Stores},
                    {"handles", HandlesJson(R)},
                    {"finalRegisters", DevicesJson(R)},
                    {"uart", UartJson(R)},
                    {"problems", R.Problems},
                    {"warnings", R.Warnings},
                    {"boardFault", R.BoardFault},
                    {"emulationSeconds", R.EmulationSeconds}};
  // A path from the command line need not be UTF-8: replace what is not rather than throw.
  Out << Run.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

} // namespace board
