#include "vevuzezu/server/logger/server_logger.hpp"

#include "vevuzezu/log/console_writer.hpp"
#include "vevuzezu/metrics/loki_metrics.hpp"
#include "vevuzezu/server/logger/logger.hpp"

namespace vevuzezu::server {

std::map<std::string, std::string> serverLabels() {
  return {{"app", "kestosrv"}, {"code", std::string(kCodeTag)}, {"platform", "linux"}};
}

std::shared_ptr<const log::Logger> createServerLogger(std::string_view pushUrl,
                                                      LokiWriterOptions lokiOptions,
                                                      log::BackgroundWriter::Options shipping) {
  auto loki = NewLokiWriter(pushUrl, serverLabels(), std::move(lokiOptions));
  std::shared_ptr<log::Writer> remote = loki;
  if (!loki->disabled()) {
    if (shipping.name == log::BackgroundWriter::Options{}.name) shipping.name = "LokiWriter";
    shipping.queuedLines = &metrics::lokiMetrics.queuedLines;
    shipping.onDrop = [] { metrics::lokiMetrics.dropped.add(metrics::LokiDrop::queueFull); };
    remote = std::make_shared<log::BackgroundWriter>(std::move(loki), std::move(shipping));
  }
  auto console = log::ConsoleWriter::standardOutput();
  return std::make_shared<const log::Logger>(
      std::vector<std::shared_ptr<log::Writer>>{std::move(console), std::move(remote)});
}

std::shared_ptr<const log::Logger> installServerLogger() {
  auto logger = createServerLogger();
  setLogger(logger);
  return logger;
}

}  // namespace vevuzezu::server
