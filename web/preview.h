// Previews of the results' members: the image itself, or the first lines
// of a text, read only from the file the scan recorded.
#pragma once

#include <cstdint>
#include <string>

#include "actions.h"
#include "reply.h"

namespace zandle_web {

// What kind of preview a member of this size and name may have ("image",
// "text" or ""); the contents decide in the end.
const char* preview_hint(const std::string& path, int64_t size);

// The preview of `path`, a member of `size` bytes whose record is `want`:
// the image's bytes with its type, or {"kind":"text","text":...,"more":B},
// or {"kind":"none"}; 404 when it cannot be opened or is no longer the
// recorded file.
Reply read_preview(const std::string& path, const zandle_actions::Identity& want, int64_t size);

}  // namespace zandle_web
