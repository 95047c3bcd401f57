'use strict';
// Pairing data is a login: folders 0700, files 0600, and every write lands whole
// (a crash mid-write must not leave a half credential file behind).
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');
const crypto = require('node:crypto');

async function ensurePrivateDir(dir) {
  await fsp.mkdir(dir, { recursive: true, mode: 0o700 });
  await fsp.chmod(dir, 0o700);
}

// The folder's entry for a renamed file reaches the disk only when the folder itself is
// synced; some systems cannot open a folder for that, and there the rename is all we have.
async function syncDir(dir) {
  let handle;
  try {
    handle = await fsp.open(dir, 'r');
    await handle.sync();
  } catch (e) {
    if (!['EISDIR', 'EPERM', 'EACCES', 'EINVAL', 'ENOTSUP'].includes(e.code)) throw e;
  } finally {
    if (handle) await handle.close();
  }
}

// The data is on disk before the rename, so a crash leaves the old file or the new one,
// never a short one.
async function writePrivateFile(file, data) {
  const tmp = path.join(path.dirname(file), `.${path.basename(file)}.${crypto.randomBytes(6).toString('hex')}.tmp`);
  try {
    const handle = await fsp.open(tmp, 'w', 0o600);
    try {
      await handle.writeFile(data);
      await handle.sync();
    } finally {
      await handle.close();
    }
    await fsp.rename(tmp, file);
  } catch (e) {
    await fsp.rm(tmp, { force: true });
    throw e;
  }
  await syncDir(path.dirname(file));
}

async function readFileOrNull(file) {
  try {
    return await fsp.readFile(file, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT') return null;
    throw e;
  }
}

function readFileSyncOrEmpty(file) {
  try { return fs.readFileSync(file, 'utf8'); } catch { return ''; }
}

module.exports = { ensurePrivateDir, writePrivateFile, readFileOrNull, readFileSyncOrEmpty, syncDir };
