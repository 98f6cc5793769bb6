// The folder listing's answer: its order, the names' JSON form and the modification times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "handlers/files_internal.h"
#include "system/account_files.h"

namespace korvel::handlers {
namespace {

struct ListingTestItem {
  std::string name;
  bool isDir;
  long nanos;
};

// Builds a listing the way the entries refer to it: all names lie in one buffer and each entry
// holds an offset and a length. Sizes count up from 1, so a size tells an item's place in the
// input even after sorting.
system::FolderListing listingOf(const std::vector<ListingTestItem>& items) {
  system::FolderListing listing;
  std::int64_t size = 0;
  for (const ListingTestItem& item : items) {
    // The offset is read before the name is appended: "b.txt" starts at 0 with length 5, and "Zed"
    // at 6, after the NUL.
    listing.entries.push_back(system::FolderListing::Entry{listing.names.size(), item.name.size(), ++size, item.isDir,
                                                           timespec{1700000000, item.nanos}});
    listing.names += item.name;
    listing.names += '\0';
  }
  return listing;
}

TEST(FilesListing, FoldersFirstThenNamesIgnoringCaseWithEscapes) {
  const system::FolderListing listing = listingOf({
      {"b.txt", false, 0},
      {"Zed", true, 0},
      {"abcdefghijklmnopZ", false, 0},  // equal in the first 16 bytes
      {"ABCDEFGHIJKLMNOPq", false, 0},
      {"abcdefghijklmnop", false, 0},
      {"say \"hi\"\\", false, 0},
      {"tab\tname", false, 0},
      {"caf\xc3\xa9", false, 0},
      {"bad\xff", false, 0},
      {"apple", true, 500},
      {"A.txt", false, 0},
  });
  const nlohmann::json answer = nlohmann::json::parse(listingJson(listing));
  std::vector<std::string> names;
  for (const nlohmann::json& entry : answer) names.push_back(entry["name"]);
  // "abcdefghijklmnop" comes before the two longer names because it is their prefix; those two are
  // then decided by q before z, ignoring case.
  EXPECT_EQ(names, (std::vector<std::string>{"apple", "Zed", "A.txt", "abcdefghijklmnop", "ABCDEFGHIJKLMNOPq",
                                             "abcdefghijklmnopZ", "b.txt", "bad\xef\xbf\xbd", "caf\xc3\xa9",
                                             "say \"hi\"\\", "tab\tname"}));
  EXPECT_TRUE(answer[0]["isDir"]);
  // "apple" is the tenth item given, hence size 10.
  EXPECT_EQ(answer[0]["size"], 10);
  // 1700000000 falls on second 20 of its minute, and 500 ns are written as .0000005 without
  // trailing zeros.
  EXPECT_NE(answer[0]["modTime"].get<std::string>().find(":20.0000005"), std::string::npos) << answer[0];
  // "Zed" has zero nanoseconds, so the fraction and its point are left out.
  EXPECT_EQ(answer[1]["modTime"].get<std::string>().find('.'), std::string::npos) << answer[1];
  EXPECT_EQ(listingJson(listingOf({})), "[]");
}

}  // namespace
}  // namespace korvel::handlers
