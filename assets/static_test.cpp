/*
 * Compares the embedded files with their sources on disk, then checks the table's order, the error
 * texts for bad names and the directories inferred from file names. The cases share the one global
 * tree, except the last, which builds an empty one.
 */
#include "assets/static.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace corvane::assets {
namespace {

std::string ReadSource(const std::string& rel) {
  // Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, not
  // an error.
  std::ifstream in(std::string(CORVANE_ASSETS_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StaticTest, HoldsTheFiveClientFilesByteForByte) {
  for (const char* name : {"static/index.html", "static/css/style.css", "static/js/app.js", "static/aircraft-icon.svg",
                           "static/favicon.ico"}) {
    auto got = Static.ReadFile(name);
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().message();
    std::string want = ReadSource(name);
    // Without this an unreadable source would match an empty embedded file.
    EXPECT_FALSE(want.empty()) << name;
    EXPECT_EQ(std::string(*got), want) << name;
  }
}

TEST(StaticTest, FilesAreSortedAndAllUnderStatic) {
  auto files = Static.Files();
  ASSERT_GE(files.size(), 5u);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(files[i].starts_with("static/")) << files[i];
    if (i > 0) {
      // The binary search in Find relies on this order. Strictly less, so a duplicate name fails
      // too.
      EXPECT_LT(files[i - 1], files[i]);
    }
  }
}

TEST(StaticTest, ReadFailsForDirectoriesInvalidAndMissingNames) {
  struct Case {
    const char* name;
    const char* error;
  };
  for (const Case& c : {
           Case{"static", "open static: is a directory"},
           Case{"static/css", "open static/css: is a directory"},
           Case{"static/", "open static/: invalid argument"},
           Case{"/static/index.html", "open /static/index.html: invalid argument"},
           Case{"static/css/../index.html", "open static/css/../index.html: invalid argument"},
           Case{"static//index.html", "open static//index.html: invalid argument"},
           Case{"static/./index.html", "open static/./index.html: invalid argument"},
           Case{"", "open : invalid argument"},
           Case{"static/nothing.js", "open static/nothing.js: file does not exist"},
           Case{"static/index.htm", "open static/index.htm: file does not exist"},
           Case{"static/index.html/x", "open static/index.html/x: file does not exist"},
       }) {
    // The expected texts also pin the order of checks in ReadFile: "static/" is invalid before
    // anyone asks whether it is a directory.
    auto got = Static.ReadFile(c.name);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(StaticTest, DirectoriesAreTheParentsOfFiles) {
  EXPECT_TRUE(Static.IsDir("."));
  EXPECT_TRUE(Static.IsDir("static"));
  EXPECT_TRUE(Static.IsDir("static/css"));
  EXPECT_TRUE(Static.IsDir("static/js"));
  EXPECT_FALSE(Static.IsDir("static/index.html"));
  // The beginning of "static/css" but not a whole element; the slash IsDir appends keeps it from
  // matching.
  EXPECT_FALSE(Static.IsDir("static/c"));
  EXPECT_FALSE(Static.IsDir("stat"));
}

TEST(StaticTest, AnEmptyTreeHasNothing) {
  // An array cannot have zero length, so it holds one entry that the count of 0 hides.
  const File none[] = {{"", nullptr, 0}};
  FileSystem fs(none, 0);
  EXPECT_FALSE(fs.ReadFile("static/index.html").ok());
  EXPECT_FALSE(fs.IsDir("static"));
  EXPECT_TRUE(fs.Files().empty());
}

}  // namespace
}  // namespace corvane::assets
