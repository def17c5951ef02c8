<?php
// Certification fiscale (TAVELO SECEF CONNECT, démonstration) : le jeton d'accès que l'utilisateur
// colle est écrit dans addons/fiscal/pont-secef/jeton.txt ; POS Tavelo Bureau lance alors le pont
// (Node.js) sur 127.0.0.1:8760, et la caisse lui demande son état.
declare(strict_types=1);

const DOSSIER_PONT = __DIR__ . '/../addons/fiscal/pont-secef';
const PORT_PONT = 8760;

/** Le jeton collé, s'il est recevable : 32 à 4096 caractères visibles, sans espace ni contrôle. */
function jetonValable(string $saisie): ?string
{
    $jeton = trim($saisie);
    return preg_match('/^[\x21-\x7E]{32,4096}$/', $jeton) ? $jeton : null;
}

/** Écrit le jeton (0600) en une fois : le lanceur ne lit jamais un fichier à moitié écrit. */
function enregistrerJeton(string $jeton): bool
{
    $fichier = DOSSIER_PONT . '/jeton.txt';
    $temporaire = $fichier . '.nouveau';
    $ancien = umask(0077);
    $ecrit = @file_put_contents($temporaire, $jeton . "\n", LOCK_EX);
    umask($ancien);
    if ($ecrit === false || !@chmod($temporaire, 0600) || !@rename($temporaire, $fichier)) {
        @unlink($temporaire);
        return false;
    }
    return true;
}

function jetonEnregistre(): bool
{
    $contenu = @file_get_contents(DOSSIER_PONT . '/jeton.txt', false, null, 0, 4097);
    return is_string($contenu) && jetonValable($contenu) !== null;
}

/** L'état que le pont donne de lui-même, ou null quand il ne répond pas (arrêté, en démarrage). */
function etatPont(): ?array
{
    $contexte = stream_context_create(['http' => ['method' => 'GET', 'timeout' => 1, 'ignore_errors' => true]]);
    $corps = @file_get_contents('http://127.0.0.1:' . PORT_PONT . '/etat', false, $contexte, 0, 65536);
    if (!is_string($corps)) {
        return null;
    }
    $etat = json_decode($corps, true);
    return is_array($etat) && is_string($etat['etat'] ?? null) ? $etat : null;
}
