// Moving a shop to a new computer, on the real chain: two computers are two machine identifiers,
// the new one bound over /etc/machine-id in a mount namespace of its own. An old till with sales
// and an opted-in medium; its folder copied to the new computer is refused with the message of a
// folder from another computer and the launcher's own way after it; one --restaurer of the
// medium's folder brings every sale back with passwords of the new computer; a fresh folder is
// restored the same way without any first start; the old till's copies stay on the medium through
// the new tills' stops, each of which writes under its own identity.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/config.hpp"
#include "db/client.hpp"
#include "secrets/secrets.hpp"
#include "support/testutil.hpp"

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// One computer: its machine identifier, and the launcher run under it.
struct computer {
  std::string idFile;  // empty: this machine's own /etc/machine-id

  // Standard input from `input` (never a code on a command line).
  std::vector<std::string> argv(const installation& inst, const std::vector<std::string>& args,
                                const std::string& input = "/dev/null") const {
    std::vector<std::string> a;
    if (idFile.empty())
      a = {"/bin/sh", "-c", "exec \"$@\" < \"$0\"", input};
    else
      a = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
           "mount --bind \"$0\" /etc/machine-id && f=\"$1\" && shift && exec \"$@\" < \"$f\"", idFile, input};
    a.push_back(kLanceur);
    a.push_back("--dossier=" + inst.root());
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  std::unique_ptr<process> start(const installation& inst, const std::vector<std::string>& args,
                                 const process::options& o, const std::string& input = "/dev/null") const {
    return std::make_unique<process>(argv(inst, args, input), o);
  }
  // Runs the launcher to its end: its status and what it wrote (standard error, then output).
  std::pair<int, std::string> run(const installation& inst, const std::vector<std::string>& args,
                                  const process::options& o, const std::string& input = "/dev/null") const {
    auto p = start(inst, args, o, input);
    auto st = p->wait(300s);
    EXPECT_TRUE(st.has_value()) << "the launcher did not end";
    return {st.value_or(-1), p->err() + p->out()};
  }
  std::unique_ptr<process> ready(const installation& inst, const process::options& o) const {
    const int before = count(inst.log(), "Prêt : ");
    auto p = start(inst, {"--sans-fenetre"}, o);
    const auto up = [&] { return count(inst.log(), "Prêt : ") > before; };
    EXPECT_TRUE(waitFor([&] { return up() || !p->running(); }, 180s) && up()) << p->err() << inst.log();
    return p;
  }
  void stop(const installation& inst, const process::options& o) const {
    auto [status, text] = run(inst, {"--arreter"}, o);
    EXPECT_EQ(status, 0) << text;
  }
  bureau::sqlResult sql(const installation& inst, const std::string& statements) const {
    const bureau::config c = bureau::loadConfig(inst.root());
    auto loaded = idFile.empty() ? bureau::loadSecrets(c) : bureau::loadSecrets(c, idFile);
    EXPECT_TRUE(loaded && loaded->complete) << "the passwords open on this computer";
    const std::string password = loaded ? loaded->sec.app : "";
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, bureau::sql(c, "vendix", password, statements), boost::asio::use_future);
    io.run();
    return f.get();
  }
};

std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The backups (not the journal) among `files`.
std::vector<std::string> backupsAmong(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const auto& f : files)
    if (f.ends_with(".sql.gz") && f.find("/journal-") == std::string::npos) out.push_back(f);
  return out;
}

std::string identityOf(const installation& inst) { return readText(inst.dir / "donnees/identite.txt").substr(0, 15); }

}  // namespace

TEST(LauncherMove, OneRestoreOfTheMediumBringsTheShopToANewComputer) {
  if (std::system("unshare --mount --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "no mount namespace here (needs root or user namespaces)";
  tempDir media;
  const std::string key = media / "CLE", optIn = key + "/POS Tavelo";
  fs::create_directories(optIn);
  process::options o;
  o.env = {"POS_BUREAU_SUPPORTS=" + key};
  const computer oldPC;
  computer newPC;
  newPC.idFile = media / "machine-id-nouveau";
  writeText(newPC.idFile, "0123456789abcdef0123456789abcdef\n");

  // The old till: 200 sales, a recovery code, a fiscal token, stopped in order (its backup
  // copied, encrypted, to the key).
  const std::string token(40, 'j'), logo("\x89PNG\r\n\x1a\n image", 14);
  std::string code;
  installation old;
  old.writeIni();
  {
    auto proc = oldPC.ready(old, o);
    ASSERT_TRUE(proc && proc->running());
    // Sales as the till makes them: ids handed out one by one, the next one 201.
    std::string values;
    for (int i = 1; i <= 200; ++i) values += fmt::format("{}('article {}')", i == 1 ? "" : ",", i);
    auto r = oldPC.sql(old, "CREATE TABLE vendix.ventes (id INT AUTO_INCREMENT PRIMARY KEY, article VARCHAR(40));"
                            "INSERT INTO vendix.ventes (article) VALUES " + values);
    ASSERT_TRUE(r.err) << r.out;
    // Its recovery code, shown once; then what only encrypted copies carry.
    auto [codeStatus, shown] = oldPC.run(old, {"--code-de-secours"}, o);
    ASSERT_EQ(codeStatus, 0) << shown;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown, m, std::regex(R"(\n    (([2-9A-HJKMNP-Z]{5}-){4}[2-9A-HJKMNP-Z]{5})\n)"))) << shown;
    code = m[1];
    writeText(old.dir / "app/addons/fiscal/pont-secef/jeton.txt", token);
    writeText(old.dir / "app/storage/envois/logo.png", logo);
    writeText(old.dir / "app/.env", readText(old.dir / "app/.env") + "BOUTIQUE_NOM=Chez Awa\n");
    oldPC.stop(old, o);
    EXPECT_FALSE(proc->running()) << "--arreter returned once the launcher had ended";
  }
  EXPECT_THAT(old.log(), Not(HasSubstr(code))) << "the code never reaches the log";
  const std::string oldAppKey = bureau::loadSecrets(bureau::loadConfig(old.root()))->sec.key;
  ASSERT_GE(oldAppKey.size(), 32u);
  const std::string oldId = identityOf(old);
  const std::vector<std::string> oldCopies = filesUnder(optIn);
  const auto oldBackups = backupsAmong(oldCopies);
  ASSERT_EQ(oldBackups.size(), 1u) << old.log();
  const std::string oldBackup = oldBackups[0];
  EXPECT_TRUE(oldBackup.starts_with(oldId + "/vendix-")) << oldBackup;
  EXPECT_TRUE(fileExists(optIn + "/" + oldBackup + ".sha256"));
  const std::string copy = readText(optIn + "/" + oldBackup);
  EXPECT_TRUE(copy.starts_with("POSTAVELO-CHIFFRE-1\nscrypt N=32768 r=8 p=1 sel=")) << "encrypted, its parameters stated";
  EXPECT_EQ(copy.find(oldAppKey), std::string::npos);
  EXPECT_EQ(copy.find(token), std::string::npos);
  EXPECT_THAT(old.log(), HasSubstr(", chiffrée)"));

  // Its folder copied to the new computer, then the old till gone.
  installation copied;
  for (const char* part : {"pos-tavelo.ini", "donnees"})
    fs::copy(old.dir / part, copied.dir / part, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::remove_all(old.dir / "donnees");
  const std::string oldSealed = readText(copied.dir / "donnees/secret/bd.dat");

  // Started there: the message of a folder from another computer, word for word, then the
  // launcher's own way with the medium's newest backup.
  auto [refused, said] = newPC.run(copied, {"--sans-fenetre"}, o);
  EXPECT_EQ(refused, 1);
  EXPECT_THAT(said, HasSubstr(
      "ce dossier de POS Tavelo provient d'un autre ordinateur (ou Windows a été réinstallé) : ses mots de passe, "
      "protégés par Windows, ne sont lisibles que sur l'ordinateur d'origine.\n\n"
      "Pour changer d'ordinateur : installez POS Tavelo sur le nouvel ordinateur, copiez-y une sauvegarde "
      "(Sauvegardes → Support externe), restaurez-la.\n\n"
      "Aucune donnée n'a été modifiée ni effacée.\n\n"
      "Avec POS Tavelo Bureau : la sauvegarde la plus récente trouvée est " + optIn + "/" + oldBackup));
  EXPECT_THAT(said, HasSubstr("sur le nouvel ordinateur, lancez « lanceur --restaurer=\"" + optIn + "\" »"));

  // A wrong code, through standard input: refused, nothing changed.
  const std::string wrong = media / "faux", right = media / "vrai";
  writeText(wrong, "22222-22222-22222-22222-22222\n");
  for (char& ch : code) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  writeText(right, code + "\n");
  fs::permissions(wrong, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::permissions(right, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const auto before = filesUnder(copied.dir / "donnees");
  auto [wrongStatus, wrongText] = newPC.run(copied, {"--restaurer=" + optIn}, o, wrong);
  EXPECT_EQ(wrongStatus, 1);
  EXPECT_THAT(wrongText, HasSubstr("code de secours incorrect (ou copie abîmée). Rien n'a été modifié."));
  auto after = filesUnder(copied.dir / "donnees");
  std::erase_if(after, [](const std::string& f) { return f.starts_with("journaux/"); });
  auto expected = before;
  std::erase_if(expected, [](const std::string& f) { return f.starts_with("journaux/"); });
  EXPECT_EQ(after, expected);

  // One restore of the medium's folder, in the copied folder, the code typed in small letters.
  auto [status, text] = newPC.run(copied, {"--restaurer=" + optIn}, o, right);
  ASSERT_EQ(status, 0) << text;
  EXPECT_THAT(text, HasSubstr("Copie chiffrée ouverte avec le code de secours ; la clé de l'application est remise ; le "
                              "jeton fiscal est remis."));
  EXPECT_THAT(copied.log(), Not(HasSubstr(code)));
  EXPECT_THAT(text, HasSubstr("Sauvegardes trouvées dans " + optIn + ", la plus récente en premier :\n  " + oldId + " : " +
                              optIn + "/" + oldBackup + ", 200 lignes, sauvegardée le "));
  EXPECT_THAT(text, HasSubstr("Restauration terminée : 1 table, 200 lignes depuis " + optIn + "/" + oldBackup));
  EXPECT_THAT(text, HasSubstr("Nouveaux mots de passe de la base, chiffrés pour cet ordinateur."));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(Le fichier des mots de passe de l'autre ordinateur est gardé dans (\S+)\.)")))
      << text;
  EXPECT_EQ(readText(m[1]), oldSealed) << "the old sealed file is kept as it was";
  EXPECT_THAT(readText(copied.dir / "pos-tavelo.ini"), HasSubstr("PORT_WEB=" + std::to_string(old.portWeb)));
  auto newSecrets = bureau::loadSecrets(bureau::loadConfig(copied.root()), newPC.idFile);
  ASSERT_TRUE(newSecrets && newSecrets->complete);
  EXPECT_EQ(newSecrets->sec.key, oldAppKey) << "the application gets the same APP_KEY on the new computer";
  EXPECT_EQ(readText(copied.dir / "app/addons/fiscal/pont-secef/jeton.txt"), token);
  EXPECT_EQ(readText(copied.dir / "app/storage/envois/logo.png"), logo);
  EXPECT_THAT(readText(copied.dir / "app/.env"), HasSubstr("\nBOUTIQUE_NOM=Chez Awa\n"));

  // It starts on the new computer with every sale, and the next sale follows; its stop's copy
  // goes under an identity of its own, and the old till's copies stay.
  {
    auto proc = newPC.ready(copied, o);
    ASSERT_TRUE(proc && proc->running());
    EXPECT_EQ(newPC.sql(copied, "SELECT COUNT(*), MAX(id) FROM vendix.ventes").out, "200\t200");
    auto r = newPC.sql(copied, "INSERT INTO vendix.ventes (article) VALUES ('nouvelle'); SELECT MAX(id) FROM vendix.ventes");
    EXPECT_EQ(r.out, "201");
    newPC.stop(copied, o);
  }
  const std::string newId = identityOf(copied);
  EXPECT_NE(newId, oldId) << "a folder copied to another computer draws an identity of its own";
  EXPECT_THAT(copied.log(), HasSubstr("Identité de cette installation : " + newId + " (nouvelle : le dossier vient d'un "
                                      "autre ordinateur"));
  for (const auto& f : oldCopies) EXPECT_TRUE(fileExists(optIn + "/" + f)) << f;
  // The new till keeps encrypting with the code typed at its restore.
  const auto newCopies = backupsAmong(filesUnder(optIn + "/" + newId));
  ASSERT_FALSE(newCopies.empty());
  EXPECT_TRUE(readText(optIn + "/" + newId + "/" + newCopies[0]).starts_with("POSTAVELO-CHIFFRE-1\n"));

  // A fresh folder on the new computer: one restore, no first start before it.
  installation fresh;
  fresh.writeIni();
  auto [freshStatus, freshText] = newPC.run(fresh, {"--restaurer=" + key}, o, right);
  ASSERT_EQ(freshStatus, 0) << freshText;
  EXPECT_THAT(freshText, Not(HasSubstr("Premier démarrage")));
  EXPECT_THAT(freshText, HasSubstr("Restauration terminée : 1 table, 201 lignes depuis " + optIn + "/" + newId + "/"));
  EXPECT_THAT(freshText, HasSubstr("  " + oldId + " : ")) << "every installation of the medium is listed";
  EXPECT_THAT(freshText, HasSubstr("Fichiers de la caisse remis en place : app/.env, pos-tavelo.ini, 1 fichier de "
                                   "app/storage"));
  EXPECT_EQ(readText(fresh.dir / "app/storage/envois/logo.png"), logo);
  EXPECT_THAT(readText(fresh.dir / "pos-tavelo.ini"), HasSubstr("PORT_WEB=" + std::to_string(old.portWeb)))
      << "the shop's settings come back; the folder's own are kept beside";
  bool keptBeside = false;
  for (const auto& e : fs::directory_iterator(fresh.root()))
    keptBeside |= e.path().filename().string().starts_with("pos-tavelo.ini.avant-restauration-");
  EXPECT_TRUE(keptBeside);
  {
    auto proc = newPC.ready(fresh, o);
    ASSERT_TRUE(proc && proc->running());
    EXPECT_EQ(newPC.sql(fresh, "SELECT COUNT(*), MAX(article) FROM vendix.ventes").out, "201\tnouvelle");
    newPC.stop(fresh, o);
  }
  for (const auto& f : oldCopies) EXPECT_TRUE(fileExists(optIn + "/" + f)) << f;
  // Not one copy left in clear, not even from the copied folder's start on the new computer.
  for (const auto& f : backupsAmong(filesUnder(optIn)))
    EXPECT_TRUE(readText(optIn + "/" + f).starts_with("POSTAVELO-CHIFFRE-1\n")) << f;
}
