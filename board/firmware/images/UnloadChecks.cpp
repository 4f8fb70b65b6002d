// What the firmware still holds that points into an image it has unloaded (UEFI 2.10 section
// 7.4, UnloadImage: the image's memory is freed). Each pointer left there is a problem of its
// own, named: a protocol interface on a handle, an event's notify function, a protocol
// notification's event, a configuration table, a slot of the system, boot-services or
// runtime-services table. A driver whose entry fails must take back what it
// installed before it returns, as its Unload function would (section 7.4, EFI_IMAGE_UNLOAD).
#include "board/firmware/images/ImageServices.h"
#include "board/firmware/images/Images.h"
#include "board/firmware/tables/TableWrites.h"

#include "board/base/Hex.h"
#include "board/base/MemoryMap.h"

namespace board {

namespace {
constexpr unsigned MAX_NAMED_LEFTOVERS = 32;
} // namespace

void ImageServices::CheckUnloaded(const Machine &Cpu, const ImageEntry &Image) {
  const auto Inside = [&Image](uint64_t Address) {
    return Address >= Image.Base && Address - Image.Base < Image.Size;
  };
  const std::string Who =
      "unloaded image " + Printable(Image.FileName) + " (handle " + Hex(Image.Handle) + ") left ";
  // Each pointer is named, up to a bound: an image that filled the handle database leaves
  // thousands, and the rest are counted on one line.
  unsigned Found = 0;
  const auto Left = [this, &Who, &Found](const std::string &What) {
    if (++Found <= MAX_NAMED_LEFTOVERS) {
      Call.Record.Problem(NoteKind::UnloadedImage, std::nullopt, Who + What + " inside the image");
    }
  };
  for (const std::vector<HandleEntry> &List : {Database.Firmware(), Database.All()}) {
    for (const HandleEntry &Handle : List) {
      for (const Protocol &Installed : Handle.Protocols) {
        if (Inside(Installed.Interface)) {
          Left("protocol " + ProtocolName(Installed.Guid) + " installed on handle " +
               Hex(Handle.Value) + ", its interface at " + Hex(Installed.Interface));
        }
      }
    }
  }
  for (const EventRecord &Event : Events.All()) {
    if (!Event.Closed && Event.NotifyFunction != 0 && Inside(Event.NotifyFunction)) {
      Left("event " + Hex(Event.Handle) + " open, its notify function at " +
           Hex(Event.NotifyFunction));
    }
  }
  for (const auto &[Guid, Event] : Database.Notifications()) {
    const EventRecord *Signalled = Events.Find(Event);
    if (Signalled != nullptr && Signalled->NotifyFunction != 0 &&
        Inside(Signalled->NotifyFunction)) {
      Left("a protocol notification for " + ProtocolName(Guid) + " (RegisterProtocolNotify) " +
           "signalling event " + Hex(Event) + ", whose notify function is at " +
           Hex(Signalled->NotifyFunction));
    }
  }
  for (const ConfigurationTables::Entry &Entry : Tables.Installed().Entries()) {
    if (Inside(Entry.Table)) {
      Left("configuration table " + ProtocolName(Entry.Vendor) + " at " + Hex(Entry.Table));
    }
  }
  // The tables a program may patch (UEFI 4.3 to 4.5): a slot left pointing at the image's code
  // sends the next caller into freed memory.
  for (const TableSlot &Slot : TableSlotsInto(Cpu, Image.Base, Image.Size)) {
    Left(std::string(Slot.Table) + " " + Slot.Field + " at " + Hex(Slot.Address) + " pointing to " +
         Hex(Slot.Value));
  }
  if (Found > MAX_NAMED_LEFTOVERS) {
    Call.Record.Problem(NoteKind::UnloadedImage, std::nullopt,
                        Who + std::to_string(Found - MAX_NAMED_LEFTOVERS) +
                            " more pointers like these inside the image");
  }
}

} // namespace board
