<?php
// Supports amovibles (clés USB, disques) : la page ne voit pas les périphériques, POS Tavelo Bureau
// les liste sur sa route interne, réservée à l'application par le jeton qu'il lui donne.
declare(strict_types=1);

/** @return array{supports: list<array{nom:string, racine:string, libre:int, total:int}>, erreur: ?string} */
function supportsAmovibles(): array
{
    $echec = ['supports' => [], 'erreur' => 'Liste des supports amovibles indisponible pour le moment.'];
    $port = (string) getenv('POS_BUREAU_PORT');
    $jeton = (string) (getenv('POS_BUREAU_JETON') ?: ($_SERVER['HTTP_X_BUREAU_JETON'] ?? ''));
    if (!preg_match('/^\d{1,5}$/', $port) || !preg_match('/^[0-9a-f]+$/', $jeton)) {
        return $echec;
    }
    $contexte = stream_context_create(['http' => [
        'method' => 'GET',
        'header' => "X-Bureau-Jeton: $jeton\r\n",
        'timeout' => 3,
        'ignore_errors' => true,
    ]]);
    $corps = @file_get_contents("http://127.0.0.1:$port/__bureau/supports", false, $contexte);
    $statut = isset($http_response_header[0]) ? (int) (explode(' ', $http_response_header[0])[1] ?? 0) : 0;
    if ($corps === false || $statut !== 200) {
        journal("Supports amovibles : réponse $statut du lanceur");
        return $echec;
    }
    try {
        $liste = json_decode($corps, true, 8, JSON_THROW_ON_ERROR);
    } catch (JsonException $e) {
        journal('Supports amovibles : réponse illisible (' . $e->getMessage() . ')');
        return $echec;
    }
    if (!is_array($liste)) {
        return $echec;
    }
    $supports = [];
    foreach ($liste as $s) {
        if (is_array($s) && is_string($s['nom'] ?? null) && is_string($s['racine'] ?? null)) {
            $supports[] = ['nom' => $s['nom'], 'racine' => $s['racine'],
                           'libre' => (int) ($s['libre'] ?? 0), 'total' => (int) ($s['total'] ?? 0)];
        }
    }
    return ['supports' => $supports, 'erreur' => null];
}
