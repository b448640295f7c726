/*
 * Holds the option parsers to the text they must accept and refuse, then checks the geometry of
 * the default receiver sites. Parser results are tested with ok() before their values are read
 * where a case may fail.
 */
#include "internal/sim/options.h"

#include <gtest/gtest.h>

namespace corvane::sim {
namespace {

TEST(OptionsTest, LatLon) {
  struct Case {
    const char* text;
    bool ok;
    double lat, lon;
  } cases[] = {
      {"51.47,-0.46", true, 51.47, -0.46},
      {" 52 , +4.5 ", true, 52, 4.5},
      {"-33.9,151.2", true, -33.9, 151.2},
      {"51.47", false, 0, 0},
      {"91,0", false, 0, 0},
      {"0,181", false, 0, 0},
      {"a,b", false, 0, 0},
      {"1,2,3", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto got = ParseLatLon(c.text);
    // ASSERT rather than EXPECT, because the value read below exists only if parsing succeeded.
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(got->lat, c.lat);
      EXPECT_DOUBLE_EQ(got->lon, c.lon);
    }
  }
}

TEST(OptionsTest, ListenAndReceivers) {
  auto listen = ParseListen("127.0.0.1:30005,127.0.0.1:0,localhost:30006");
  ASSERT_TRUE(listen.ok());
  EXPECT_EQ(*listen, (std::vector<std::string>{"127.0.0.1:30005", "127.0.0.1:0", "localhost:30006"}));
  EXPECT_FALSE(ParseListen("127.0.0.1").ok());
  // A trailing comma leaves an empty last entry, which must fail the whole list.
  EXPECT_FALSE(ParseListen("127.0.0.1:1,").ok());

  auto rx = ParseReceivers("51.5,-0.1;51.3,-0.8");
  ASSERT_TRUE(rx.ok());
  ASSERT_EQ(rx->size(), 2u);
  EXPECT_DOUBLE_EQ((*rx)[1].lon, -0.8);
  EXPECT_TRUE(ParseReceivers("")->empty());
  EXPECT_FALSE(ParseReceivers("51.5,-0.1;x").ok());
}

TEST(OptionsTest, Numbers) {
  EXPECT_DOUBLE_EQ(*ParseNumber("speed", "2.5", 0, 100), 2.5);
  EXPECT_DOUBLE_EQ(*ParseNumber("corrupt", "0", 0, 1), 0);
  EXPECT_FALSE(ParseNumber("corrupt", "1.5", 0, 1).ok());
  EXPECT_FALSE(ParseNumber("speed", "-1", 0, 100).ok());
  EXPECT_FALSE(ParseNumber("speed", "fast", 0, 100).ok());
  // NaN compares false with both bounds, so a plain range comparison alone would not catch it.
  EXPECT_FALSE(ParseNumber("speed", "nan", 0, 100).ok());
}

TEST(OptionsTest, DefaultReceiversSpreadAroundTheOrigin) {
  const LatLon origin{51.47, -0.46};
  EXPECT_DOUBLE_EQ(DefaultReceivers(origin, 1)[0].lat, origin.lat);
  const auto three = DefaultReceivers(origin, 3);
  ASSERT_EQ(three.size(), 3u);
  for (const LatLon& p : three) EXPECT_NEAR(DistanceKm(origin, p), 30, 0.01);
  // Three sites stand 120 degrees apart, so neighbours are 2 * 30 * sin(60°) = 51.96 km from each
  // other.
  EXPECT_NEAR(DistanceKm(three[0], three[1]), 52, 1);
}

}  // namespace
}  // namespace corvane::sim
