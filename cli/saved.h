// --json --facts and --from: a scan saved to act on later.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report.h"

namespace zandle_cli {

// The roots of a scan to save, so that the document serves from any
// working directory: each made absolute against the working directory, and
// one with a "." or ".." component canonical (the actions refuse "..").
std::vector<std::string> roots_to_save(const std::vector<std::string>& typed);

// The saved scan in FILE ("-": standard input), checked by the actions
// library (saved.h); empty with why when it cannot be read or acted on.
std::optional<Results> load_saved(const std::string& file, std::string* why);

}  // namespace zandle_cli
