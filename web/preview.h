// Previews of the results' members: a picture of an image, or the first
// lines of a text, read only from the file the scan recorded and only
// through its scanned root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "actions.h"
#include "base/fd.h"
#include "reply.h"

namespace zandle_web {

// What kind of preview a member of this size and name may have ("image",
// "text" or ""); the contents decide in the end.
const char* preview_hint(const std::string& path, int64_t size);

// Opens `path`, a member below one of `roots`, for reading: walked down
// from the root's handle with no link followed, and opened only once it is
// known to be the regular file recorded as `want`. Empty otherwise.
zandle_base::unique_fd open_member(const std::string& path, const std::vector<std::string>& roots,
                                   const zandle_actions::Identity& want);

// The preview of `path`, a member of `size` bytes open at `fd` (from
// open_member). `kind` "thumb" or "large": for an image a JPEG picture (at most 224 or
// 1280 pixels a side, about 20 or 400 KB) with X-Image-Width and
// X-Image-Height of the image itself; "": the image's own bytes up to
// 16 MiB. For a text {"kind":"text","text":...,"more":B}, else
// {"kind":"none"}.
Reply read_preview(int fd, const std::string& path, int64_t size, const std::string& kind);

}  // namespace zandle_web
