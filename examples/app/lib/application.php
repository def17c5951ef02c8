<?php
// Outils communs de l'application de démonstration : échappement, journal, montants, gabarit.
declare(strict_types=1);

const DOSSIER_STORAGE = __DIR__ . '/../storage';

/** Texte sûr dans du HTML (contenu et attributs). */
function h(string $texte): string
{
    return htmlspecialchars($texte, ENT_QUOTES | ENT_SUBSTITUTE | ENT_HTML5, 'UTF-8');
}

/** Une ligne dans storage/logs/app.log ; un journal impossible à écrire ne bloque pas la page. */
function journal(string $message): void
{
    $dossier = DOSSIER_STORAGE . '/logs';
    if (!is_dir($dossier)) {
        @mkdir($dossier, 0775, true);
    }
    $ligne = '[' . date('Y-m-d H:i:s') . '] ' . str_replace(["\r", "\n"], ' ', $message) . "\n";
    @file_put_contents($dossier . '/app.log', $ligne, FILE_APPEND | LOCK_EX);
}

/**
 * Montant saisi (« 12 », « 12,5 », « 12,50 », « 1 234,00 € ») en centimes ; null s'il n'est pas
 * valable. Les centimes sont entiers : pas d'arrondi de nombres à virgule flottante.
 */
function centimes(string $saisie): ?int
{
    $texte = str_replace([' ', "\u{00A0}", "\u{202F}", '€'], '', $saisie);
    if (!preg_match('/^(\d{1,7})(?:[.,](\d{1,2}))?$/', $texte, $m)) {
        return null;
    }
    $valeur = intval($m[1]) * 100 + intval(str_pad($m[2] ?? '0', 2, '0'));
    return $valeur > 0 ? $valeur : null;
}

function euros(int $centimes): string
{
    return number_format($centimes / 100, 2, ',', "\u{202F}") . "\u{00A0}€";
}

/** Taille en octets lisible (« 3,2 Go »). */
function taille(int $octets): string
{
    $unites = ['o', 'Ko', 'Mo', 'Go', 'To'];
    $i = 0;
    $valeur = (float) $octets;
    while ($valeur >= 1024 && $i < count($unites) - 1) {
        $valeur /= 1024;
        $i++;
    }
    return number_format($valeur, $i === 0 ? 0 : 1, ',', "\u{202F}") . "\u{00A0}" . $unites[$i];
}

/** Une page complète ; $corps est du HTML déjà échappé. */
function page(string $titre, string $corps): void
{
    echo "<!DOCTYPE html>\n<html lang=\"fr\">\n<head>\n<meta charset=\"utf-8\">\n",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n",
        '<title>', h($titre), " — POS Tavelo (démonstration)</title>\n",
        "<link rel=\"stylesheet\" href=\"/assets/style.css\">\n",
        "<link rel=\"icon\" href=\"data:,\">\n</head>\n<body>\n",
        "<header><h1>POS <b>Tavelo</b></h1><p>Caisse de démonstration</p></header>\n",
        "<main>\n", $corps, "</main>\n</body>\n</html>\n";
}
