#include "vevuzezu/server/logger/server_logger.hpp"

#include "vevuzezu/log/console_writer.hpp"
#include "vevuzezu/server/logger/logger.hpp"

namespace vevuzezu::server {

std::map<std::string, std::string> serverLabels() {
  return {{"app", "kestosrv"}, {"code", std::string(kCodeTag)}, {"platform", "linux"}};
}

std::shared_ptr<const log::Logger> newServerLogger(std::string_view pushUrl,
                                                   LokiWriterOptions lokiOptions) {
  auto loki = NewLokiWriter(pushUrl, serverLabels(), std::move(lokiOptions));
  auto console = log::ConsoleWriter::standardOutput();
  return std::make_shared<const log::Logger>(
      std::vector<std::shared_ptr<log::Writer>>{std::move(console), std::move(loki)});
}

std::shared_ptr<const log::Logger> installServerLogger() {
  auto logger = newServerLogger();
  setLogger(logger);
  return logger;
}

}  // namespace vevuzezu::server
