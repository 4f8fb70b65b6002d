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
  return "?";
}

std::string NoteLine(const Note &Entry) {
  if (Entry.Count == 1) {
    return Entry.Text;
  }
  if (Entry.LastText.empty()) {
    return Entry.Text + " (" + std::to_string(Entry.Count) + " times from this pc)";
  }
  return Entry.Text + " (and " + std::to_string(Entry.Count - 1) +
         " more like it from this pc; the last: " + Entry.LastText + ")";
}

bool Journal::Has(NoteKind Kind) const {
  for (const auto &Entry : List) {
    if (Entry.Kind == Kind)
      return true;
  }
  return false;
}

void Journal::Add(NoteLevel Level, NoteKind Kind, std::optional<uint64_t> Pc, std::string Text) {
  if (Pc && MergesRepeats(Kind)) {
    std::vector<size_t> &Kept = Seen[Key{Level, Kind, Run, *Pc}];
    for (const size_t Index : Kept) {
      if (List[Index].Text == Text) {
        List[Index].Count++;
        List[Index].LastText.clear(); // the last one says what the first said
        return;
      }
    }
    if (Kept.size() >= KEPT_PER_PC) {
      Note &Last = List[Kept.back()];
      Last.Count++;
      Last.LastText = std::move(Text);
      return;
    }
    Kept.push_back(List.size());
  }
  List.push_back({Take(), Run, Pc, Level, Kind, std::move(Text)});
}

} // namespace board
