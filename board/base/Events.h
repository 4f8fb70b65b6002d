// What the board's modules share to record a boot: one sequence counter for every event, the
// run (load) the events belong to, and the one ordered list of notes (problems and warnings),
// each written where the thing happens and never changed afterwards but for its repeat count.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace board {

// Notes and events of one kind from one pc in one run kept each in full; every later one adds to
// the count of the last of them, so a loop that runs for the whole budget leaves a bounded record.
constexpr unsigned KEPT_PER_PC = 64;
// Notes of one boot kept in full, whatever their pcs; past them each level keeps one more note:
// the first one past the bound, counting every later one and keeping the text of the last.
constexpr size_t MAX_NOTES = 4096;
// Entries of one event log (device accesses, service calls, pool stores) kept in full, whatever
// their pcs; every later event counts on the last entry kept, which keeps its last values.
constexpr size_t MAX_LOG_ENTRIES = 16384;

enum class NoteLevel : uint8_t {
  Problem, // the driver misbehaved, or the board failed
  Warning, // worth a look, but no misbehaviour
};

// What a note is about: where it comes from and whose fault it is.
enum class NoteKind : uint8_t {
  DriverFault,    // the CPU stopped on one of the driver's instructions
  ServiceMisuse,  // a boot service called against its section of the UEFI specification
  ServiceLimit,   // a service refused for want of resources: legitimate, the driver must cope
  BoardLimit,     // the image asked for what the board does not model: no fault of the image
  DeviceRule,     // an access the bus or a device's manual forbids
  ReturnState,    // the entry came back with state it had to preserve changed
  Budget,         // the instruction budget ran out
  Consumer,       // a published record or path a consumer cannot read
  Protection,     // the image breaks the memory-protection profile
  Loader,         // the file breaks a rule of its format that firmware loaders let pass
  Debugger,       // the debugger ended the run
  DriverModel,    // a driver binding broke a rule of the driver model (UEFI 2.10 chapter 11)
  SystemReset,    // the driver called ResetSystem: the run ends there, by the driver's choice
  UnloadedImage,  // the firmware still holds a pointer into an image it unloaded
  HandOver,       // after ExitBootServices the program took the machine over, as an OS does
  InputEnded,     // the program waited for a keystroke when none was left: the run ends there
  FaultInjection, // a fault the command line asked for whose call never came
  Interrupted,    // the user interrupted the boot (SIGINT): it ended where it was
  Media,          // a disk's partition table or file system breaks its format's rules
  BootManager,    // a boot option in the variable store breaks UEFI 2.10 chapter 3's rules
  BoardFault,     // the board itself failed: the boot proves nothing
};
// The last kind: every kind lies from DriverFault to it.
constexpr NoteKind LAST_NOTE_KIND = NoteKind::BoardFault;

// The name tools see ("driver-fault", "service-misuse", ...).
const char *NoteKindName(NoteKind Kind);

// One problem or warning. Notes of one kind from one pc in one run are bounded: one raised again
// word for word counts on the first; up to KEPT_PER_PC that differ are each kept, and the last of
// those counts every later one, keeping the text of the last besides its own.
struct Note {
  uint64_t Seq;
  unsigned Run;               // index of the load, 0 for the first
  std::optional<uint64_t> Pc; // the instruction that caused it; none for what no instruction did
  NoteLevel Level;
  NoteKind Kind;
  std::string Text;
  uint64_t Count = 1;
  std::string LastText = {}; // the text of the last repeat, when it differs from the first
  bool PastBound = false;    // it counts the notes of its level past MAX_NOTES, from any pc
};

// The note as one line: its text, and for a repeated one how often and the last text.
std::string NoteLine(const Note &Entry);

// Notes of every kind a boot can repeat without bound are kept once per pc: the return-state
// checks are made once per run and list each register, so they are never merged.
constexpr bool MergesRepeats(NoteKind Kind) {
  return Kind != NoteKind::ReturnState && Kind != NoteKind::Consumer &&
         Kind != NoteKind::Protection;
}

// Notes the board raises itself at most a few times in a run, whatever the image does (how the
// run ended, the state it returned with, the profile it broke): kept past MAX_NOTES, so that the
// end of a boot is always told.
constexpr bool OncePerRun(NoteKind Kind) {
  return Kind == NoteKind::BoardFault || Kind == NoteKind::Budget ||
         Kind == NoteKind::ReturnState || Kind == NoteKind::Debugger ||
         Kind == NoteKind::SystemReset || Kind == NoteKind::Protection;
}

class Journal {
public:
  uint64_t Take() { return NextSeq++; }
  // The sequence number the next event takes: an event whose number is one less is the last.
  uint64_t Next() const { return NextSeq; }
  unsigned Run = 0;

  void Problem(NoteKind Kind, std::optional<uint64_t> Pc, std::string Text) {
    Add(NoteLevel::Problem, Kind, Pc, std::move(Text));
  }
  void Warning(NoteKind Kind, std::optional<uint64_t> Pc, std::string Text) {
    Add(NoteLevel::Warning, Kind, Pc, std::move(Text));
  }
  // A note of the board's own about the boot as a whole, raised once: kept past MAX_NOTES.
  void Notice(NoteLevel Level, NoteKind Kind, std::string Text) {
    List.push_back({Take(), Run, std::nullopt, Level, Kind, std::move(Text)});
  }
  const std::vector<Note> &Notes() const { return List; }
  bool Has(NoteKind Kind) const;

private:
  uint64_t NextSeq = 0;
  std::vector<Note> List;
  using Key = std::tuple<NoteLevel, NoteKind, unsigned, uint64_t>;
  std::map<Key, std::vector<size_t>> Seen; // indices into List of the notes kept for each key
  std::optional<size_t> Past[2];           // by level: the note counting those past MAX_NOTES

  void Add(NoteLevel Level, NoteKind Kind, std::optional<uint64_t> Pc, std::string Text);
  void AddPast(NoteLevel Level, NoteKind Kind, std::optional<uint64_t> Pc, std::string Text);
};

class Repeats {
public:
  // Where a new event of kind What from Pc goes: into the entry it returns (the last one kept
  // for that key, which counts it), or nothing: a new entry, which will have index Index.
  std::optional<size_t> Fold(unsigned Run, uint64_t Pc, unsigned What, size_t Index) {
    Kept &At = Find(Run, Pc, What);
    if (At.Generation != Generation) {
      if (Index >= MAX_LOG_ENTRIES) {
        return Index - 1; // the log is full: the last entry counts it, its key not kept
      }
      At = {Pc, Run, What, Index, 1, Generation};
      Used++;
      return std::nullopt;
    }
    if (At.Count >= KEPT_PER_PC) {
      return At.Last;
    }
    if (Index >= MAX_LOG_ENTRIES) {
      return At.Last; // the log is full: its pc's last entry counts it
    }
    At.Last = Index;
    At.Count++;
    return std::nullopt;
  }
  // Forgets every key and keeps the table: a reused engine's next boot starts from nothing.
  void Clear() {
    Used = 0;
    if (++Generation == 0) { // after 2^32 clears: every slot is written afresh once
      Slots.assign(Slots.size(), Kept{});
      Generation = 1;
    }
  }

private:
  // An open-addressed table: this is asked on every device access and pool store, and a tree
  // would allocate a node for every new pc. A slot of an older generation is free.
  struct Kept {
    uint64_t Pc = 0;
    unsigned Run = 0, What = 0;
    size_t Last = 0;
    unsigned Count = 0;
    uint32_t Generation = 0;
  };
  static constexpr size_t FIRST_SLOTS = 128; // a power of two
  std::vector<Kept> Slots;
  size_t Used = 0;
  uint32_t Generation = 1;

  Kept &Find(unsigned Run, uint64_t Pc, unsigned What) {
    if (2 * (Used + 1) > Slots.size()) {
      Grow();
    }
    const size_t Mask = Slots.size() - 1;
    for (size_t At = Hash(Run, Pc, What) & Mask;; At = (At + 1) & Mask) {
      Kept &Slot = Slots[At];
      if (Slot.Generation != Generation ||
          (Slot.Pc == Pc && Slot.Run == Run && Slot.What == What)) {
        return Slot;
      }
    }
  }
  static size_t Hash(unsigned Run, uint64_t Pc, unsigned What) {
    const uint64_t Mixed = (Pc >> 2) ^ (uint64_t{Run} << 40) ^ (uint64_t{What} << 56);
    return static_cast<size_t>((Mixed * 0x9E3779B97F4A7C15ULL) >> 32);
  }
  void Grow() {
    std::vector<Kept> Old = std::move(Slots);
    Slots.assign(Old.empty() ? FIRST_SLOTS : 2 * Old.size(), Kept{});
    const size_t Mask = Slots.size() - 1;
    for (const Kept &Entry : Old) {
      if (Entry.Generation != Generation) {
        continue;
      }
      size_t At = Hash(Entry.Run, Entry.Pc, Entry.What) & Mask;
      while (Slots[At].Generation == Generation) {
        At = (At + 1) & Mask;
      }
      Slots[At] = Entry;
    }
  }
};

} // namespace board
