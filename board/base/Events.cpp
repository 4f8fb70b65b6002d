/*
 * Keeps the bounded list of problems and warnings of a boot and turns each into a line of text. A
 * new note is appended with the next sequence number, while a repeat only raises the count of a
 * note already listed and takes no number. Stored indices into the list stay valid because notes
 * are appended and never removed or reordered.
 */
#include "board/base/Events.h"

namespace board {

const char *NoteKindName(NoteKind Kind) {
  switch (Kind) {
  case NoteKind::DriverFault:
    return "driver-fault";
  case NoteKind::ServiceMisuse:
    return "service-misuse";
  case NoteKind::ServiceLimit:
    return "service-limit";
  case NoteKind::BoardLimit:
    return "board-limit";
  case NoteKind::DeviceRule:
    return "device-rule";
  case NoteKind::ReturnState:
    return "return-state";
  case NoteKind::Budget:
    return "budget";
  case NoteKind::Consumer:
    return "consumer";
  case NoteKind::Protection:
    return "protection";
  case NoteKind::Loader:
    return "loader";
  case NoteKind::SystemReset:
    return "system-reset";
  case NoteKind::Media:
    return "media";
  case NoteKind::BootManager:
    return "boot-manager";
  case NoteKind::HandOver:
    return "hand-over";
  case NoteKind::InputEnded:
    return "input-ended";
  case NoteKind::Debugger:
    return "debugger";
  case NoteKind::Interrupted:
    return "interrupted";
  case NoteKind::FaultInjection:
    return "fault-injection";
  case NoteKind::DriverModel:
    return "driver-model";
  case NoteKind::UnloadedImage:
    return "unloaded-image";
  case NoteKind::BoardFault:
    return "board-fault";
  }
  // Reached only by a value that names no enumerator.
  return "?";
}

// Count includes the note itself: with Count 10 and a differing LastText the line says "and 9
// more", with LastText empty "10 times".
std::string NoteLine(const Note &Entry) {
  if (Entry.PastBound) {
    return Entry.Text + (Entry.Count == 1 ? ""
                                          : " (" + std::to_string(Entry.Count) +
                                                " in all; the last: " + Entry.LastText + ")");
  }
  if (Entry.Count == 1) {
    return Entry.Text;
  }
  if (Entry.LastText.empty()) {
    return Entry.Text + " (" + std::to_string(Entry.Count) + " times from this pc)";
  }
  return Entry.Text + " (and " + std::to_string(Entry.Count - 1) +
         " more like it from this pc; the last: " + Entry.LastText + ")";
}

// Matches either level and any run; a note past the bound answers only for the kind of the first
// it counted.
bool Journal::Has(NoteKind Kind) const {
  for (const auto &Entry : List) {
    if (Entry.Kind == Kind)
      return true;
  }
  return false;
}

void Journal::Add(NoteLevel Level, NoteKind Kind, std::optional<uint64_t> Pc, std::string Text) {
  if (List.size() >= MAX_NOTES && !OncePerRun(Kind)) {
    AddPast(Level, Kind, Pc, std::move(Text));
    return;
  }
  // A note without a pc has no key to merge under, so it is appended each time.
  if (Pc && MergesRepeats(Kind)) {
    std::vector<size_t> &Kept = Seen[Key{Level, Kind, Run, *Pc}];
    for (const size_t Index : Kept) {
      if (List[Index].Text == Text) {
        List[Index].Count++;
        List[Index].LastText.clear(); // the last one says what the first said
        return;
      }
    }
    // The 65th differing text from one pc lands here: the 64th note's Count becomes 2 and its
    // LastText holds the newcomer.
    if (Kept.size() >= KEPT_PER_PC) {
      Note &Last = List[Kept.back()];
      Last.Count++;
      Last.LastText = std::move(Text);
      return;
    }
    // The index the note will have once the push below appends it.
    Kept.push_back(List.size());
  }
  List.push_back({Take(), Run, Pc, Level, Kind, std::move(Text)});
}

// Past the bound a note repeating one kept word for word from its pc still counts there; any
// other counts on its level's note past the bound, the first such kept whole.
void Journal::AddPast(NoteLevel Level, NoteKind Kind, std::optional<uint64_t> Pc,
                      std::string Text) {
  if (Pc && MergesRepeats(Kind)) {
    // find, unlike the indexing in Add, creates no entry, so new pcs past the bound don't grow the
    // map.
    if (const auto Kept = Seen.find(Key{Level, Kind, Run, *Pc}); Kept != Seen.end()) {
      for (const size_t Index : Kept->second) {
        if (List[Index].Text == Text) {
          List[Index].Count++;
          return;
        }
      }
    }
  }
  std::optional<size_t> &At = Past[Level == NoteLevel::Problem ? 0 : 1];
  if (At) {
    List[*At].Count++;
    List[*At].LastText = std::move(Text);
    return;
  }
  // Set before the push, while the size still equals the new note's index.
  At = List.size();
  List.push_back({Take(), Run, Pc, Level, Kind,
                  "notes past the " + std::to_string(MAX_NOTES) +
                      " the board keeps, counted here; the first: " + Text});
  List.back().PastBound = true;
}

} // namespace board
