#include "platform/log_sink.h"

#include <glib.h>

#include <string>
#include <string_view>

#include "common/log.h"

namespace corvane::platform {

namespace {

GLogWriterOutput write_record(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                              gpointer) {
  if (!log::installed()) return g_log_writer_default(level, fields, n_fields, nullptr);
  log::Level mapped;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    mapped = log::Level::kError;
  } else if (level & G_LOG_LEVEL_WARNING) {
    mapped = log::Level::kWarn;
  } else if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
    mapped = log::Level::kInfo;
  } else {
    return G_LOG_WRITER_HANDLED;  // debug records are below the log level
  }
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    std::string_view key = fields[i].key;
    if (fields[i].value == nullptr) continue;
    const char* value = static_cast<const char*>(fields[i].value);
    std::string_view text = fields[i].length < 0
                                ? std::string_view(value)
                                : std::string_view(value, static_cast<size_t>(fields[i].length));
    if (key == "GLIB_DOMAIN") {
      domain = text;
    } else if (key == "MESSAGE") {
      message = text;
    }
  }
  log::write(mapped, domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_platform_log_sink() { g_log_set_writer_func(write_record, nullptr, nullptr); }

}  // namespace corvane::platform
