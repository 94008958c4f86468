// An answer to one API request: an HTTP status and a body.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"

namespace zandle_web {

struct Reply {
  int status = 200;
  std::string body;
  std::string type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};  // beside the usual ones
};

inline Reply ok_json(std::string body) { return Reply{200, std::move(body), "application/json"}; }

// {"error":"<message>"} with the status.
inline Reply error_reply(int status, std::string_view message) {
  return Reply{status, json_error(message), "application/json"};
}

}  // namespace zandle_web
