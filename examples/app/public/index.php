<?php
// Caisse de démonstration : enregistrer une vente (article, montant), voir les dernières ventes,
// l'adresse du poste, les supports amovibles branchés et la certification fiscale (le pont).
declare(strict_types=1);

require __DIR__ . '/../lib/application.php';
require __DIR__ . '/../lib/ventes.php';
require __DIR__ . '/../lib/supports.php';
require __DIR__ . '/../lib/fiscal.php';

$methode = $_SERVER['REQUEST_METHOD'] ?? 'GET';
if (!in_array($methode, ['GET', 'HEAD', 'POST'], true)) {
    http_response_code(405);
    header('Allow: GET, HEAD, POST');
    header('Content-Type: text/plain; charset=utf-8');
    echo "Méthode non permise\n";
    return;
}

$statut = 200;
$erreurs = [];
$saisie = ['article' => '', 'montant' => ''];
$erreurJeton = null;
$ventes = [];
$baseOk = true;

try {
    $pdo = connexion();
    installer($pdo);

    if ($methode === 'POST') {
        // Un formulaire envoyé depuis un autre site n'enregistre rien.
        $origine = $_SERVER['HTTP_ORIGIN'] ?? null;
        if ($origine !== null && $origine !== 'http://' . ($_SERVER['HTTP_HOST'] ?? '')) {
            http_response_code(403);
            header('Content-Type: text/plain; charset=utf-8');
            echo "Formulaire refusé\n";
            return;
        }
        if (isset($_POST['jeton'])) {
            // Certification fiscale : le jeton d'accès du pont, jamais réaffiché ni journalisé.
            $jeton = jetonValable((string) $_POST['jeton']);
            if ($jeton === null) {
                $erreurJeton = 'Collez le jeton d\'accès complet (32 caractères au moins, sans espace).';
                $statut = 422;
            } elseif (!enregistrerJeton($jeton)) {
                journal('Certification fiscale : jeton impossible à enregistrer');
                $erreurJeton = 'Le jeton n\'a pas pu être enregistré : vérifiez les droits du dossier de POS Tavelo.';
                $statut = 500;
            } else {
                journal('Certification fiscale : nouveau jeton enregistré');
                header('Location: /?fiscal=1', true, 303);
                return;
            }
        } else {
            $saisie['article'] = trim((string) ($_POST['article'] ?? ''));
            $saisie['montant'] = trim((string) ($_POST['montant'] ?? ''));
            if (!preg_match('/^[^\p{Cc}]{1,100}$/u', $saisie['article'])) {
                $erreurs[] = 'Indiquez l\'article (100 caractères au plus).';
            }
            $centimes = centimes($saisie['montant']);
            if ($centimes === null) {
                $erreurs[] = 'Indiquez un montant positif, par exemple 12,50.';
            }
            if ($erreurs === []) {
                $id = enregistrerVente($pdo, $saisie['article'], $centimes);
                journal("Vente n° $id enregistrée : " . $saisie['article'] . ' — ' . euros($centimes));
                // Après un POST, une redirection : recharger la page ne rejoue pas la vente.
                header('Location: /?vente=' . $id, true, 303);
                return;
            }
            $statut = 422;
        }
    }
    $ventes = dernieresVentes($pdo, 20);
} catch (PDOException $e) {
    journal('Base de données : ' . $e->getMessage());
    $baseOk = false;
    $statut = 503;
    header('Retry-After: 5');
}

$supports = supportsAmovibles();
$pont = etatPont();
$jetonPresent = jetonEnregistre();
$poste = (string) ($_SERVER['HTTP_X_BUREAU_IP'] ?? '');
$venteEnregistree = isset($_GET['vente']) && preg_match('/^\d+$/', (string) $_GET['vente']);

ob_start();
?>
<?php if (!$baseOk): ?>
<p class="alerte">La base de données ne répond pas pour le moment : réessayez dans quelques secondes.</p>
<?php elseif ($venteEnregistree): ?>
<p class="succes">Vente n° <?= h((string) $_GET['vente']) ?> enregistrée.</p>
<?php endif; ?>
<?php foreach ($erreurs as $erreur): ?>
<p class="alerte"><?= h($erreur) ?></p>
<?php endforeach; ?>

<section>
<h2>Nouvelle vente</h2>
<form method="post" action="/" class="vente">
<label>Article <input name="article" maxlength="100" required value="<?= h($saisie['article']) ?>" autofocus></label>
<label>Montant (€) <input name="montant" inputmode="decimal" required placeholder="12,50" value="<?= h($saisie['montant']) ?>"></label>
<button type="submit">Enregistrer</button>
</form>
</section>

<section>
<h2>Dernières ventes</h2>
<?php if ($ventes === []): ?>
<p class="vide">Aucune vente pour l'instant.</p>
<?php else: ?>
<table class="ventes">
<thead><tr><th>N°</th><th>Date</th><th>Article</th><th class="montant">Montant</th></tr></thead>
<tbody>
<?php foreach ($ventes as $v): ?>
<tr><td><?= h((string) $v['id']) ?></td><td><?= h(date('d/m/Y H:i', strtotime((string) $v['vendue_le']))) ?></td><td><?= h((string) $v['article']) ?></td><td class="montant"><?= h(euros((int) $v['montant_centimes'])) ?></td></tr>
<?php endforeach; ?>
</tbody>
</table>
<?php endif; ?>
</section>

<section>
<h2>Supports amovibles</h2>
<?php if ($supports['erreur'] !== null): ?>
<p class="alerte"><?= h($supports['erreur']) ?></p>
<?php elseif ($supports['supports'] === []): ?>
<p class="vide">Aucun support amovible branché.</p>
<?php else: ?>
<ul class="supports">
<?php foreach ($supports['supports'] as $s): ?>
<li><strong><?= h($s['nom']) ?></strong> <span><?= h($s['racine']) ?></span> — <?= h(taille($s['libre'])) ?> libres sur <?= h(taille($s['total'])) ?></li>
<?php endforeach; ?>
</ul>
<?php endif; ?>
</section>

<section>
<h2>Certification fiscale</h2>
<?php if (isset($_GET['fiscal'])): ?>
<p class="succes">Jeton enregistré : le pont TAVELO SECEF démarre dans quelques secondes.</p>
<?php endif; ?>
<?php if ($erreurJeton !== null): ?>
<p class="alerte"><?= h($erreurJeton) ?></p>
<?php endif; ?>
<?php if ($pont !== null): ?>
<p>Pont TAVELO SECEF : <?= h((string) $pont['etat']) ?> (navigateur <?= h((string) ($pont['navigateur'] ?? '')) ?>)</p>
<?php elseif ($jetonPresent): ?>
<p class="vide">Pont TAVELO SECEF : en attente de démarrage.</p>
<?php else: ?>
<p class="vide">Pont TAVELO SECEF : non configuré.</p>
<?php endif; ?>
<form method="post" action="/" class="vente">
<label>Jeton d'accès TAVELO SECEF CONNECT <input name="jeton" type="password" autocomplete="off" required minlength="32"></label>
<button type="submit">Enregistrer le jeton</button>
</form>
</section>

<footer>Poste : <?= $poste !== '' ? h($poste) : 'adresse inconnue' ?></footer>
<?php
$corps = (string) ob_get_clean();
http_response_code($statut);
header('Content-Type: text/html; charset=utf-8');
header('Cache-Control: no-store');
page('Caisse', $corps);
