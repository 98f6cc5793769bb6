// Rewriting the definers of an SQL dump while it streams into the confined loader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::system {

// Rewrites the DEFINER clause of every view, trigger, routine and event head of an SQL dump read
// in pieces to DEFINER=CURRENT_USER, so that the loader, which may not name anyone else, becomes
// the definer. A dump names the user who made the objects on its source server (root, the site's
// own user, a user of another host); the loader of ImportDatabaseDump has no right to name any of
// them, and the first such statement would end the load with every table after it lost.
//
// Only the heads mysqldump and the common export tools write are touched, each at the start of a
// line where a statement begins (the delimiter set by DELIMITER lines is followed):
//   CREATE [OR REPLACE] [ALGORITHM=x] DEFINER=... (routines; views of other tools)
//   /*!50003 CREATE*/ /*!50017 DEFINER=...*/       (triggers; events with 50106/50117)
//   /*!50013 DEFINER=... SQL SECURITY ... */      (the line after a view's /*!50001 CREATE ...*/)
// Row data never starts a line with these (mysqldump escapes line breaks inside values), so a
// value holding "DEFINER=" passes unchanged. A clause the filter does not recognise also passes
// unchanged: the server then refuses it, since the loader cannot name another definer. The
// filter is therefore no security boundary; the loader's lack of rights is.
//
// Memory stays bounded: only the first kHeadBytes of each line are held back until the line
// ends or the limit is reached.
class DumpDefinerFilter {
 public:
  static constexpr std::size_t kHeadBytes = 4096;

  // The rewritten text of the bytes given so far; may hold back the start of an unfinished line.
  std::string feed(std::string_view piece);
  // What was held back, at the end of the dump.
  std::string finish();

 private:
  void takeHead(std::string& out, bool lineComplete);
  void endLine();

  std::string head_;        // the start of the current line, until its kind is known
  bool headTaken_ = false;  // the head of the current line has gone out
  std::string tail_;        // the last bytes of the current line, for its end
  std::string delimiter_ = ";";
  bool statementStart_ = true;  // the current line begins a statement
  bool viewHead_ = false;       // the previous line opened a view that continues on this line
  bool lineIsViewHead_ = false;
  bool lineIsNeutral_ = false;  // a comment or client command line, which no statement begins with
};

// The head line rewritten when it carries a recognised DEFINER clause (see DumpDefinerFilter),
// else unchanged. `statementStart`: the line begins a statement; `afterViewHead`: the line
// continues a versioned CREATE of a view. `complete`: the head is the whole line.
std::string rewriteDefinerHead(std::string_view head, bool statementStart, bool afterViewHead, bool complete);

}  // namespace korvel::system
