// Pont TAVELO SECEF de démonstration : il ne parle à aucun service extérieur. POS Tavelo Bureau le
// lance une fois le jeton enregistré (Certification fiscale) ; il répond sur 127.0.0.1 à la
// question de la caisse : « /etat », en JSON. Le jeton n'est jamais écrit dans son journal.
'use strict';
const http = require('http');

const port = Number(process.env.PONT_SECEF_PORT || 8760);
const navigateur = process.env.PONT_SECEF_NAVIGATEUR || '';
const configure = (process.env.PONT_SECEF_JETON || '').length >= 32;
const depuis = new Date().toISOString();

const serveur = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/etat') {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify({ etat: configure ? 'en marche' : 'sans jeton', navigateur, depuis, demonstration: true }));
    return;
  }
  res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end('introuvable\n');
});
serveur.listen(port, '127.0.0.1', () => {
  console.log(`${depuis} pont de démonstration en marche sur 127.0.0.1:${port} (navigateur ${navigateur})`);
});
