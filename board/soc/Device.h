// What every SoC device model offers the SoC: register reads and writes by offset into its
// window and width in bytes, a reset to its power-on state, and the access rules of its manual.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace board {

class Device {
public:
  virtual ~Device() = default;

  // Width in bytes of the register at Offset; 0 when the window has no register there.
  virtual unsigned RegisterWidth(uint64_t Offset) const = 0;
  // Why an access the SoC already found aligned and of the register's width is still refused
  // (a write to a read-only register, ...); null when it is allowed.
  virtual const char *Refusal(uint64_t Offset, bool Write) const = 0;
  // Why writing Value at Offset, an access the bus accepts, breaks a programming rule of the
  // device's manual in its present state; the text names the register and the rule.
  virtual std::optional<std::string> Breach(uint64_t Offset, uint64_t Value) const {
    (void)Offset;
    (void)Value;
    return std::nullopt;
  }

  // Why writing Value at Offset, which the device takes, goes nowhere by its manual in its
  // present state (data for a transmitter that is off); the text names the register and the
  // rule. The write is made and the run goes on; the driver is told.
  virtual std::optional<std::string> Unheeded(uint64_t Offset, uint64_t Value) const {
    (void)Offset;
    (void)Value;
    return std::nullopt;
  }

  // A note the device raised in its last access that breaks no rule but that a reader of the
  // boot must see (a command that can never complete, a reset that found no link); false when
  // there is none left.
  virtual bool TakeNotice(std::string &Text) {
    (void)Text;
    return false;
  }

  virtual uint64_t Read(uint64_t Offset, unsigned Width) = 0;
  virtual void Write(uint64_t Offset, unsigned Width, uint64_t Value) = 0;
  virtual void Reset() = 0;

  // Register contents as a reader without side effects sees them, by offset.
  virtual uint64_t Peek(uint64_t Offset) const = 0;
  // Every register that holds a value, by offset, for the report's before and after.
  virtual std::map<uint64_t, uint64_t> Contents() const = 0;
  // The same into All, by Base + offset, without a map of the device's own in between (read
  // three times a boot).
  virtual void AddContents(uint64_t Base, std::map<uint64_t, uint64_t> &All) const {
    for (const auto &[Offset, Value] : Contents()) {
      All.insert_or_assign(All.end(), Base + Offset, Value);
    }
  }
};

} // namespace board
