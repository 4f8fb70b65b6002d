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
  case NoteKind::Debugger:
    return "debugger";
  case NoteKind::BoardFault:
    return "board-fault";
  }
  return "?";
}

std::string NoteLine(const Note &Entry) {
  if (Entry.Count == 1) {
    return Entry.Text;
  }
  return Entry.Text + " (" + std::to_string(Entry.Count) + " times from this pc" +
         (Entry.LastText.empty() ? std::string() : "; the last: " + Entry.LastText) + ")";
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
    const auto [At, New] = Seen.try_emplace(Key{Level, Kind, Run, *Pc}, List.size());
    if (!New) {
      Note &First = List[At->second];
      First.Count++;
      First.LastText = Text == First.Text ? std::string() : std::move(Text);
      return;
    }
  }
  List.push_back({Take(), Run, Pc, Level, Kind, std::move(Text)});
}

} // namespace board
