// The reader of a dump's SQL text as mariadb-dump writes it (and as the client reads it): fed in
// pieces of any size, it follows the text lexically (quoted texts with their escapes, quoted
// names, comments, executable comments, DELIMITER lines) and learns which database the text
// creates and uses, which tables it leaves behind, and how many rows its INSERT statements write
// into each. It runs nothing and keeps only a few small buffers: memory does not grow with the
// size of the text, only with the number of tables.
//
// Used by the backup checks (db/backupfile.hpp) on one thread; one reader per text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace bureau {

// What a complete dump of one database holds.
struct dumpFacts {
  std::string database;                      // the database it creates (and uses)
  std::map<std::string, std::int64_t> rows;  // every table it leaves, with the rows written into it
  std::int64_t totalRows() const;
};

class dumpReader {
public:
  // A reader of the dump of `database`: any other database named by the text makes it foreign.
  explicit dumpReader(std::string database);

  // Reads the next piece. Error (a French text): the text is not, or no longer, a dump of the
  // database (another database named, rows for a table it never created, a statement it cannot
  // count, a statement of a kind no dump holds: only SET (but SET GLOBAL), USE, CREATE, DROP and
  // ALTER of databases, tables, views, triggers, routines, events, sequences and indexes (none
  // with SONAME), INSERT, REPLACE, LOCK, UNLOCK and a bare COMMIT pass; a backslash outside a quoted text, which
  // starts a command of the client's, passes nowhere). Once an error has come, every later call
  // returns it again.
  status feed(std::string_view piece);

  // The end of the text. Error: the text stops inside a statement, a quoted text or a comment,
  // never creates the database, or lacks mariadb-dump's final "-- Dump completed" line.
  result<dumpFacts> finish();

private:
  enum class state {
    code,
    dash,         // after one "-" of code
    dashDash,     // after "--": a comment if a blank follows
    slash,        // after "/" of code
    slashStar,    // after "/*": "!" or "M!" makes it executable
    slashStarM,   // after "/*M"
    condVersion,  // the version digits of an executable comment
    condStar,     // a "*" inside an executable comment: "*/" ends it
    comment,      // inside /* */
    commentStar,  // a "*" inside /* */
    lineComment,  // to the end of the line ("-- " or "#")
    quoted,       // inside '…' or "…"
    quotedEscape, // after a backslash inside '…' or "…"
    quotedEnd,    // after the closing quote: a second one is a quote inside the text
    name,         // inside `…`
    nameEnd,      // after the closing backquote: a second one is a backquote inside the name
    delimiterLine // the rest of a DELIMITER line
  };

  status step(char ch);
  status codeChar(char ch);
  void headChar(char ch);
  status endWord(char boundary);
  void endLineComment();
  status endStatement();
  status fault(std::string text);

  std::string database_;
  state st_ = state::code;
  bool inCond_ = false;          // inside an executable comment (read as code)
  char quote_ = 0;               // the quote of the current text
  std::string condDigits_;       // version digits of the executable comment being opened
  std::string delimiter_ = ";";
  std::size_t delimMatched_ = 0;
  std::string head_;             // the statement so far, comments out, blanks folded, texts as '?'
  std::string word_;             // the word being read, outside texts and names
  std::string lineComment_;      // the start of the current line comment
  std::string delimiterText_;
  int depth_ = 0;                // parentheses open in the statement
  bool counting_ = false;        // an INSERT past its VALUES: each "(" at depth 0 is a row
  std::int64_t tuples_ = 0;
  bool sawCode_ = false;         // the statement holds code beyond blanks
  bool sawGlobal_ = false;       // the statement names GLOBAL (or PERSIST) outside texts
  bool completed_ = false;       // the final comment was the last thing read
  bool used_ = false;            // the database has been chosen (USE)
  bool created_ = false;
  std::map<std::string, std::int64_t> rows_;
  std::optional<error> failed_;
};

}  // namespace bureau
