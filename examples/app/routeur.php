<?php
// Routeur du serveur PHP intégré (php -S ... routeur.php), lancé par POS Tavelo Bureau.
// Un fichier qui existe sous public/ est servi tel quel par PHP ; la page d'accueil (caisse) est
// public/index.php ; tout le reste est une page introuvable.
declare(strict_types=1);

$chemin = rawurldecode((string) parse_url($_SERVER['REQUEST_URI'] ?? '/', PHP_URL_PATH));
$racine = __DIR__ . '/public';

// Un octet nul (%00) ne fait partie d'aucun nom de fichier : la demande est mal formée.
if (str_contains($chemin, "\0")) {
    http_response_code(400);
    header('Content-Type: text/plain; charset=utf-8');
    echo "Requête invalide\n";
    return true;
}

if ($chemin === '/' || $chemin === '/index.php') {
    require $racine . '/index.php';
    return true;
}

// Seulement des fichiers réellement sous public/ : « .. » ou un lien ne mènent pas ailleurs.
$fichier = realpath($racine . $chemin);
if ($fichier !== false && is_file($fichier) && str_starts_with($fichier, realpath($racine) . '/')) {
    return false;
}

require __DIR__ . '/lib/application.php';
http_response_code(404);
header('Content-Type: text/html; charset=utf-8');
page('Page introuvable', '<p>La page <code>' . h($chemin) . '</code> n\'existe pas.</p>'
    . '<p><a href="/">Retour à la caisse</a></p>');
