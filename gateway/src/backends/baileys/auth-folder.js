'use strict';
// The library's pairing state (credentials and Signal keys) in one private folder per
// instance: one file per key, written whole (temporary file, then rename) with mode 0600.
// Key ids come from WhatsApp, so file names are built from their hex form, never raw.
const crypto = require('node:crypto');
const fsp = require('node:fs/promises');
const path = require('node:path');
const { ensurePrivateDir, writePrivateFile, readFileOrNull } = require('../../private-files');

const CREDS_FILE = 'creds.json';

function keyFileName(category, id) {
  const name = `${Buffer.from(String(category)).toString('hex')}-${Buffer.from(String(id)).toString('hex')}`;
  return (name.length > 200 ? 'h-' + crypto.createHash('sha256').update(name).digest('hex') : 'k-' + name) + '.json';
}

// Writes and deletes of one file run one after another, in the order asked.
function serialiser() {
  const tails = new Map();
  return (file, job) => {
    const run = (tails.get(file) || Promise.resolve()).then(job, job);
    const tail = run.catch(() => {});
    tails.set(file, tail);
    tail.then(() => { if (tails.get(file) === tail) tails.delete(file); });
    return run;
  };
}

// lib: the library's initAuthCreds, BufferJSON and proto.
async function useAuthFolder(dir, lib) {
  await ensurePrivateDir(dir);
  const inOrder = serialiser();
  const write = (file, value) => inOrder(file, () => writePrivateFile(path.join(dir, file), JSON.stringify(value, lib.BufferJSON.replacer)));
  const remove = (file) => inOrder(file, () => fsp.rm(path.join(dir, file), { force: true }));
  const read = async (file) => {
    const raw = await inOrder(file, () => readFileOrNull(path.join(dir, file)));
    if (raw === null) return null;
    try {
      return JSON.parse(raw, lib.BufferJSON.reviver);
    } catch {
      return null;
    }
  };

  const creds = (await read(CREDS_FILE)) || lib.initAuthCreds();
  return {
    state: {
      creds,
      keys: {
        get: async (type, ids) => {
          const data = {};
          await Promise.all(ids.map(async (id) => {
            let value = await read(keyFileName(type, id));
            if (type === 'app-state-sync-key' && value) value = lib.proto.Message.AppStateSyncKeyData.fromObject(value);
            data[id] = value;
          }));
          return data;
        },
        set: async (data) => {
          const jobs = [];
          for (const category of Object.keys(data)) {
            for (const id of Object.keys(data[category] || {})) {
              const value = data[category][id];
              const file = keyFileName(category, id);
              jobs.push(value ? write(file, value) : remove(file));
            }
          }
          await Promise.all(jobs);
        },
      },
    },
    saveCreds: () => write(CREDS_FILE, creds),
  };
}

// What a folder holds: 'paired' (the phone scanned and the account is known), 'unpaired'
// (no scan finished), or 'unreadable' with the reason (kept: it may still be a login).
async function pairingOf(dir, lib) {
  let raw;
  try {
    raw = await readFileOrNull(path.join(dir, CREDS_FILE));
  } catch (e) {
    return { state: 'unreadable', why: `${CREDS_FILE} cannot be read: ${e.message}` };
  }
  if (raw === null) return { state: 'unpaired' };
  try {
    return { state: JSON.parse(raw, lib.BufferJSON.reviver).me ? 'paired' : 'unpaired' };
  } catch (e) {
    return { state: 'unreadable', why: `${CREDS_FILE} is damaged (${raw.length} bytes): ${e.message}` };
  }
}

async function isPaired(dir, lib) {
  return (await pairingOf(dir, lib)).state === 'paired';
}

module.exports = { useAuthFolder, isPaired, pairingOf, keyFileName, CREDS_FILE };
