#pragma once
// The server's logging pipeline as start-up builds it: every line to the console first,
// then to the Loki collector whose push URL is fixed at build time. The push happens on a
// shipping thread of its own behind a bounded queue: a thread that logs only formats the
// line, writes the console form and queues it, whatever the collector's speed.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "vevuzezu/log/background_writer.hpp"
#include "vevuzezu/log/logger.hpp"
#include "vevuzezu/lokiwriter/lokiwriter.hpp"

namespace vevuzezu::server {

// The push URL and the "code" label this build was configured with.
inline constexpr std::string_view kLokiPushUrl = KESTO_LOKI_PUSH_URL;
inline constexpr std::string_view kCodeTag = KESTO_CODE_TAG;

// The stream labels of every pushed line: app, code and platform ("level" is added per line).
std::map<std::string, std::string> serverLabels();

// Console writer on standard output (colour unless NO_COLOR is set), a LokiWriter for
// `pushUrl` with serverLabels() behind a BackgroundWriter (none when the URL disables the
// writer: it would send nothing), and the logger over both, in that order. Does not touch
// the threshold or the package logger.
std::shared_ptr<const log::Logger> createServerLogger(std::string_view pushUrl = kLokiPushUrl,
                                                      LokiWriterOptions lokiOptions = {},
                                                      log::BackgroundWriter::Options shipping = {});

// What start-up calls first: builds the pipeline above for the build's push URL,
// installs it as the package logger and returns it as the program's logger.
std::shared_ptr<const log::Logger> installServerLogger();

}  // namespace vevuzezu::server
