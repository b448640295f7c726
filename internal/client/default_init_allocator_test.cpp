#include "internal/client/default_init_allocator.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::client {
namespace {

struct Slot {
  int counted = 7;
  std::string name{};
  double level;  // no initialiser: left as it is
};

TEST(DefaultInitAllocatorTest, EmplaceBackRunsTheMemberInitialisers) {
  std::vector<Slot, DefaultInitAllocator<Slot>> slots;
  slots.reserve(4);
  for (int i = 0; i < 4; ++i) {
    Slot& s = slots.emplace_back();
    EXPECT_EQ(s.counted, 7);
    EXPECT_TRUE(s.name.empty());
    s.counted = i;
    s.name = "slot";
    s.level = i;
  }
  slots.clear();
  // A slot built again where an old one lay still gets its initialisers.
  Slot& again = slots.emplace_back();
  EXPECT_EQ(again.counted, 7);
  EXPECT_TRUE(again.name.empty());
}

TEST(DefaultInitAllocatorTest, ArgumentsAreForwarded) {
  std::vector<std::string, DefaultInitAllocator<std::string>> names;
  names.emplace_back(3, 'x');
  names.push_back("copied");
  names.resize(3);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "xxx");
  EXPECT_EQ(names[1], "copied");
  EXPECT_EQ(names[2], "");
}

}  // namespace
}  // namespace corvane::client
