// What earlier runs that were stopped (killed, or a machine that went down)
// left in the trees an action is about to change, put right before the
// action starts. Internal to the actions library.
//
// Two kinds of leftovers, both only when their process is gone (no such
// process, or one that started after the leftover was last touched) and
// they belong to this user:
//   - holding directories ".zandle-delete-PID-N" (base/unlink_aside.h): a
//     file held in one goes back to its name, or beside it as
//     NAME.zandle-conflict-N when that was taken; in its "new" directory, a
//     replacement that was never put in place (a symbolic link, or a link
//     of a file that has other links) is removed, as is the replaced file
//     when its name now holds the same bytes; anything else goes back like a
//     held file. Then the holding directory is removed.
//   - temporary names "NAME.zandle-new-PID-N" of earlier versions: treated
//     as an entry of a "new" directory for NAME.
// Each is told in one line; one that cannot be cleaned is named in full
// with the reason.
#pragma once

#include <string>
#include <vector>

namespace zandle_actions {

std::vector<std::string> sweep_leftovers(const std::vector<std::string>& roots);

}  // namespace zandle_actions
