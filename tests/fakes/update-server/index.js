'use strict';
// Fake update server: the two release-manifest endpoints and one package, signed
// with the test-only key in ./keys (or deliberately signed badly). See docs/updates.md.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startFake } = require('../lib');

const KEYS = path.join(__dirname, 'keys');
const DEFAULT_UPDATE_HOST = 'updates.erpbrenvikplus.com.br';
const MANIFEST_PATHS = ['/download/morlane/win/version.json', '/download/morlane/mac/version.json'];

function platformKey() {
  const osName = { linux: 'linux', win32: 'windows', darwin: 'darwin' }[process.platform] || process.platform;
  const arch = { x64: 'x86_64', arm64: 'aarch64' }[process.arch] || process.arch;
  return `${osName}-${arch}`;
}

function sign(file, secretKey, trusted) {
  execFileSync('minisign', ['-S', '-s', secretKey, '-m', file, '-x', `${file}.minisig`, '-t', trusted],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  return fs.readFileSync(`${file}.minisig`, 'utf8');
}

// A tar.gz of `tree` (a folder), or of a one-file tree with a placeholder program.
function makePackage(dir, tree) {
  let root = tree;
  if (!root) {
    root = path.join(dir, 'tree');
    fs.mkdirSync(root, { recursive: true });
    fs.writeFileSync(path.join(root, 'zelvo-plus'), '#!/bin/sh\necho placeholder\n', { mode: 0o755 });
  }
  const file = path.join(dir, 'package.tar.gz');
  execFileSync('tar', ['-czf', file, '-C', root, '.']);
  return file;
}

// options:
//   version ('1.3.0'), notes, pubDate
//   signature: 'good' | 'legacy' (non-prehashed) | 'bad' (package changed after signing)
//              | 'other-key' | 'tampered-comment' | 'none'
//   tree: a folder to pack as the package (default: a placeholder program)
//   offerOnce: after the package was downloaded once, the manifest offers the running version
//   port: where to listen (default: a free port)
//   updateHost: the host the app reads manifests from (default: the build setting's default)
async function startUpdateServer(options = {}) {
  const o = { version: '1.3.0', notes: 'Test release notes.', pubDate: '2025-06-01T12:00:00Z',
    signature: 'good', updateHost: process.env.ZELVO_UPDATE_HOST || DEFAULT_UPDATE_HOST, ...options };
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-update-fake-'));
  const pkgFile = makePackage(dir, o.tree);
  let pkg = fs.readFileSync(pkgFile);
  const trusted = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:package.tar.gz`;
  let signature = '';
  if (o.signature === 'good' || o.signature === 'bad' || o.signature === 'tampered-comment') {
    signature = sign(pkgFile, path.join(KEYS, 'minisign.key'), trusted);
  } else if (o.signature === 'legacy') {
    execFileSync('minisign', ['-S', '-l', '-s', path.join(KEYS, 'minisign.key'), '-m', pkgFile, '-x',
      `${pkgFile}.minisig`, '-t', trusted], { stdio: 'ignore' });
    signature = fs.readFileSync(`${pkgFile}.minisig`, 'utf8');
  } else if (o.signature === 'other-key') {
    const pub = path.join(dir, 'other.pub');
    const sec = path.join(dir, 'other.key');
    execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', sec], { stdio: 'ignore' });
    signature = sign(pkgFile, sec, trusted);
  } else if (o.signature !== 'none') {
    throw new Error(`unknown signature mode ${o.signature}`);
  }
  if (o.signature === 'bad') pkg = Buffer.concat([pkg, Buffer.from('tampered')]);
  if (o.signature === 'tampered-comment') {
    const lines = signature.split('\n');
    lines[2] = 'trusted comment: timestamp:0\tfile:other.tar.gz';
    signature = lines.join('\n');
  }

  const packagePath = `/download/morlane/packages/zelvo-plus-${o.version}-${platformKey()}.tar.gz`;
  const fake = await startFake({ name: 'update-server', port: o.port || 0 });
  let downloaded = false;
  const manifest = () => ({
    version: o.offerOnce && downloaded ? '1.2.4' : o.version,
    notes: o.notes,
    pub_date: o.pubDate,
    platforms: { [platformKey()]: { url: `https://${o.updateHost}${packagePath}`, signature } },
  });
  for (const p of MANIFEST_PATHS) fake.route(`GET ${p}`, () => ({ json: manifest() }));
  fake.route(`GET ${packagePath}`, () => { downloaded = true; return { body: pkg, headers: { 'Content-Type': 'application/gzip' } }; });

  const close = fake.close;
  fake.close = async () => { await close(); fs.rmSync(dir, { recursive: true, force: true }); };
  // The entry for ZELVO_ORIGIN_MAP that sends the app's update requests here.
  fake.originMapEntry = `https://${o.updateHost}=${fake.url}`;
  fake.manifestPaths = MANIFEST_PATHS;
  fake.packagePath = packagePath;
  fake.signature = signature;
  return fake;
}

module.exports = { startUpdateServer, platformKey, MANIFEST_PATHS, KEYS };
