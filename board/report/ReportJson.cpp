// The whole run as JSON for tools; board/report/report.schema.json describes every field.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "board/base/Guids.h"
#include "board/base/Hex.h"
#include "board/report/Report.h"
#include "board/report/ReportCalls.h"
#include "board/report/ReportFirmware.h"
#include "board/soc/ConfigWord.h"

namespace board {

namespace {

// Fields keep the order they are written in, so the file reads as the report does.
using json = nlohmann::ordered_json;

// Addresses, values and statuses are 0x-prefixed hex strings: JSON numbers lose 64-bit values
// in most readers.
json HexOf(uint64_t Value) { return Hex(Value); }
// An EFI_STATUS at its full width, as the text report writes it.
json StatusOf(uint64_t Status) { return Hex(Status, 16); }

json ImageJson(const std::string &Path, const PeImage &Image) {
  json Sections = json::array();
  for (const auto &S : Image.Sections) {
    Sections.push_back({{"name", S.Name},
                        {"virtualAddress", HexOf(S.VirtualAddress)},
                        {"virtualSize", S.VirtualSize},
                        {"rawSize", S.RawSize},
                        {"characteristics", HexOf(S.Characteristics)},
                        {"protection", S.Protection()}});
  }
  const char *Subsystem = SubsystemName(Image.Subsystem);
  return {{"path", Path},
          {"fileSize", Image.File.size()},
          {"subsystem", Image.Subsystem},
          {"subsystemName", Subsystem != nullptr ? json(Subsystem) : json(nullptr)},
          {"sizeOfImage", Image.SizeOfImage},
          {"declaredSizeOfImage", Image.DeclaredSizeOfImage},
          {"entryRva", HexOf(Image.EntryRva)},
          {"preferredBase", HexOf(Image.ImageBase)},
          {"sections", Sections}};
}

// SATA controllers in the driver's table order, as the boot or one load left them (each of
// them, or with Active only those the load reached).
json SataJson(const std::vector<SataControllerStatus> &Sata, bool Active = false) {
  json List = json::array();
  for (size_t Order = 0; Order < Sata.size(); Order++) {
    const SataControllerStatus &C = Sata[Order];
    if (Active && !C.Touched) {
      continue;
    }
    json Ports = json::array();
    for (const SataPortStatus &P : C.Ports) {
      json Served = json::object();
      for (const auto &[Command, Count] : P.Served) {
        Served[Command] = Count;
      }
      json Disk = nullptr;
      if (P.HasDisk) {
        Disk = {{"path", Printable(P.File)},
                {"bytes", P.Bytes},
                {"model", P.Model},
                {"writable", P.Writable}};
      }
      Ports.push_back({{"port", P.Port},
                       {"link", P.Link},
                       {"linkDown", P.Link ? json(nullptr) : json(P.Down)},
                       {"disk", Disk},
                       {"commands", Served},
                       {"rulesBroken", P.Rules}});
    }
    List.push_back(
        {{"order", Order}, {"base", HexOf(C.Base)}, {"touched", C.Touched}, {"ports", Ports}});
  }
  return List;
}

json RunsJson(const BootResult &R) {
  json Runs = json::array();
  for (size_t Index = 0; Index < R.Runs.size(); Index++) {
    const RunResult &Run = R.Runs[Index];
    uint64_t Accesses = 0;
    for (const auto &A : R.Accesses) {
      Accesses += A.Run == Index ? A.Count : 0;
    }
    Runs.push_back({{"load", Index + 1},
                    {"file", Run.FileName},
                    {"preferredBase", HexOf(Run.PreferredBase)},
                    {"loadBase", HexOf(Run.LoadBase)},
                    {"relocations", Run.RelocationsApplied},
                    {"returned", Run.Returned},
                    {"status", StatusOf(Run.Status)},
                    {"statusName", StatusName(Run.Status)},
                    {"instructions", Run.Instructions},
                    {"allInstructions", Run.AllInstructions},
                    {"stackUsed", Run.StackUsed},
                    {"deviceAccesses", Accesses},
                    {"unloaded", Run.Unloaded},
                    {"reset", Run.Reset.empty() ? json(nullptr) : json(Run.Reset)},
                    {"handOver", Run.HandOver.empty() ? json(nullptr) : json(Run.HandOver)},
                    {"sata", SataJson(Run.Sata, true)}});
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
  const Pl011Line &L = In.Result->UartLine;
  const LineFigures F = LineFiguresOf(*In.Config, L);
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

// The functions an instruction's code was inlined into, innermost first, when it was.
void Inlined(json &Event, const SourceMap *Sources, uint64_t Pc) {
  const auto Outer = Sources == nullptr ? std::vector<std::string>() : Sources->Inlined(Pc);
  if (!Outer.empty()) {
    Event["inlined"] = Outer;
  }
}

// What the UART sent in each load, as text with every byte that is not printable ASCII as \xNN.
json SentJson(const BootResult &R) {
  json Runs = json::array();
  for (const RunResult &Info : R.Runs) {
    Runs.push_back({{"text", Printable(Info.UartSent.Bytes)},
                    {"characters", Info.UartSent.Bytes.size() + Info.UartSent.Dropped},
                    {"dropped", Info.UartSent.Dropped}});
  }
  return Runs;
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
          {"lineInForce", LineInForceJson(In)},
          {"sent", SentJson(R)}};
}

// Events count runs from 1, as the report does: "run": 1 is the first load.
json RunOf(unsigned Run) { return Run + 1; }

// An event that stands for Count of them from one pc; "last" holds the last one's fields where
// they differ from the first.
void Counted(json &Event, uint64_t Count, json Last) {
  Event["count"] = Count;
  if (Count > 1 && !Last.empty()) {
    Event["last"] = std::move(Last);
  }
}

json AccessJson(const DeviceAccess &A, const SourceMap *Sources) {
  json Event = {{"kind", "access"},
                {"run", RunOf(A.Run)},
                {"pc", HexOf(A.Pc)},
                {"source", SourceJson(Sources, A.Pc)},
                {"address", HexOf(A.Address)},
                {"width", A.Width * 8},
                {"op", A.Write ? "write" : "read"},
                {"value", HexOf(A.Value)}};
  Inlined(Event, Sources, A.Pc);
  const bool Same = A.LastAddress == A.Address && A.LastValue == A.Value;
  Counted(Event, A.Count,
          Same ? json::object()
               : json{{"address", HexOf(A.LastAddress)}, {"value", HexOf(A.LastValue)}});
  return Event;
}

json ArgsJson(const std::vector<uint64_t> &Args) {
  json List = json::array();
  for (uint64_t Arg : Args) {
    List.push_back(HexOf(Arg));
  }
  return List;
}

json CallJson(const ServiceCall &C, const SourceMap *Sources) {
  json Event = {{"kind", "call"},
                {"run", RunOf(C.Run)},
                {"pc", HexOf(C.Pc)},
                {"source", SourceJson(Sources, C.Pc)},
                {"service", C.Name},
                {"args", ArgsJson(C.Args)},
                {"status", StatusOf(C.Status)},
                {"statusName", ResultName(C.Name, C.Status)},
                {"arguments", ArgumentsJson(C)}};
  Inlined(Event, Sources, C.Pc);
  const bool Same = C.LastArgs == C.Args && C.LastStatus == C.Status;
  Counted(Event, C.Count,
          Same ? json::object()
               : json{{"args", ArgsJson(C.LastArgs)},
                      {"status", StatusOf(C.LastStatus)},
                      {"statusName", ResultName(C.Name, C.LastStatus)}});
  return Event;
}

json StoreJson(const BootResult &R, const PoolStore &S, const SourceMap *Sources) {
  json Event = {{"kind", "store"},
                {"run", RunOf(S.Run)},
                {"pc", HexOf(S.Pc)},
                {"source", SourceJson(Sources, S.Pc)},
                {"allocationCall", R.Allocations[S.Allocation].Call},
                {"offset", S.Offset},
                {"width", S.Width * 8},
                {"stride", S.Stride}};
  Inlined(Event, Sources, S.Pc);
  const bool Same = S.LastAllocation == S.Allocation && S.LastOffset == S.Offset;
  Counted(Event, S.Count,
          Same ? json::object()
               : json{{"allocationCall", R.Allocations[S.LastAllocation].Call},
                      {"offset", S.LastOffset}});
  return Event;
}

json NoteJson(const Note &N, const SourceMap *Sources) {
  json Event = {{"kind", N.Level == NoteLevel::Problem ? "problem" : "warning"},
                {"class", NoteKindName(N.Kind)},
                {"run", RunOf(N.Run)},
                {"pc", N.Pc ? HexOf(*N.Pc) : json(nullptr)},
                {"source", N.Pc ? SourceJson(Sources, *N.Pc) : json(nullptr)},
                {"text", N.Text}};
  if (N.Pc) {
    Inlined(Event, Sources, *N.Pc);
  }
  Counted(Event, N.Count, N.LastText.empty() ? json::object() : json{{"text", N.LastText}});
  return Event;
}

// A JSON writer that streams: a stuck UART makes a million device accesses, too many to hold
// as one document. Each value is still serialised (and escaped) by the library.
class Writer {
public:
  explicit Writer(std::ostream &Out) : Out(Out) {}
  void Field(const char *Key, const json &Value) { Key_(Key) << Dump(Value, 2); }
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

// Every event of the boot in the order it happened: the sequence number is shared by device
// accesses, service calls, pool stores and notes. Each list is recorded in sequence order
// already, so the four are merged in one pass, not sorted.
void WriteEvents(Writer &W, const BootResult &R, const SourceMap *Sources) {
  W.Open("events");
  size_t A = 0, C = 0, S = 0, N = 0;
  constexpr uint64_t NONE = UINT64_MAX;
  for (;;) {
    const uint64_t Seqs[] = {A < R.Accesses.size() ? R.Accesses[A].Seq : NONE,
                             C < R.Calls.size() ? R.Calls[C].Seq : NONE,
                             S < R.Stores.size() ? R.Stores[S].Seq : NONE,
                             N < R.Notes.size() ? R.Notes[N].Seq : NONE};
    const size_t Next =
        static_cast<size_t>(std::min_element(std::begin(Seqs), std::end(Seqs)) - std::begin(Seqs));
    if (Seqs[Next] == NONE) {
      break;
    }
    json Event = Next == 0   ? AccessJson(R.Accesses[A++], Sources)
                 : Next == 1 ? CallJson(R.Calls[C++], Sources)
                 : Next == 2 ? StoreJson(R, R.Stores[S++], Sources)
                             : NoteJson(R.Notes[N++], Sources);
    json Sequenced = {{"seq", Seqs[Next]}};
    Sequenced.update(Event);
    W.Item(Sequenced);
  }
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

json ProtocolsJson(const HandleEntry &Handle) {
  json List = json::array();
  for (const auto &Entry : Handle.Protocols) {
    List.push_back({{"guid", GuidText(Entry.Guid)},
                    {"name", ProtocolName(Entry.Guid)},
                    {"interface", HexOf(Entry.Interface)}});
  }
  return List;
}

// Every handle in the database at the end, the firmware's image handles first, with every
// protocol on it: by name where the UEFI specification defines it, by GUID always.
json HandleDatabaseJson(const BootResult &R) {
  json List = json::array();
  for (const auto *Handles : {&R.FirmwareHandles, &R.Handles}) {
    for (const auto &Handle : *Handles) {
      List.push_back({{"handle", HexOf(Handle.Value)},
                      {"madeBy", Handles == &R.Handles ? "image" : "firmware"},
                      {"protocols", ProtocolsJson(Handle)}});
    }
  }
  return List;
}

// UEFI 2.10 section 9.1: each image's EFI_LOADED_IMAGE_PROTOCOL as the image left it.
json LoadedImagesJson(const BootResult &R) {
  json List = json::array();
  for (const auto &L : R.LoadedImages) {
    const efi::LoadedImageProtocol &F = L.Fields;
    List.push_back({{"run", RunOf(L.Run)},
                    {"handle", HexOf(L.Handle)},
                    {"interface", HexOf(L.Interface)},
                    {"revision", HexOf(F.Revision)},
                    {"parentHandle", HexOf(F.ParentHandle)},
                    {"systemTable", HexOf(F.SystemTable)},
                    {"deviceHandle", HexOf(F.DeviceHandle)},
                    {"filePath", HexOf(F.FilePath)},
                    {"filePathText", L.FilePathText},
                    {"loadOptionsSize", F.LoadOptionsSize},
                    {"loadOptions", HexOf(F.LoadOptions)},
                    {"imageBase", HexOf(F.ImageBase)},
                    {"imageSize", HexOf(F.ImageSize)},
                    {"imageCodeType", F.ImageCodeType},
                    {"imageDataType", F.ImageDataType},
                    {"unload", HexOf(F.Unload)}});
  }
  return List;
}

json CapsulesJson(const BootResult &R) {
  json List = json::array();
  for (const CapsuleRecord &C : R.Capsules) {
    List.push_back({{"run", C.Run},
                    {"pc", HexOf(C.Pc)},
                    {"guid", GuidText(C.Guid)},
                    {"flags", HexOf(C.Flags)},
                    {"flagNames", CapsuleFlagsText(C.Flags)},
                    {"headerSize", C.HeaderSize},
                    {"imageSize", C.ImageSize},
                    {"status", HexOf(C.Status)},
                    {"statusName", StatusName(C.Status)},
                    {"reset", C.Reset}});
  }
  return List;
}

json DisksJson(const BootResult &R) {
  json List = json::array();
  for (const DiskRecord &Disk : R.Disks) {
    const DiskGeometry &G = Disk.Geometry;
    List.push_back(
        {{"number", Disk.Number},
         {"path", Printable(Disk.Path)},
         {"handle", HexOf(Disk.Handle)},
         {"pathText", DevicePathText(Disk.PathBytes)},
         {"mediaId", G.MediaId},
         {"blockSize", G.BlockSize},
         {"lastBlock", G.LastBlock},
         {"ioAlign", G.IoAlign},
         {"readOnly", G.ReadOnly},
         {"reads", Disk.Reads},
         {"bytesRead", Disk.BytesRead},
         {"writes", Disk.Writes},
         {"bytesWritten", Disk.BytesWritten},
         {"refused", Disk.Refused},
         {"partitionOf", Disk.PartitionOf ? json(*Disk.PartitionOf) : json(nullptr)},
         {"partitionNumber", Disk.PartitionNumber},
         {"startLba", Disk.StartLba},
         {"fileSystem", Disk.FileSystem.empty() ? json(nullptr) : json(Disk.FileSystem)}});
  }
  return List;
}

json DriverModelJson(const BootResult &R) {
  json Calls = json::array(), Stops = json::array();
  for (const BindingEvent &Call : R.Bindings) {
    Calls.push_back({{"seq", Call.Seq},
                     {"run", RunOf(Call.Run)},
                     {"member", BindingMemberName(Call.Member)},
                     {"binding", HexOf(Call.Interface)},
                     {"bindingHandle", HexOf(Call.Binding)},
                     {"controller", HexOf(Call.Controller)},
                     {"children", Call.Children},
                     {"returned", Call.Returned},
                     {"status", StatusOf(Call.Status)},
                     {"statusName", StatusName(Call.Status)}});
  }
  for (const StopLeftovers &Stop : R.Stops) {
    json Children = json::array();
    for (uint64_t Child : Stop.Children) {
      Children.push_back(HexOf(Child));
    }
    Stops.push_back({{"bindingHandle", HexOf(Stop.Binding)},
                     {"controller", HexOf(Stop.Controller)},
                     {"status", StatusOf(Stop.Status)},
                     {"open", Stop.Opened},
                     {"children", Children},
                     {"livePool", Stop.LivePool}});
  }
  return {{"calls", Calls}, {"stops", Stops}};
}

json FilesJson(const BootResult &R) {
  json Volumes = json::array();
  for (const VolumeFiles &Volume : R.Volumes) {
    json Files = json::array();
    for (const FileEntry &File : Volume.Files) {
      Files.push_back({{"path", File.Path},
                       {"size", File.Size},
                       {"attribute", HexOf(File.Attribute)},
                       {"attributes", AttributeText(File.Attribute)}});
    }
    Volumes.push_back({{"disk", Volume.Disk},
                       {"handle", HexOf(Volume.Handle)},
                       {"fileSystem", HexOf(Volume.FileSystem)},
                       {"files", Files},
                       {"problem", Volume.Problem}});
  }
  json Read = nullptr;
  if (R.Read) {
    Read = {{"path", R.Read->Path},      {"disk", R.Read->Disk},
            {"found", R.Read->Found},    {"status", StatusOf(R.Read->Status)},
            {"size", R.Read->Size},      {"sha256", R.Read->Sha256},
            {"problem", R.Read->Problem}};
  }
  return {{"volumes", Volumes}, {"read", Read}};
}

// Each option the boot manager tried; empty without --boot.
json BootJson(const BootResult &R) {
  json List = json::array();
  for (const BootAttempt &Tried : R.BootTried) {
    List.push_back({{"option", Tried.Option},
                    {"path", Tried.Path},
                    {"disk", Tried.Disk ? json(*Tried.Disk) : json(nullptr)},
                    {"run", Tried.Run ? json(*Tried.Run) : json(nullptr)},
                    {"outcome", Tried.Outcome}});
  }
  return List;
}

json AllocationsJson(const BootResult &R) {
  json List = json::array();
  for (const auto &A : R.Allocations) {
    // "call" counts the calls of the service that made the buffer: AllocatePool, or one that
    // returns a buffer its caller frees (LocateHandleBuffer and the like).
    List.push_back({{"call", A.Call},
                    {"service", A.By == nullptr ? "AllocatePool" : A.By},
                    {"run", RunOf(A.Run)},
                    {"poolType", A.PoolType},
                    {"size", A.Size},
                    {"address", HexOf(A.Address)},
                    {"freed", A.Freed},
                    {"pc", HexOf(A.Pc)},
                    {"freedPc", A.Freed ? HexOf(A.FreedPc) : json(nullptr)}});
  }
  return List;
}

// The register state of every device at the end, by absolute address.
json DevicesJson(const BootResult &R) {
  json Registers = json::object();
  for (const auto &[Address, Value] : R.FinalRegisters) {
    Registers[Hex(Address)] = HexOf(Value);
  }
  return Registers;
}

// The board's settings and the injected faults, as the command line set them.
json OptionsJson(const BoardConfig &Config, size_t Images) {
  json Options = json::object();
  for (const auto &S : SettingsOf(Config, Images)) {
    Options[S.Key] = S.Value;
  }
  return Options;
}

json FaultPlanJson(const BoardConfig &Config) {
  json Alloc = json::array(), Install = json::array();
  for (const auto &[Call, Fault] : Config.AllocFaults) {
    if (Fault != AllocFault::None)
      Alloc.push_back({{"call", Call}, {"fault", AllocFaultName(Fault)}});
  }
  for (const auto &[Call, Status] : Config.InstallStatuses) {
    Install.push_back(
        {{"call", Call}, {"status", StatusOf(Status)}, {"statusName", StatusName(Status)}});
  }
  json Services = json::array();
  for (const ServiceFault &Fault : Config.Failures) {
    Services.push_back({{"service", Fault.Service},
                        {"call", Fault.Call == 0 ? json(nullptr) : json(Fault.Call)},
                        {"status", StatusOf(Fault.Status)},
                        {"statusName", StatusName(Fault.Status)}});
  }
  return {{"allocatePool", Alloc},
          {"installMultipleProtocolInterfaces", Install},
          {"services", Services}};
}

// Each output console's text as UTF-8, and what it could not keep or show.
json ConsoleJson(const BootResult &R) {
  json Streams = json::object();
  // A boot that never started wrote nothing to either.
  for (const char *Name : {"ConOut", "StdErr"}) {
    Streams[Name] = {{"text", ""}, {"dropped", 0}, {"unrendered", 0}};
  }
  for (const ConsoleStream &Stream : R.Console) {
    Streams[Stream.Name] = {{"text", Utf8Of(Stream.Text)},
                            {"dropped", Stream.Dropped},
                            {"unrendered", Stream.Unrendered}};
  }
  return Streams;
}

json VariableJson(const Variable &V) {
  return {{"name", Utf8Of(V.Name)},
          {"vendor", GuidText(V.Vendor)},
          {"attributes", HexOf(V.Attributes)},
          {"attributeNames", AttributeText(V.Attributes)},
          {"data", HexBytes(V.Data.data(), V.Data.size())}};
}

// What the image read and changed, and the store at power-on and at the end.
json VariablesJson(const ReportInput &In) {
  const BootResult &R = *In.Result;
  json Accesses = json::array(), AtPowerOn = json::array(), AtEnd = json::array();
  for (const VariableAccess &A : R.VariableAccesses) {
    Accesses.push_back({{"run", RunOf(A.Run)},
                        {"pc", HexOf(A.Pc)},
                        {"service", A.Service},
                        {"name", Utf8Of(A.Name)},
                        {"vendor", GuidText(A.Vendor)},
                        {"attributes", HexOf(A.Attributes)},
                        {"size", A.Size},
                        {"status", StatusOf(A.Status)},
                        {"statusName", StatusName(A.Status)}});
  }
  for (const Variable &V : In.Config->Variables) {
    AtPowerOn.push_back(VariableJson(V));
  }
  for (const Variable &V : R.Variables) {
    AtEnd.push_back(VariableJson(V));
  }
  return {{"atPowerOn", AtPowerOn},
          {"accesses", Accesses},
          {"accessesNotKept", R.VariableAccessesDropped},
          {"atEnd", AtEnd}};
}

// An image the memory-protection profile refused: why, each rule it breaks, and the option that
// boots it anyway; null for an image that was started.
json NotStartedJson(const ReportInput &In) {
  if (In.Started) {
    return nullptr;
  }
  json Rules = json::array();
  for (const auto &Entry : In.Result->Notes) {
    if (Entry.Kind == NoteKind::Protection && Entry.Level == NoteLevel::Problem) {
      Rules.push_back(Entry.Text);
    }
  }
  return {{"reason", PROTECTION_REFUSAL}, {"rules", Rules}, {"override", PROTECTION_OVERRIDE}};
}

json NotesJson(const BootResult &R, NoteLevel Level, const SourceMap *Sources) {
  json List = json::array();
  for (const auto &Entry : R.Notes) {
    if (Entry.Level == Level)
      List.push_back(NoteText(Sources, Entry));
  }
  return List;
}

} // namespace

void WriteJson(std::ostream &Out, const ReportInput &In) {
  const BootResult &R = *In.Result;
  Writer W(Out);
  // No image on the command line (--boot from the disks alone): null, and no images.
  W.Field("image", In.Image != nullptr ? ImageJson(In.ImagePath, *In.Image) : json(nullptr));
  json Images = json::array();
  for (const auto &[Path, Image] : ImagesOf(In)) {
    Images.push_back(ImageJson(Path, *Image));
  }
  W.Field("images", Images);
  W.Field("started", In.Started);
  W.Field("notStarted", NotStartedJson(In));
  W.Field("options", OptionsJson(*In.Config, ImagesOf(In).size()));
  W.Field("faultPlan", FaultPlanJson(*In.Config));
  W.Field("configurationWord", ConfigurationWordJson(*In.Config));
  W.Field("runs", RunsJson(R));
  WriteEvents(W, R, In.Sources);
  W.Field("allocations", AllocationsJson(R));
  W.Field("pages", PagesJson(R));
  W.Field("uefiEvents", UefiEventsJson(R));
  W.Field("notifyRuns", NotifyRunsJson(R, In.Sources));
  W.Field("handles", HandlesJson(R));
  W.Field("handleDatabase", HandleDatabaseJson(R));
  W.Field("loadedImages", LoadedImagesJson(R));
  W.Field("disks", DisksJson(R));
  W.Field("capsules", CapsulesJson(R));
  W.Field("sata", SataJson(R.Sata));
  W.Field("console", ConsoleJson(R));
  W.Field("variables", VariablesJson(In));
  W.Field("driverModel", DriverModelJson(R));
  W.Field("files", FilesJson(R));
  W.Field("boot", BootJson(R));
  W.Field("finalRegisters", DevicesJson(R));
  W.Field("uart", UartJson(In));
  W.Field("problems", NotesJson(R, NoteLevel::Problem, In.Sources));
  W.Field("warnings", NotesJson(R, NoteLevel::Warning, In.Sources));
  W.Field("boardFault", BoardFaultOf(R));
  W.Field("emulationSeconds", R.EmulationSeconds);
  W.End();
}

} // namespace board
