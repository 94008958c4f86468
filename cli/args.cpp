#include "args.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zandle_cli {
namespace {

enum class Opt {
  kMinSize, kExclude, kFollow, kMaxFiles, kThreads, kJson, kQuiet, kVerbose,
  kDelete, kKeep, kDryRun, kYes, kHelp, kVersion
};

struct OptDef {
  const char* name;  // long name, without the dashes
  char short_name;   // 0: none
  bool takes_value;
  Opt opt;
};

constexpr OptDef kSpecs[] = {
    {"min-size", 0, true, Opt::kMinSize},
    {"exclude", 'x', true, Opt::kExclude},
    {"follow-symlinks", 'L', false, Opt::kFollow},
    {"max-files", 0, true, Opt::kMaxFiles},
    {"threads", 'j', true, Opt::kThreads},
    {"json", 0, false, Opt::kJson},
    {"quiet", 'q', false, Opt::kQuiet},
    {"verbose", 'v', false, Opt::kVerbose},
    {"delete", 0, false, Opt::kDelete},
    {"keep", 0, true, Opt::kKeep},
    {"dry-run", 0, false, Opt::kDryRun},
    {"yes", 'y', false, Opt::kYes},
    {"help", 'h', false, Opt::kHelp},
    {"version", 'V', false, Opt::kVersion},
};

const OptDef* find_long(const std::string& name) {
  for (const auto& s : kSpecs) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

const OptDef* find_short(char c) {
  for (const auto& s : kSpecs) {
    if (s.short_name != 0 && s.short_name == c) return &s;
  }
  return nullptr;
}

// A plain decimal integer >= 0 that fits in int64.
std::optional<int64_t> parse_count(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

// The request is JSON, which must be UTF-8; a name in another encoding
// cannot be passed to the library at all.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

std::string json_quote(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Applies one option and its value; returns an error message or nothing.
std::optional<std::string> apply(Options& o, const OptDef& def, const std::string& shown,
                                 const std::string& value) {
  switch (def.opt) {
    case Opt::kMinSize:
      if (auto v = parse_size(value)) {
        o.min_size = *v;
        return std::nullopt;
      }
      return "invalid size " + quoted(value) + " for " + shown +
             " (a number of bytes, with K, M or G for powers of 1024)";
    case Opt::kExclude:
      if (!valid_utf8(value)) return "pattern for " + shown + " is not valid UTF-8";
      o.excludes.push_back(value);
      return std::nullopt;
    case Opt::kMaxFiles:
    case Opt::kThreads: {
      auto v = parse_count(value);
      if (!v) return "invalid number " + quoted(value) + " for " + shown;
      (def.opt == Opt::kMaxFiles ? o.max_files : o.threads) = *v;
      return std::nullopt;
    }
    case Opt::kKeep:
      if (value == "first") {
        o.keep = Keep::kFirst;
      } else if (value == "newest") {
        o.keep = Keep::kNewest;
      } else if (value == "oldest") {
        o.keep = Keep::kOldest;
      } else if (value == "shortest") {
        o.keep = Keep::kShortest;
      } else {
        return "invalid value " + quoted(value) + " for " + shown +
               " (first, newest, oldest or shortest)";
      }
      return std::nullopt;
    case Opt::kFollow: o.follow_symlinks = true; break;
    case Opt::kJson: o.json = true; break;
    case Opt::kQuiet: o.quiet = true; break;
    case Opt::kVerbose: o.verbose = true; break;
    case Opt::kDelete: o.remove = true; break;
    case Opt::kDryRun: o.dry_run = true; break;
    case Opt::kYes: o.yes = true; break;
    case Opt::kHelp: o.help = true; break;
    case Opt::kVersion: o.version = true; break;
  }
  return std::nullopt;
}

std::optional<std::string> add_path(Options& o, const std::string& p) {
  if (p.empty()) return std::string("empty path");
  if (!valid_utf8(p)) return "path " + quoted(p) + " is not valid UTF-8";
  o.paths.push_back(p);
  return std::nullopt;
}

std::optional<std::string> parse_into(Options& o, const std::vector<std::string>& args) {
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_done || a.size() < 2 || a[0] != '-') {
      if (auto e = add_path(o, a)) return e;
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a[1] == '-') {
      size_t eq = a.find('=');
      std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const OptDef* def = find_long(name);
      std::string shown = "--" + name;
      if (!def) return "unknown option " + quoted(shown);
      std::string value;
      if (eq != std::string::npos) {
        if (!def->takes_value) return "option " + quoted(shown) + " takes no value";
        value = a.substr(eq + 1);
      } else if (def->takes_value) {
        if (i + 1 >= args.size()) return "option " + quoted(shown) + " needs a value";
        value = args[++i];
      }
      if (auto e = apply(o, *def, shown, value)) return e;
      continue;
    }
    // A cluster of short options: "-qy", "-j4", "-j 4".
    for (size_t k = 1; k < a.size(); ++k) {
      const OptDef* def = find_short(a[k]);
      std::string shown = std::string("-") + a[k];
      if (!def) return "unknown option " + quoted(shown);
      std::string value;
      if (def->takes_value) {
        if (k + 1 < a.size()) {
          value = a.substr(k + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return "option " + quoted(shown) + " needs a value";
        }
        if (auto e = apply(o, *def, shown, value)) return e;
        break;
      }
      if (auto e = apply(o, *def, shown, value)) return e;
    }
  }
  if (o.json && (o.remove || o.dry_run)) {
    return std::string("--json cannot be combined with --delete or --dry-run");
  }
  if (o.paths.empty()) o.paths.push_back(".");
  return std::nullopt;
}

}  // namespace

ParseResult parse_args(const std::vector<std::string>& args) {
  ParseResult r;
  r.error = parse_into(r.options, args);
  return r;
}

std::optional<int64_t> parse_size(const std::string& text) {
  std::string digits = text;
  int shift = 0;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: break;
    }
    if (shift != 0) digits.pop_back();
  }
  auto v = parse_count(digits);
  if (!v || *v > (INT64_MAX >> shift)) return std::nullopt;
  return *v << shift;
}

std::string dirs_json(const Options& o) {
  std::string out = "[";
  for (size_t i = 0; i < o.paths.size(); ++i) {
    if (i) out += ',';
    out += json_quote(o.paths[i]);
  }
  return out + "]";
}

std::string options_json(const Options& o) {
  std::string out = "{\"min_size\":" + std::to_string(o.min_size) +
                    ",\"follow_symlinks\":" + (o.follow_symlinks ? "true" : "false") +
                    ",\"max_files\":" + std::to_string(o.max_files) +
                    ",\"threads\":" + std::to_string(o.threads) + ",\"exclude\":[";
  for (size_t i = 0; i < o.excludes.size(); ++i) {
    if (i) out += ',';
    out += json_quote(o.excludes[i]);
  }
  return out + "]}";
}

const char* usage_text() {
  return "Usage: zandle [OPTIONS] [PATH...]\n"
         "Find files with identical content under each PATH (default: the current\n"
         "directory) and, if asked, remove all copies but one.\n"
         "\n"
         "Scan:\n"
         "      --min-size SIZE     ignore files smaller than SIZE bytes; K, M, G suffixes\n"
         "                          are powers of 1024 (default 1; 0 includes empty files)\n"
         "  -x, --exclude PATTERN   skip every path that contains PATTERN (repeatable)\n"
         "  -L, --follow-symlinks   follow symbolic links met inside the directories\n"
         "      --max-files N       stop collecting after N files (default 0: no limit)\n"
         "  -j, --threads N         threads that hash and compare (default 0: one per CPU)\n"
         "Output:\n"
         "      --json              print the results document as JSON, for scripts\n"
         "  -q, --quiet             no progress line\n"
         "  -v, --verbose           also list every skipped path with its reason\n"
         "Removal:\n"
         "      --delete            in every group, remove all members but one\n"
         "      --keep WHICH        the member that stays: first (default), newest,\n"
         "                          oldest or shortest (path)\n"
         "      --dry-run           print what --delete would do, remove nothing\n"
         "  -y, --yes               remove without asking for confirmation\n"
         "\n"
         "  -h, --help              show this help and exit\n"
         "  -V, --version           show the version and exit\n"
         "\n"
         "Exit status: 0 done, 1 the scan failed or a removal was refused or failed,\n"
         "2 bad usage, 130 interrupted.\n";
}

}  // namespace zandle_cli
