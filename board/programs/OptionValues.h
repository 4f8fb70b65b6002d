// The values of the board's options (OptionValues.cpp): the setter each row of the option
// table names, and the texts of what they take, which --help shows and the refusals quote.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "board/boot/SettingWords.h"
#include "board/programs/Options.h"

namespace board::optionvalues {

// What --disk and --sata take, as --help and their refusals write it.
inline constexpr const char *DISK_FORM = "FILE[,block=N][,align=N][,rw]";
inline constexpr const char *SATA_FORM = "N=FILE[,rw]";

// The words of a table as a sentence lists them: "end or start".
template <typename T, size_t N> std::string Words(const SettingWord<T> (&Table)[N]) {
  return WordList(std::span<const SettingWord<T>>(Table));
}
// A mode as it is written: after takes its count (after=N).
std::string TxfeModeText(const SettingWord<TxfeMode> &Mode);
// The modes and the presets, as --txfe takes them: "ready, after=N, stuck, shifting or draining".
std::string TxfeWords();
// A size as --memory takes it: with the largest of G, M and K that divides it.
std::string SizeText(uint64_t Bytes);
// The range --memory takes: "1M to 2G in whole 64K".
std::string MemoryRange();
// The controllers' places in the driver's table: "0 to 3".
std::string ControllerRange();
// The name closest to Name by edit distance, for a hint; empty when none is close.
std::string Closest(const std::string &Name, const std::vector<std::string> &Names);

// One setter per option: each takes the text of one occurrence into Out and returns null, or
// what the option wants.
const char *SetTrace(const std::string &, Options &Out);
const char *SetJson(const std::string &V, Options &Out);
const char *SetQuiet(const std::string &, Options &Out);
const char *SetBase(const std::string &V, Options &Out);
const char *SetLoadTwice(const std::string &, Options &Out);
const char *SetPllWord(const std::string &V, Options &Out);
const char *SetUart(const std::string &V, Options &Out);
const char *SetTxfe(const std::string &V, Options &Out);
const char *SetBusyAfterTxfe(const std::string &V, Options &Out);
const char *SetReg(const std::string &V, Options &Out);
const char *SetFailAlloc(const std::string &V, Options &Out);
const char *SetAllocNull(const std::string &V, Options &Out);
const char *SetAllocErrorGarbage(const std::string &V, Options &Out);
const char *SetInstallStatus(const std::string &V, Options &Out);
const char *SetFail(const std::string &V, Options &Out);
const char *SetPoolAlign(const std::string &V, Options &Out);
const char *SetPoolGuard(const std::string &V, Options &Out);
const char *SetBudget(const std::string &V, Options &Out);
const char *SetServices(const std::string &V, Options &Out);
const char *SetProtection(const std::string &V, Options &Out);
const char *SetMemory(const std::string &V, Options &Out);
const char *SetStrict(const std::string &, Options &Out);
const char *SetGdb(const std::string &V, Options &Out);
const char *SetSymbols(const std::string &V, Options &Out);
const char *SetCoverage(const std::string &V, Options &Out);
const char *SetDisk(const std::string &V, Options &Out);
const char *SetSata(const std::string &V, Options &Out);
const char *SetRead(const std::string &V, Options &Out);
const char *SetBoot(const std::string &, Options &Out);
const char *SetBootPath(const std::string &V, Options &Out);
const char *SetLoadOptions(const std::string &V, Options &Out);
const char *SetVariables(const std::string &V, Options &Out);
const char *SetKeys(const std::string &V, Options &Out);
const char *SetDtb(const std::string &V, Options &Out);
const char *SetVersion(const std::string &, Options &Out);
const char *SetHelp(const std::string &, Options &Out);

} // namespace board::optionvalues
