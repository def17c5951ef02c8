/*
 * Takes the sealed password file through saving, loading and the move from the older plain file,
 * inside a temporary installation with a machine identifier of its own. Tests put content in place
 * with `saveSecrets` or as raw text, load it with that identifier, and compare the values and the
 * completeness flag. Refusals come in two kinds that must stay distinct: sealed bytes that do not
 * open mean another computer, while text that is not strict Base64 means an unreadable file.
 * Either way the files on disk must remain as they were. The log is shared by the process, so the
 * fixture points it at a temporary file before each test and detaches it afterwards.
 */
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/log.hpp"
#include "secrets/secrets.hpp"
#include "support/testutil.hpp"
#include "sys/files.hpp"

using namespace bureau;

namespace {

constexpr const char* machineA = "0123456789abcdef0123456789abcdef";

// Sealed by an independent implementation (AES-256-GCM, key = SHA-256 of the label and
// machineA, nonce 00..0b) from "root=racine-1\napp=appli-2\ncle=base64:cle-3\n". Loading it
// proves the label and the layout have not moved: every installed bd.dat depends on both.
constexpr std::string_view knownFile =
    "KSF1:AAECAwQFBgcICQoL2PJMURzApMw0wS/a5Nh9mC0UFYzScT4Ho5uA3RldZU7UutwU5x5WM0A9wlo1c7Zm7jAarI0jtNWXHg0=\n";

// Must equal the logged text byte for byte. The rows without migration check that it is absent,
// and they would pass for nothing if the wording drifted; the migrated rows catch that.
constexpr std::string_view migrationLine =
    "Mots de passe de la base chiffrés (protection de Windows liée à cet ordinateur) ; bd.ini en clair retiré";

class Secrets : public ::testing::Test {
protected:
  // Declared first because the configuration and both paths below are derived from it.
  testutil::tempDir dir;
  config c = loadConfig(dir.path());
  std::string idFile = dir / "machine-id";
  std::string logPath = dir / "lanceur.log";

  void SetUp() override {
    // The blanks and line feed around the identifier are deliberate: `knownFile` was sealed with
    // the bare value, so it opens only if they are trimmed before the key is derived.
    testutil::writeText(idFile, std::string("  ") + machineA + "\n");
    logSetFile(*sys::openAppend(logPath, 0600));
  }
  // Runs before the fixture's members are destroyed, so the log is detached before its folder
  // disappears.
  void TearDown() override { logSetFile(-1); }

  std::string logText() const { return testutil::fileExists(logPath) ? testutil::readText(logPath) : ""; }
  result<loadedSecrets> load() { return loadSecrets(c, idFile); }
  void writeSealed(std::string_view content) { testutil::writeText(secretFile(c), std::string(content)); }
};

// ASSERT_TRUE returns from this helper and not from the calling test, but it does prevent reading
// values that are absent. The error text is evaluated only when the assertion fails.
void expectSecrets(const result<loadedSecrets>& got, const secrets& want, bool complete, const std::string& what) {
  ASSERT_TRUE(got.has_value()) << what << ": " << got.error().text();
  EXPECT_EQ(got->sec.root, want.root) << what;
  EXPECT_EQ(got->sec.app, want.app) << what;
  EXPECT_EQ(got->sec.key, want.key) << what;
  EXPECT_EQ(got->complete, complete) << what;
}

}  // namespace

TEST_F(Secrets, SaveThenLoadGivesTheValuesBackInTheFileFormat) {
  struct row {
    secrets s;
    bool complete;
  };
  // Complete means that both passwords are there; an empty key does not count against it, an empty
  // root password does.
  const row rows[] = {
      {{"racine", "appli", "une clé"}, true},
      {{"racine", "appli", ""}, true},
      {{"", "appli", "cle"}, false},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(saveSecrets(c, r.s.root, r.s.app, r.s.key, idFile));
    expectSecrets(load(), r.s, r.complete, r.s.root + "/" + r.s.app + "/" + r.s.key);

    std::string file = testutil::readText(secretFile(c));
    // First row: 6 + 5 + 8 bytes of values ("é" takes two) and 16 of labels make 35. Nonce and tag
    // bring that to 63, which is 84 Base64 characters, so the file has 90 bytes with the magic and
    // line feed. As 63 divides by 3, it has no padding; the second row seals 55 bytes and does.
    std::size_t plain = r.s.root.size() + r.s.app.size() + r.s.key.size() + std::string_view("root=\napp=\ncle=\n").size();
    std::size_t sealed = 12 + plain + 16;
    EXPECT_EQ(file.size(), 5 + 4 * ((sealed + 2) / 3) + 1) << "magic, Base64 of nonce+ciphertext+tag, line feed";
    EXPECT_TRUE(file.starts_with("KSF1:") && file.ends_with("=\n") == (sealed % 3 != 0)) << file;
    EXPECT_EQ(file.find('\n'), file.size() - 1) << "no line breaks inside the body";
  }
  EXPECT_EQ(sys::fileMode(secretFile(c)), 0600);
  EXPECT_EQ(sys::fileMode(c.secretDir()), 0700);
  // The temporary file must not outlive a successful save.
  EXPECT_FALSE(testutil::fileExists(secretFile(c) + ".tmp"));
}

TEST_F(Secrets, TwoSavesOfTheSameValuesDifferAndBothLoad) {
  ASSERT_TRUE(saveSecrets(c, "r", "a", "k", idFile));
  std::string first = testutil::readText(secretFile(c));
  ASSERT_TRUE(saveSecrets(c, "r", "a", "k", idFile));
  std::string second = testutil::readText(secretFile(c));
  // Key and plain text are the same in both saves, and GCM loses its protection when a nonce is
  // used twice with one key.
  EXPECT_NE(first, second) << "the nonce must be fresh at every save";
  expectSecrets(load(), {"r", "a", "k"}, true, "second");
  // The nonce travels in the file, so an older file still opens after a later save.
  writeSealed(first);
  expectSecrets(load(), {"r", "a", "k"}, true, "first");
}

TEST_F(Secrets, FileSealedElsewhereWithTheSameMachineIdLoads) {
  const secrets want{"racine-1", "appli-2", "base64:cle-3"};
  // Drops the five characters of the magic and the final line feed, six in all. The bare body must
  // load too, so the magic is optional, as are blanks around the content.
  std::string body(knownFile.substr(5, knownFile.size() - 6));
  for (const std::string& content : {std::string(knownFile), body, " \r\n" + std::string(knownFile) + "\r\n\n"}) {
    writeSealed(content);
    expectSecrets(load(), want, true, content);
  }
}

TEST_F(Secrets, FileThatDoesNotOpenHereIsAnotherComputer) {
  // A plain file with usable values lies beside the sealed one. It must be neither used as a way
  // out nor removed.
  testutil::writeText(oldSecretFile(c), "root=r\napp=a\ncle=k\n");
  std::string body(knownFile.substr(5, knownFile.size() - 6));
  struct row {
    std::string what, content, machineId;  // machineId "-" leaves the identifier file missing
  };
  // The short bodies are valid Base64 but cannot hold a 12-byte nonce and a 16-byte tag. They
  // count as another computer, not as an unreadable file.
  std::vector<row> rows = {
      {"another machine identifier", std::string(knownFile), "fedcba9876543210fedcba9876543210"},
      {"unreadable machine identifier", std::string(knownFile), "-"},
      {"empty body", "KSF1:\n", machineA},
      {"11 bytes", "KSF1:AAECAwQFBgcICQo=\n", machineA},
      {"a nonce alone", "KSF1:AAECAwQFBgcICQoL\n", machineA},
  };
  // Every character but the last padded group stands for bits of the sealed bytes: nonce,
  // ciphertext and tag alike.
  for (std::size_t i = 0; i + 3 < body.size(); ++i) {
    std::string altered = body;
    // The replacement is a different letter of the Base64 alphabet, so decoding still succeeds and
    // the refusal has to come from the authentication tag.
    altered[i] = altered[i] == 'A' ? 'B' : 'A';
    rows.push_back({"altered character " + std::to_string(i), "KSF1:" + altered + "\n", machineA});
  }
  for (const auto& r : rows) {
    if (r.machineId == "-") {
      ASSERT_TRUE(sys::removeFile(idFile));
    } else {
      // Written again for each row, which also restores the file after the row that removed it.
      testutil::writeText(idFile, r.machineId);
    }
    writeSealed(r.content);
    auto got = load();
    ASSERT_FALSE(got.has_value()) << r.what;
    EXPECT_TRUE(got.error().is(errAutrePC)) << r.what << ": " << got.error().text();
    // Callers add context to the error, and the mark must still be found through the wrapping.
    EXPECT_TRUE(error::wrap("base : autre ordinateur", got.error()).is(errAutrePC)) << r.what;
    EXPECT_EQ(testutil::readText(secretFile(c)), r.content) << r.what << ": bd.dat must stay as it was";
  }
  EXPECT_EQ(errAutrePC.text(), "autre ordinateur");
  EXPECT_FALSE(error("autre ordinateur").is(errAutrePC)) << "recognised by identity, never by its text";
  EXPECT_EQ(testutil::readText(oldSecretFile(c)), "root=r\napp=a\ncle=k\n");
}

// A missing identifier is no error by itself: saving and loading agree with each other while it is
// missing. Once it can be read the key differs, and the same file counts as coming from another
// computer.
TEST_F(Secrets, UnreadableMachineIdSealsAndOpensOnlyWhileUnreadable) {
  ASSERT_TRUE(sys::removeFile(idFile));
  ASSERT_TRUE(saveSecrets(c, "r", "a", "k", idFile));
  expectSecrets(load(), {"r", "a", "k"}, true, "still unreadable");
  testutil::writeText(idFile, machineA);
  auto got = load();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(errAutrePC));
}

TEST_F(Secrets, BodyThatIsNotStrictBase64IsUnreadable) {
  testutil::writeText(oldSecretFile(c), "root=r\napp=a\ncle=k\n");
  std::string body(knownFile.substr(5, knownFile.size() - 6));
  std::string noPad = body.substr(0, body.size() - 1);
  std::string dash = body, underscore = body, blank = body, lf = body;
  dash[20] = '-';
  underscore[21] = '_';
  blank[8] = ' ';
  lf.insert(64, "\n");
  // In "QR==" the R leaves the bits 0001 after the single byte, where "QQ==" would leave zeros.
  // The others cover missing or misplaced padding, the URL alphabet, and a blank or line feed
  // inside the body.
  const std::string rows[] = {
      noPad,         dash,   underscore, blank,  lf,
      "QR==",     // bits left over after the last byte
      "Q===",     "QQ=A", "====",     "QQ==QQ==", "QQ",
      "KSF1:" + body,  // a doubled magic is no longer Base64
  };
  for (const auto& b : rows) {
    std::string content = "KSF1:" + b + "\n";
    writeSealed(content);
    auto got = load();
    ASSERT_FALSE(got.has_value()) << b;
    EXPECT_TRUE(got.error().text().starts_with("fichier des mots de passe illisible : ")) << got.error().text();
    EXPECT_FALSE(got.error().is(errAutrePC)) << b;
    EXPECT_EQ(testutil::readText(secretFile(c)), content) << "bd.dat must stay as it was";
  }
  EXPECT_EQ(testutil::readText(oldSecretFile(c)), "root=r\napp=a\ncle=k\n");
}

TEST(ParseSecrets, Lines) {
  struct row {
    const char* text;
    secrets want;
  };
  // The last line for a name wins, even one without "=", which empties the value. Lines are
  // trimmed as a whole and split at the first "=", so "app= a" keeps its inner blank, while "app "
  // and "Root" are not recognised names.
  const row rows[] = {
      {"root=r\napp=a\ncle=k\n", {"r", "a", "k"}},
      {"root=r\r\napp=a\r\ncle=k\r\n", {"r", "a", "k"}},
      {"root=r1\nroot=r2\napp=a\n", {"r2", "a", ""}},
      {"root=r\nroot\n", {"", "", ""}},
      {"  app=a b=c  \n", {"", "a b=c", ""}},
      {"app = a\nRoot=r\nkey=k\n#cle=k\n", {"", "", ""}},
      {"app= a", {"", " a", ""}},
      {"", {"", "", ""}},
  };
  for (const auto& r : rows) {
    secrets s = parseSecrets(r.text);
    EXPECT_EQ(s.root, r.want.root) << r.text;
    EXPECT_EQ(s.app, r.want.app) << r.text;
    EXPECT_EQ(s.key, r.want.key) << r.text;
  }
}

TEST_F(Secrets, MigrationFromThePlainFile) {
  struct row {
    std::string what, ini, env;  // env: app/.env content, none when empty
    bool blockSave;              // a folder where the temporary file goes
    secrets want;                // key "<hex>": 64 random lower-case hexadecimal digits
    bool complete, migrated;
  };
  // Migration needs both passwords. A missing key is taken from app/.env, where the first APP_KEY
  // counts, without its blanks and quotes, and is otherwise drawn at random. When saving fails the
  // values are still returned, and the plain file stays as their only copy.
  const row rows[] = {
      {"CR LF", "root=racine-x\r\napp=appli-y\r\ncle=cle-z\r\n", "", false, {"racine-x", "appli-y", "cle-z"}, true, true},
      {"key from app/.env", "root=racine-x\napp=appli-y\n", "X=1\nAPP_KEY = \"court\"\nAPP_KEY=second\n", false,
       {"racine-x", "appli-y", "court"}, true, true},
      {"drawn key", "root=racine-x\napp=appli-y\ncle=\n", "", false, {"racine-x", "appli-y", "<hex>"}, true, true},
      {"no app line", "root=racine-x\ncle=cle-z\n", "", false, {"racine-x", "", "cle-z"}, false, false},
      {"nothing at all", "", "", false, {"", "", ""}, false, false},
      {"save fails", "root=racine-x\napp=appli-y\ncle=cle-z\n", "", true, {"racine-x", "appli-y", "cle-z"}, true, false},
  };
  for (const auto& r : rows) {
    testutil::tempDir d;
    config cfg = loadConfig(d.path());
    if (!r.ini.empty()) testutil::writeText(oldSecretFile(cfg), r.ini);
    if (!r.env.empty()) testutil::writeText(d / "app/.env", r.env);
    if (r.blockSave) {
      // A folder with the temporary file's name keeps that file from being created, so the save
      // fails.
      ASSERT_TRUE(sys::makeDirs(secretFile(cfg) + ".tmp", 0700));
    }
    // Each row has its own installation but they share one log, so only what this row adds is
    // examined.
    std::size_t logBefore = logText().size();

    auto got = loadSecrets(cfg, idFile);
    ASSERT_TRUE(got.has_value()) << r.what << ": " << got.error().text();
    secrets want = r.want;
    if (want.key == "<hex>") {
      EXPECT_EQ(got->sec.key.size(), 64u) << r.what;
      EXPECT_EQ(got->sec.key.find_first_not_of("0123456789abcdef"), std::string::npos) << r.what;
      // A drawn key cannot be known beforehand. Once its form is checked it becomes the expected
      // value, for the log search and the second load as well.
      want.key = got->sec.key;
    }
    expectSecrets(got, want, r.complete, r.what);

    std::string logged = logText().substr(logBefore);
    EXPECT_EQ(logged.find(migrationLine) != std::string::npos, r.migrated) << r.what << ": " << logged;
    // The plain file may go only once the sealed one is in place; the row without a plain file has
    // none to keep.
    EXPECT_EQ(testutil::fileExists(oldSecretFile(cfg)), !r.migrated && !r.ini.empty()) << r.what;
    EXPECT_EQ(testutil::fileExists(secretFile(cfg)), r.migrated) << r.what;
    for (const auto& v : {want.root, want.app, want.key})
      if (!v.empty()) {
        EXPECT_EQ(logged.find(v), std::string::npos) << r.what << ": a secret reached the log";
      }
    // The plain file is gone by now, so this load reads the sealed one. For a drawn key it proves
    // that the same key was stored and not drawn anew.
    if (r.migrated) expectSecrets(loadSecrets(cfg, idFile), want, true, r.what + ", next launch");
  }
}
