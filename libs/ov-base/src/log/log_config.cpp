#include "ov/base/json_reader.hpp"
#include "ov/base/log.hpp"

namespace ov::logging {

// Field order matters: it is also the order of the positional (array) form.
void from_json(const json::Value& in, LogConfig& out) {
  json::ObjectReader r(in, "LogConfig",
                       {"enabled", "level", "maxAgeDays", "maxSizeMb", "fileEnabled",
                        "fileMaxSizeMb"});
  r.allow_unknown_fields();
  r.required("enabled", out.enabled);
  r.required("level", out.level);
  r.required("maxAgeDays", out.max_age_days);
  r.required("maxSizeMb", out.max_size_mb);
  r.optional("fileEnabled", out.file_enabled, true);
  r.optional("fileMaxSizeMb", out.file_max_size_mb, 10u);
  r.finish();
}

LogConfig parse_log_config(std::string_view text) { return json::parse_as<LogConfig>(text); }

LogConfig load_log_config(const std::filesystem::path& file) {
  try {
    return json::read_file_as<LogConfig>(file);
  } catch (const std::exception&) {
    // A missing, unreadable or invalid file leaves logging on its defaults, silently: the
    // logger is not running yet, and the program never writes this file itself.
    return LogConfig{};
  }
}

}  // namespace ov::logging
