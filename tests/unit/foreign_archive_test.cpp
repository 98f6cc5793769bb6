// The entry rule of foreign archives: which home-relative names and link targets may be written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/foreign_archive.h"

namespace korvel::system {
namespace {

TEST(ForeignArchiveTest, EntriesThatLeaveTheHomeAreRefused) {
  struct ForeignEntryCase {
    std::string rel;
    std::string link;
    std::string refusal;
  };
  const std::vector<ForeignEntryCase> cases = {
      {"public_html/index.php", "", ""},
      {"a/..b/c", "", ""},
      {"/etc/passwd", "", "absolute name"},
      {"../escape", "", "name leaves the home"},
      {"public_html/../../escape", "", "name leaves the home"},
      {"public_html/..", "", "name leaves the home"},
      {"public_html/inside", "index.php", ""},
      {"public_html/up", "../notes.txt", ""},
      {"public_html/home", "..", ""},
      {"public_html/absolute-in", "/home/bob/public_html/x", ""},
      {"public_html/out", "../../etc", "link points out of the home"},
      {"public_html/passwd", "/etc/passwd", "link points out of the home"},
      {"public_html/sibling", "/home/bobby/x", "link points out of the home"},
      {"deep/a/b", "../../../../..//etc", "link points out of the home"},
  };
  for (const ForeignEntryCase& c : cases) {
    EXPECT_EQ(backup::foreignEntryRefusal(c.rel, c.link, "/home/bob"), c.refusal) << c.rel << " -> " << c.link;
  }
}

}  // namespace
}  // namespace korvel::system
