// The --variables file: the variable store at power-on, as JSON.
//
//   {"variables": [{"name": "Lang", "guid": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C",
//                   "attributes": ["NV", "BS", "RT"], "data": "656E6700"}]}
//
// name: the variable's name (any characters of the Basic Multilingual Plane, stored as UCS-2);
// guid: its vendor GUID in registry form; attributes: an array of NV, BS and RT (non-volatile,
// boot-service access, runtime access) or the EFI_VARIABLE_ bits as a number; data: the bytes
// as hex pairs, at least one. Each entry must be one SetVariable would store (UEFI 2.10 section
// 8.2.4: runtime access needs boot-service access, some access is needed, no authenticated or
// hardware-error-record variables, within the store's size), and no name and GUID twice.
#pragma once

#include <string>
#include <vector>

#include "board/firmware/runtime/Variables.h"

namespace board {

// The variables of the file at Path, in file order; false with Error one line naming the file's
// fault (the entry and the field) otherwise.
bool ReadVariablesFile(const std::string &Path, std::vector<Variable> &Out, std::string &Error);

// The same for the file's text.
bool ParseVariables(const std::string &Text, std::vector<Variable> &Out, std::string &Error);

} // namespace board
