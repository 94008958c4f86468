// The page's files, embedded into the binary at build time (embed.cmake).
#pragma once

#include <cstddef>

namespace zandle_web {

struct Asset {
  const char* name;  // "/index.html"; nullptr ends the table
  const unsigned char* data;
  std::size_t size;
};

extern const Asset page_assets[];

}  // namespace zandle_web
