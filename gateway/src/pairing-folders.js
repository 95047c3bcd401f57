'use strict';
// One folder per instance under the pairings folder. The folder's name is a hash of the
// instance name, so no name (with "..", "/", NUL, letters that differ only in case, or
// any length) is ever used as a path; the name itself is kept in a file inside.
const crypto = require('node:crypto');
const fsp = require('node:fs/promises');
const path = require('node:path');
const { ensurePrivateDir, writePrivateFile, readFileOrNull, syncDir } = require('./private-files');

const NAME_FILE = 'instance.json';

function folderName(instanceName) {
  return crypto.createHash('sha256').update(instanceName, 'utf8').digest('hex');
}

class PairingFolders {
  // log: told about folders that are kept but cannot be read back.
  constructor(root, { log = () => {} } = {}) {
    this.root = root;
    this.log = log;
  }

  dirOf(instanceName) {
    return path.join(this.root, folderName(instanceName));
  }

  async create(instanceName) {
    await ensurePrivateDir(this.root);
    const dir = this.dirOf(instanceName);
    await fsp.rm(dir, { recursive: true, force: true });
    await ensurePrivateDir(dir);
    await writePrivateFile(path.join(dir, NAME_FILE), JSON.stringify({ instanceName }));
    await syncDir(this.root);
    return dir;
  }

  async remove(instanceName) {
    await fsp.rm(this.dirOf(instanceName), { recursive: true, force: true });
  }

  // Names of the instances that have a folder, read back from the folders themselves.
  async list() {
    let entries;
    try {
      entries = await fsp.readdir(this.root, { withFileTypes: true });
    } catch (e) {
      if (e.code === 'ENOENT') return [];
      throw e;
    }
    const names = [];
    for (const entry of entries) {
      if (!entry.isDirectory() || !/^[0-9a-f]{64}$/.test(entry.name)) continue;
      let problem;
      try {
        const raw = await readFileOrNull(path.join(this.root, entry.name, NAME_FILE));
        const name = raw === null ? undefined : JSON.parse(raw).instanceName;
        if (typeof name === 'string' && folderName(name) === entry.name) {
          names.push(name);
          continue;
        }
        problem = raw === null ? `${NAME_FILE} is missing` : `${NAME_FILE} does not name this folder`;
      } catch (e) {
        problem = `${NAME_FILE} cannot be read: ${e.message}`;
      }
      // Kept as it is (it may still hold a login), but no instance comes from it.
      this.log(`pairing folder ${entry.name} left out: ${problem}`);
    }
    return names.sort();
  }
}

module.exports = { PairingFolders, folderName };
