<?php
// Les ventes de la démonstration, dans la base MariaDB que POS Tavelo Bureau démarre : accès par
// les variables DB_* de l'environnement du serveur PHP, table créée au premier usage.
declare(strict_types=1);

function connexion(): PDO
{
    $hote = getenv('DB_HOST') ?: '127.0.0.1';
    $port = getenv('DB_PORT') ?: '3306';
    $base = getenv('DB_DATABASE') ?: '';
    $dsn = "mysql:host=$hote;port=$port;dbname=$base;charset=utf8mb4";
    return new PDO($dsn, getenv('DB_USERNAME') ?: '', getenv('DB_PASSWORD') ?: '', [
        PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
        PDO::ATTR_DEFAULT_FETCH_MODE => PDO::FETCH_ASSOC,
        PDO::ATTR_EMULATE_PREPARES => false,
        PDO::ATTR_TIMEOUT => 5,
    ]);
}

function creerTable(PDO $pdo): void
{
    $pdo->exec('CREATE TABLE IF NOT EXISTS ventes (
        id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
        article VARCHAR(100) NOT NULL,
        montant_centimes BIGINT UNSIGNED NOT NULL,
        vendue_le DATETIME NOT NULL
    ) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci');
}

/**
 * Installation au premier passage : la table, puis storage/installed.lock. Une base refaite depuis
 * (verrou présent, table absente) est rattrapée par avecTable().
 */
function installer(PDO $pdo): void
{
    $verrou = DOSSIER_STORAGE . '/installed.lock';
    if (is_file($verrou)) {
        return;
    }
    creerTable($pdo);
    @file_put_contents($verrou, 'Installée le ' . date('Y-m-d H:i:s') . "\n", LOCK_EX);
    journal('Installation : table « ventes » créée');
}

/** Exécute $requete ; si la table manque (SQLSTATE 42S02), la crée et recommence une fois. */
function avecTable(PDO $pdo, callable $requete): mixed
{
    try {
        return $requete();
    } catch (PDOException $e) {
        if ($e->getCode() !== '42S02') {
            throw $e;
        }
        creerTable($pdo);
        journal('Table « ventes » absente : recréée');
        return $requete();
    }
}

function enregistrerVente(PDO $pdo, string $article, int $centimes): int
{
    return (int) avecTable($pdo, function () use ($pdo, $article, $centimes) {
        $stmt = $pdo->prepare('INSERT INTO ventes (article, montant_centimes, vendue_le) VALUES (?, ?, ?)');
        $stmt->execute([$article, $centimes, date('Y-m-d H:i:s')]);
        return $pdo->lastInsertId();
    });
}

/** @return list<array{id:int, article:string, montant_centimes:int, vendue_le:string}> */
function dernieresVentes(PDO $pdo, int $nombre): array
{
    return avecTable($pdo, function () use ($pdo, $nombre) {
        $stmt = $pdo->prepare('SELECT id, article, montant_centimes, vendue_le FROM ventes ORDER BY id DESC LIMIT ?');
        $stmt->bindValue(1, $nombre, PDO::PARAM_INT);
        $stmt->execute();
        return $stmt->fetchAll();
    });
}
