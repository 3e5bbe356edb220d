// The agent's state file: the last settings the agent applied to or read
// from each slot's module, as profiles, so that a module that comes back
// at its power-up settings (power cycle, replacement by an identical one,
// a restart of the controller) can be given them again.
//
//   {"version":1,"slots":{"0":{...profile...},"2":{...}}}
//
// Written whole to a temporary file beside it, flushed, and renamed over it:
// a crash leaves the old file or the new one, never a mix.
#pragma once

#include <map>
#include <string>

#include "quillon/profile.hpp"

namespace quillon::agent {

using KeptSettings = std::map<int, quillon::Profile>;

// The settings in the file. A missing file holds none; a file that cannot
// be read or holds something else sets `problem` and holds none.
KeptSettings load_kept_settings(const std::string &path, std::string &problem);

// Writes the file atomically; an error message, or empty.
std::string save_kept_settings(const std::string &path, const KeptSettings &settings);

// Whether a module holds the settings it has after power-up: every setting
// 0 (and the external signal 0). A Vorell's preset lives in the driver, not
// in the module, so it is not looked at there.
bool at_power_up(const quillon::Profile &settings);

}  // namespace quillon::agent
