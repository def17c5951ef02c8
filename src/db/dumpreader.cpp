/*
 * Reads the SQL text of a dump character by character and decides, without running it, whether it
 * is a complete dump of one database, counting the rows per table on the way. feed passes
 * characters to step, a state machine that sets texts, names and comments apart from code;
 * codeChar and headChar build a shortened head of the current statement, and endStatement judges
 * that head at the delimiter. All progress is kept in members, so a piece may end anywhere, even
 * inside a word or a quoted text. finish is called after the last piece and gives the verdict on
 * the whole. The first fault is kept and returned again by later calls of feed and finish.
 */
#include "db/dumpreader.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

namespace bureau {

namespace {

// The statement's start is all that names what it does; longer heads are cut here.
constexpr std::size_t headLimit = 2048;
// Longer words are cut at this length, which is more than any keyword looked for here, so a cut
// word cannot be mistaken for one.
constexpr std::size_t wordLimit = 64;
constexpr std::size_t delimiterLimit = 16;
// Bounds the memory that the row counts can take.
constexpr std::size_t tableLimit = 100000;
// An executable comment for this version or above is read by no server: mariadb-dump's first
// line, "/*M!999999\- enable the sandbox mode */", is a mark for the client only.
constexpr long neverVersion = 900000;
// Compared with the start of a line comment once "--" and the one blank after it have been taken
// off.
constexpr std::string_view completedMark = "Dump completed";

// Bytes from 0x80 up count as letters, so a UTF-8 name written without quotes stays one word.
bool wordChar(char ch) {
  const auto u = static_cast<unsigned char>(ch);
  return std::isalnum(u) != 0 || ch == '_' || ch == '$' || u >= 0x80;
}

// Control characters count as blanks too, line feeds and tabs among them.
bool blank(char ch) { return static_cast<unsigned char>(ch) <= ' '; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// The statement's head in tokens: words (as written), quoted names (unquoted), "'" for a quoted
// text, and single punctuation characters.
struct token {
  enum kind { word, name, text, punct } k;
  std::string s;
  // Only an unquoted word can be a keyword: a table named `TABLE` in backquotes is a name and does
  // not match.
  bool is(std::string_view keyword) const { return k == word && upper(s) == keyword; }
  bool isName() const { return k == name || k == word; }
};

// Works on the head that headChar built, where a whole quoted text is already reduced to one "'".
// For instance INSERT INTO `a``b` VALUES (' gives the words INSERT and INTO, the name a`b, the
// word VALUES, the punctuation "(" and a text. A name cut off by the head's limit is kept as far
// as it goes.
std::vector<token> tokenize(std::string_view head) {
  std::vector<token> out;
  std::size_t i = 0;
  while (i < head.size()) {
    char ch = head[i];
    if (blank(ch)) {
      ++i;
    } else if (ch == '`') {
      std::string n;
      for (++i; i < head.size(); ++i) {
        if (head[i] != '`') {
          n += head[i];
        } else if (i + 1 < head.size() && head[i + 1] == '`') {
          n += '`';
          ++i;
        } else {
          ++i;
          break;
        }
      }
      out.push_back({token::name, std::move(n)});
    } else if (ch == '\'') {
      out.push_back({token::text, "'"});
      ++i;
    } else if (wordChar(ch)) {
      std::size_t j = i;
      while (j < head.size() && wordChar(head[j])) ++j;
      out.push_back({token::word, std::string(head.substr(i, j - i))});
      i = j;
    } else {
      out.push_back({token::punct, std::string(1, ch)});
      ++i;
    }
  }
  return out;
}

// A table name, qualified or not, from tokens[i]: {database or "", table}; i moves past it.
struct tableName {
  std::string db, table;
};
// `vendix`.`client` gives {"vendix", "client"} and moves i by three tokens; `client` alone gives
// {"", "client"} and moves it by one. When no name stands at i, i is unchanged.
std::optional<tableName> nameAt(const std::vector<token>& t, std::size_t& i) {
  if (i >= t.size() || !t[i].isName()) return std::nullopt;
  tableName n{"", t[i].s};
  ++i;
  if (i + 1 < t.size() && t[i].k == token::punct && t[i].s == "." && t[i + 1].isName()) {
    n.db = n.table;
    n.table = t[i + 1].s;
    i += 2;
  }
  return n;
}

// Skips the keywords `words` in that order when they are all there.
bool skip(const std::vector<token>& t, std::size_t& i, std::initializer_list<std::string_view> words) {
  std::size_t j = i;
  for (std::string_view w : words) {
    if (j >= t.size() || !t[j].is(w)) return false;
    ++j;
  }
  // i moves only once all the words have matched, so callers can try one sequence after another
  // from the same place.
  i = j;
  return true;
}

}  // namespace

std::int64_t dumpFacts::totalRows() const {
  std::int64_t n = 0;
  for (const auto& [table, count] : rows) n += count;
  return n;
}

dumpReader::dumpReader(std::string database) : database_(std::move(database)) {}

// Keeps the error in failed_, which is what makes a refusal final: feed and finish look at it
// before anything else.
status dumpReader::fault(std::string text) {
  failed_ = error(std::move(text));
  return std::unexpected(*failed_);
}

status dumpReader::feed(std::string_view piece) {
  if (failed_) return std::unexpected(*failed_);
  for (char ch : piece)
    if (auto s = step(ch); !s) return s;
  return {};
}

// Adds one character of code to the head, with runs of blanks reduced to one space and leading
// blanks dropped. The first character that is not blank opens a statement, and also cancels an
// earlier completion mark: that mark counts only when no code follows it. Past headLimit the
// character is dropped, but the statement still counts as open.
void dumpReader::headChar(char ch) {
  if (blank(ch)) {
    if (head_.empty() || head_.back() == ' ') return;
    ch = ' ';
  } else if (!sawCode_) {
    sawCode_ = true;
    completed_ = false;
  }
  if (head_.size() < headLimit) head_ += ch;
}

// The completion mark is recognised only between statements; the same words in a comment inside a
// statement do nothing.
void dumpReader::endLineComment() {
  if (!sawCode_ && std::string_view(lineComment_).starts_with(completedMark)) completed_ = true;
  lineComment_.clear();
}

// Acts on the word that `boundary` has just ended. It must run before the boundary itself is
// handled: in "VALUES(1),(2)", counting_ has to be set before the first "(" is seen, or one row
// would be missed.
status dumpReader::endWord(char boundary) {
  if (word_.empty()) return {};
  std::string w = upper(word_);
  word_.clear();
  // Noted as the words go by and not looked up in the head, so the mark is set even beyond
  // headLimit. "@@GLOBAL.x" sets it too, since "@" and "." are not word characters.
  if (w == "GLOBAL" || w == "PERSIST") sawGlobal_ = true;
  // At depth 0 only, so a VALUES inside parentheses does not start the count. The parentheses of a
  // column list come before this word and are not taken for rows.
  if (depth_ == 0 && !counting_ && (w == "VALUES" || w == "VALUE")) {
    std::string start = upper(std::string_view(head_).substr(0, 8));
    if (start.starts_with("INSERT ") || start.starts_with("REPLACE ")) counting_ = true;
  }
  // DELIMITER is the client's own command, a line of its own at the start of a statement.
  if (w == "DELIMITER" && (boundary == ' ' || boundary == '\t') && upper(head_) == "DELIMITER") {
    // The rest of the line is the new delimiter, not SQL, so it is collected apart from the head.
    st_ = state::delimiterLine;
    delimiterText_.clear();
  }
  return {};
}

status dumpReader::codeChar(char ch) {
  if (!wordChar(ch))
    if (auto s = endWord(ch); !s || st_ == state::delimiterLine) return s;
  switch (ch) {
    case '\'':
    case '"':
      // The content of the text goes neither into the head nor into word_; a single "'" stands for
      // it, whichever quote opened it. Parentheses, semicolons and keywords inside a text
      // therefore have no effect.
      quote_ = ch;
      st_ = state::quoted;
      headChar('\'');
      return {};
    case '`':
      st_ = state::name;
      headChar('`');
      return {};
    case '-':
      // One "-" may be a minus sign or the start of a comment; it enters the head only once the
      // next character has settled which.
      st_ = state::dash;
      return {};
    case '#':
      st_ = state::lineComment;
      return {};
    case '/':
      st_ = state::slash;
      return {};
    case '*':
      if (inCond_) {
        st_ = state::condStar;
        return {};
      }
      break;
    case '\\':
      return fault("commande du client (barre oblique inverse hors d'un texte) : ce n'est pas une sauvegarde de la "
                   "boutique");
    case '(':
      // Only a parenthesis opened at depth 0 after VALUES is a row: "VALUES (1,NOW()),(2,NULL)"
      // gives 2, because the one after NOW opens at depth 1.
      if (counting_ && depth_ == 0) ++tuples_;
      ++depth_;
      break;
    case ')':
      if (--depth_ < 0) return fault("parenthèse fermante sans parenthèse ouvrante : ce n'est pas un dump lisible");
      break;
    default:
      if (wordChar(ch) && word_.size() < wordLimit) word_ += ch;
      break;
  }
  headChar(ch);
  return {};
}

status dumpReader::step(char ch) {
  // Returning consumes the character; `continue` reads the same one again in the state just set.
  // The second is for a character that shows the previous guess was wrong, or that closes nothing
  // itself.
  for (;;) {
    switch (st_) {
      case state::code:
        // Inside an executable comment the delimiter is not looked for, so a ";" there is plain
        // code and does not end the statement.
        if (!inCond_) {
          if (ch == delimiter_[delimMatched_]) {
            if (++delimMatched_ < delimiter_.size()) return {};
            delimMatched_ = 0;
            if (auto s = endWord(ch); !s) return s;
            return endStatement();
          }
          if (delimMatched_ > 0) {
            // What looked like the start of the delimiter was code.
            std::string held = delimiter_.substr(0, delimMatched_);
            delimMatched_ = 0;
            for (char h : held)
              if (auto s = codeChar(h); !s) return s;
            if (st_ != state::code) continue;
          }
        }
        return codeChar(ch);
      case state::dash:
        if (ch == '-') {
          st_ = state::dashDash;
          return {};
        }
        st_ = state::code;
        headChar('-');
        continue;
      case state::dashDash:
        // "--" opens a comment only when a blank follows; in "5--3" both signs are code. The blank
        // may be the line feed itself, which makes an empty comment that ends at once.
        if (blank(ch)) {
          st_ = state::lineComment;
          lineComment_.clear();
          if (ch == '\n') {
            endLineComment();
            st_ = state::code;
            headChar(' ');
          }
          return {};
        }
        st_ = state::code;
        headChar('-');
        headChar('-');
        continue;
      case state::slash:
        if (ch == '*') {
          st_ = state::slashStar;
          return {};
        }
        st_ = state::code;
        headChar('/');
        continue;
      case state::slashStar:
        if (ch == '!') {
          condDigits_.clear();
          st_ = state::condVersion;
          return {};
        }
        if (ch == 'M') {
          st_ = state::slashStarM;
          return {};
        }
        st_ = state::comment;
        continue;
      case state::slashStarM:
        if (ch == '!') {
          condDigits_.clear();
          st_ = state::condVersion;
          return {};
        }
        st_ = state::comment;
        continue;
      case state::condVersion:
        if (ch >= '0' && ch <= '9' && condDigits_.size() < 6) {
          condDigits_ += ch;
          return {};
        }
        // At most six digits were collected, so std::stol cannot overflow. Without any digits the
        // content counts as code.
        if (!condDigits_.empty() && std::stol(condDigits_) >= neverVersion) {
          st_ = state::comment;
          continue;
        }
        inCond_ = true;
        st_ = state::code;
        headChar(' ');
        continue;
      case state::condStar:
        st_ = state::code;
        if (ch == '/') {
          inCond_ = false;
          headChar(' ');
          return {};
        }
        headChar('*');
        continue;
      case state::comment:
        if (ch == '*') st_ = state::commentStar;
        return {};
      case state::commentStar:
        if (ch == '/') {
          st_ = state::code;
          // A comment separates words, so it leaves a space in the head.
          headChar(' ');
        } else if (ch != '*') {
          st_ = state::comment;
        }
        return {};
      case state::lineComment:
        if (ch == '\n') {
          endLineComment();
          st_ = state::code;
          headChar(' ');
        } else if (lineComment_.size() < completedMark.size()) {
          // Only as many characters as the completion mark has are needed to recognise it; the
          // rest of the line is dropped.
          lineComment_ += ch;
        }
        return {};
      case state::quoted:
        if (ch == '\\') st_ = state::quotedEscape;
        else if (ch == quote_) st_ = state::quotedEnd;
        return {};
      case state::quotedEscape:
        // Whatever follows a backslash belongs to the text, a quote or another backslash included.
        st_ = state::quoted;
        return {};
      case state::quotedEnd:
        // A doubled quote is a quote within the text, as in 'l''article'; any other character
        // shows that the text had ended.
        if (ch == quote_) {
          st_ = state::quoted;
          return {};
        }
        st_ = state::code;
        continue;
      case state::name:
        // A name keeps its blanks as they are.
        if (ch == '`') st_ = state::nameEnd;
        else if (head_.size() < headLimit) head_ += ch;
        return {};
      case state::nameEnd:
        if (ch == '`') {
          // Both backquotes are kept in the head, because tokenize turns the pair back into one.
          headChar('`');
          headChar('`');
          st_ = state::name;
          return {};
        }
        headChar('`');
        st_ = state::code;
        continue;
      case state::delimiterLine:
        if (ch != '\n') {
          if (delimiterText_.size() > 4 * delimiterLimit) return fault("ligne DELIMITER trop longue : ce n'est pas un dump lisible");
          delimiterText_ += ch;
          return {};
        }
        {
          // Takes the first run of characters that are not blank: " ;;" followed by a carriage
          // return gives ";;".
          std::size_t b = 0;
          while (b < delimiterText_.size() && blank(delimiterText_[b])) ++b;
          std::size_t e = b;
          while (e < delimiterText_.size() && !blank(delimiterText_[e])) ++e;
          if (e == b || e - b > delimiterLimit) return fault("ligne DELIMITER sans délimiteur utilisable : ce n'est pas un dump lisible");
          delimiter_ = delimiterText_.substr(b, e - b);
        }
        st_ = state::code;
        // The command is no SQL statement, so nothing of it may remain as the start of the next
        // one.
        head_.clear();
        sawCode_ = false;
        return {};
    }
  }
}

status dumpReader::endStatement() {
  // The head is tokenized and the counters copied before the reset, and the reset comes before the
  // judgement, so whichever return is taken, the next statement starts from a clean state.
  const std::vector<token> t = tokenize(head_);
  const bool wasCounting = counting_;
  const bool global = sawGlobal_;
  const std::int64_t tuples = tuples_;
  sawGlobal_ = false;
  head_.clear();
  word_.clear();
  depth_ = 0;
  counting_ = false;
  tuples_ = 0;
  sawCode_ = false;
  // Only blanks or comments stood before the delimiter.
  if (t.empty()) return {};

  auto foreign = [this](const std::string& other) {
    return fault(fmt::format("c'est une sauvegarde de la base « {} », pas de « {} »", other, database_));
  };
  // A table of the dump's database: qualified by it, or after the USE of it.
  auto ours = [&](const tableName& n) -> status {
    if (!n.db.empty() && n.db != database_) return foreign(n.db);
    // A table without a database belongs to the one chosen by USE, and used_ is set only when that
    // was the expected one.
    if (n.db.empty() && !used_)
      return fault(fmt::format("la table « {} » est nommée avant le choix d'une base : ce n'est pas une sauvegarde de "
                               "la base « {} »",
                               n.table, database_));
    return {};
  };

  // Only the kinds of statement a dump is made of: loading it touches the database and nothing
  // else (no account, no server setting, no file, no command of the client's).
  auto strange = [&](const std::string& what) {
    return fault(fmt::format("instruction « {} » qu'un dump de mariadb-dump ne contient pas : ce n'est pas une "
                             "sauvegarde de la boutique",
                             what.substr(0, 40)));
  };
  const token& first = t[0];
  static constexpr std::string_view kinds[] = {"SET", "USE", "CREATE", "DROP", "ALTER", "INSERT", "REPLACE", "LOCK", "UNLOCK",
                                                 "COMMIT"};
  if (first.k != token::word ||
      std::none_of(std::begin(kinds), std::end(kinds), [&](std::string_view k) { return first.is(k); }))
    return strange(first.s);
  if (first.is("SET") && global) return strange("SET GLOBAL");
  // mariadb-dump 11 writes each table's rows between "set autocommit=0" and a bare "commit".
  if (first.is("COMMIT")) return t.size() == 1 ? status{} : strange(first.s + " " + t[1].s);
  if (first.is("CREATE") || first.is("DROP") || first.is("ALTER")) {
    // What is created: the first word naming a kind of object.
    static constexpr std::string_view objects[] = {"DATABASE", "SCHEMA",   "TABLE", "VIEW",     "TRIGGER",
                                                   "PROCEDURE", "FUNCTION", "EVENT", "SEQUENCE", "INDEX"};
    static constexpr std::string_view others[] = {"USER", "ROLE", "SERVER", "TABLESPACE", "LOGFILE", "PLUGIN"};
    // The first word of either list decides. "CREATE USER" is refused, while "CREATE TABLE user"
    // stops at TABLE, so that later words, such as those of a trigger's body, are not looked at.
    for (const token& tk : t) {
      if (std::any_of(std::begin(others), std::end(others), [&](std::string_view k) { return tk.is(k); }))
        return strange(first.s + " " + tk.s);
      if (std::any_of(std::begin(objects), std::end(objects), [&](std::string_view k) { return tk.is(k); })) break;
    }
    // This scan covers the whole head, as SONAME comes after the FUNCTION at which the loop above
    // stops.
    for (const token& tk : t)
      if (tk.is("SONAME")) return strange(first.s + " … SONAME");
  }

  std::size_t i = 1;
  if (first.is("USE")) {
    if (i >= t.size() || !t[i].isName()) return fault("instruction USE sans base : ce n'est pas un dump lisible");
    // Compared exactly, case included.
    if (t[i].s != database_) return foreign(t[i].s);
    used_ = true;
    return {};
  }
  if (first.is("CREATE") || first.is("DROP") || first.is("ALTER")) {
    const bool create = first.is("CREATE"), drop = first.is("DROP");
    (void)skip(t, i, {"OR", "REPLACE"});
    if (i < t.size() && (t[i].is("DATABASE") || t[i].is("SCHEMA"))) {
      ++i;
      (void)(skip(t, i, {"IF", "NOT", "EXISTS"}) || skip(t, i, {"IF", "EXISTS"}));
      // ALTER DATABASE may leave the name out; every name given must be the dump's.
      if (i < t.size() && (t[i].k == token::name || (!first.is("ALTER") && t[i].isName()))) {
        if (t[i].s != database_) return foreign(t[i].s);
        // finish requires this mark; a DROP or an ALTER of the database does not set it.
        if (create) created_ = true;
      } else if (!first.is("ALTER")) {
        return fault("instruction sur une base sans nom : ce n'est pas un dump lisible");
      }
      return {};
    }
    if (skip(t, i, {"TEMPORARY"})) return {};
    // Other objects, such as views, triggers and routines, are accepted here without an entry in
    // rows_.
    if (!skip(t, i, {"TABLE"})) return {};
    (void)(skip(t, i, {"IF", "NOT", "EXISTS"}) || skip(t, i, {"IF", "EXISTS"}));
    // DROP TABLE may list several names separated by commas, and the loop takes them one by one;
    // CREATE and ALTER read a single name.
    for (;;) {
      auto n = nameAt(t, i);
      if (!n) return create || drop ? fault("instruction sur une table sans nom : ce n'est pas un dump lisible") : status{};
      if (auto s = ours(*n); !s) return s;
      if (create) {
        if (rows_.size() >= tableLimit) return fault("trop de tables : ce n'est pas une sauvegarde de la boutique");
        // Starts the table at zero rows, and its entry is what allows the INSERT statements that
        // follow.
        rows_[n->table] = 0;
      } else if (drop) {
        rows_.erase(n->table);
      }
      if (!drop || i >= t.size() || t[i].s != ",") return {};
      ++i;
    }
  }
  if (first.is("INSERT") || first.is("REPLACE")) {
    while (i < t.size() && (t[i].is("LOW_PRIORITY") || t[i].is("DELAYED") || t[i].is("HIGH_PRIORITY") || t[i].is("IGNORE")))
      ++i;
    (void)skip(t, i, {"INTO"});
    auto n = nameAt(t, i);
    if (!n) return fault("instruction INSERT sans table : ce n'est pas un dump lisible");
    if (auto s = ours(*n); !s) return s;
    // The table must have been created earlier in the dump, and not dropped since.
    auto it = rows_.find(n->table);
    if (it == rows_.end())
      return fault(fmt::format("des lignes pour la table « {} », que la sauvegarde ne crée pas", n->table));
    if (!wasCounting) return fault(fmt::format("une instruction INSERT sans VALUES dans la table « {} »", n->table));
    // The count comes from codeChar, which sees the whole statement, so rows beyond the head's
    // limit are included. Several INSERT statements for one table add up.
    it->second += tuples;
  }
  return {};
}

result<dumpFacts> dumpReader::finish() {
  if (failed_) return std::unexpected(*failed_);
  // What a last line without its line feed leaves pending.
  if (st_ == state::lineComment) {
    // The completion line may be the last of the text and lack its line feed; it still has to
    // count.
    endLineComment();
    st_ = state::code;
  } else if (st_ == state::delimiterLine) {
    if (auto s = step('\n'); !s) return std::unexpected(s.error());
  } else if (st_ == state::dashDash) {
    if (auto s = step('\n'); !s) return std::unexpected(s.error());
  } else if (st_ == state::quotedEnd || st_ == state::nameEnd || st_ == state::dash || st_ == state::slash) {
    // The last character of the text closes (or is) code: read it as code.
    if (auto s = step(' '); !s) return std::unexpected(s.error());
  }
  if (auto s = endWord(' '); !s) return std::unexpected(s.error());
  if (st_ != state::code || inCond_)
    return std::unexpected(error("la sauvegarde est coupée au milieu d'un texte ou d'un commentaire"));
  // Code without its closing delimiter, or with only the first part of it, is a statement cut
  // short.
  if (sawCode_ || delimMatched_ > 0) return std::unexpected(error("la sauvegarde est coupée au milieu d'une instruction"));
  if (!created_)
    return std::unexpected(
        error(fmt::format("la base « {} » n'y est pas créée : ce n'est pas une sauvegarde de la boutique", database_)));
  if (!completed_)
    return std::unexpected(error("la dernière ligne de mariadb-dump (« -- Dump completed ») manque : la sauvegarde est "
                                 "incomplète"));
  return dumpFacts{database_, rows_};
}

}  // namespace bureau
