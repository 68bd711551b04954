// The push body byte for byte, its time stamp, and the cool-down's text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vevuzezu/lokiwriter/duration_text.hpp"
#include "vevuzezu/lokiwriter/push_body.hpp"

namespace vevuzezu {
namespace {

TEST(LokiPushBody, OneStreamLabelsInByteOrderLevelReplaced) {
  const std::map<std::string, std::string> labels = {{"platform", "linux"},
                                                     {"app", "kestosrv"},
                                                     {"level", "configured"},
                                                     {"Zone", "upper case sorts first"},
                                                     {"code", "kestocpp"}};
  EXPECT_EQ(lokiPushBody(labels, "warn", "1765900000123000000", "key <generation> & more"),
            R"({"streams":[{"stream":{"Zone":"upper case sorts first","app":"kestosrv",)"
            R"("code":"kestocpp","level":"warn","platform":"linux"},"values":[)"
            R"(["1765900000123000000","key \u003cgeneration\u003e \u0026 more"]]}]})");
}

TEST(LokiPushBody, EmptyLevelAndMessageStillMakeAValidBody) {
  const std::string body = lokiPushBody({}, "", "0000000", "");
  EXPECT_EQ(body, R"({"streams":[{"stream":{"level":""},"values":[["0000000",""]]}]})");
  // With exceptions turned off, bad JSON parses to a discarded value, so a broken body fails this
  // check and doesn't throw out of the test.
  EXPECT_TRUE(nlohmann::json::parse(body, nullptr, false).is_object());
}

TEST(LokiPushBody, EncodesSeveralStreamsAndValues) {
  LokiPayload payload;
  payload.Streams.push_back({{{"a", "1"}}, {{"1", "x"}, {"2", "y\n"}}});
  // A stream with no labels and no values keeps both keys, as {} and [].
  payload.Streams.push_back({{}, {}});
  EXPECT_EQ(encodeLokiPayload(payload),
            R"({"streams":[{"stream":{"a":"1"},"values":[["1","x"],["2","y\n"]]},)"
            R"({"stream":{},"values":[]}]})");
  EXPECT_EQ(encodeLokiPayload({}), R"({"streams":[]})");
}

TEST(LokiPushBody, TimestampIsWholeMillisecondsThenSixZeros) {
  using namespace std::chrono;
  // 123999 microseconds are 123.999 ms. The fraction is cut off, giving 123, where rounding would
  // give 124.
  const system_clock::time_point t{seconds{1765900000} + microseconds{123999}};
  EXPECT_EQ(lokiTimestamp(t), "1765900000123000000");
  // The epoch counts 0 ms, so one "0" and the six fixed zeros make seven digits, with no padding.
  EXPECT_EQ(lokiTimestamp(system_clock::time_point{}), "0000000");
}

TEST(DurationText, CompactHoursMinutesSeconds) {
  using std::chrono::seconds;
  // Units above the largest non-zero one are left out, while those below it stay even at zero.
  // 3725 s is 1 h, 2 min and 5 s, and a negative value carries a single sign in front.
  const std::pair<seconds, const char*> cases[] = {
      {seconds{300}, "5m0s"},   {seconds{0}, "0s"},        {seconds{45}, "45s"},
      {seconds{60}, "1m0s"},    {seconds{3600}, "1h0m0s"}, {seconds{3725}, "1h2m5s"},
      {seconds{-90}, "-1m30s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(durationText(d), text);
}

}  // namespace
}  // namespace vevuzezu
