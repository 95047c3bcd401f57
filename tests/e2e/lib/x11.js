'use strict';
// The app's window as the X server sees it (xwininfo/xprop), and a close request
// as a window manager sends it (WM_DELETE_WINDOW). Bare Xvfb has no window manager,
// so these stand in for what a desktop would do.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');

const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8', env: process.env });

// The top-level window named `title` that process `pid` owns, as "0x...".
function findWindow(pid, title) {
  const ids = [...run('xwininfo', ['-root', '-children']).matchAll(/^\s+(0x[0-9a-f]+) "([^"]*)"/gm)]
    .filter((m) => m[2] === title).map((m) => m[1]);
  return ids.find((id) => Number((run('xprop', ['-id', id, '_NET_WM_PID']).match(/= (\d+)/) || [])[1]) === pid);
}

// xprop's output for one window.
function windowProperties(id) { return run('xprop', ['-id', id]); }

function authCookie(displayNumber) {
  const file = process.env.XAUTHORITY;
  if (!file || !fs.existsSync(file)) return null;
  const b = fs.readFileSync(file);
  let o = 0;
  const field = () => { const n = b.readUInt16BE(o); const v = b.subarray(o + 2, o + 2 + n); o += 2 + n; return v; };
  while (o + 2 <= b.length) {
    o += 2;  // family
    field();  // address
    const number = field().toString();
    const name = field().toString();
    const data = field();
    if (name === 'MIT-MAGIC-COOKIE-1' && (number === displayNumber || number === '')) return data;
  }
  return null;
}

const pad4 = (n) => (4 - (n % 4)) % 4;

// Sends the window the close request a window manager sends when its close button
// is pressed, and waits until the X server has handled it.
async function requestClose(windowId) {
  const display = /^:(\d+)/.exec(process.env.DISPLAY || '');
  if (!display) throw new Error('no local DISPLAY');
  const socket = net.connect(`/tmp/.X11-unix/X${display[1]}`);
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  // Answers arrive in order; each waiter says how many bytes its answer takes.
  let buffered = Buffer.alloc(0);
  const waiting = [];
  const drain = () => {
    while (waiting.length && buffered.length >= waiting[0].size(buffered)) {
      const w = waiting.shift();
      const n = w.size(buffered);
      w.resolve(buffered.subarray(0, n));
      buffered = buffered.subarray(n);
    }
  };
  socket.on('data', (d) => { buffered = Buffer.concat([buffered, d]); drain(); });
  const read = (size) => new Promise((resolve) => { waiting.push({ size, resolve }); drain(); });
  try {
    const cookie = authCookie(display[1]);
    const name = cookie ? Buffer.from('MIT-MAGIC-COOKIE-1') : Buffer.alloc(0);
    const data = cookie || Buffer.alloc(0);
    const setup = Buffer.alloc(12 + name.length + pad4(name.length) + data.length + pad4(data.length));
    setup.write('l', 0);
    setup.writeUInt16LE(11, 2);
    setup.writeUInt16LE(name.length, 6);
    setup.writeUInt16LE(data.length, 8);
    name.copy(setup, 12);
    data.copy(setup, 12 + name.length + pad4(name.length));
    socket.write(setup);
    const head = await read((b) => (b.length >= 8 ? 8 + b.readUInt16LE(6) * 4 : Infinity));
    if (head[0] !== 1) throw new Error(`X server refused the connection (status ${head[0]})`);

    const reply = () => read(() => 32).then((r) => {
      if (r[0] !== 1) throw new Error(`X error ${r[1]}`);
      return r;
    });
    const internAtom = async (atomName) => {
      const n = Buffer.from(atomName);
      const req = Buffer.alloc(8 + n.length + pad4(n.length));
      req[0] = 16;  // InternAtom
      req.writeUInt16LE(req.length / 4, 2);
      req.writeUInt16LE(n.length, 4);
      n.copy(req, 8);
      socket.write(req);
      return (await reply()).readUInt32LE(8);
    };
    const protocols = await internAtom('WM_PROTOCOLS');
    const deleteWindow = await internAtom('WM_DELETE_WINDOW');

    const send = Buffer.alloc(44);
    send[0] = 25;  // SendEvent, no propagation, no event mask: to the window's owner
    send.writeUInt16LE(11, 2);
    send.writeUInt32LE(Number(windowId), 4);
    send[12] = 33;  // ClientMessage
    send[13] = 32;  // format
    send.writeUInt32LE(Number(windowId), 16);
    send.writeUInt32LE(protocols, 20);
    send.writeUInt32LE(deleteWindow, 24);  // data[0]; data[1] = CurrentTime
    socket.write(send);
    const sync = Buffer.alloc(4);
    sync[0] = 43;  // GetInputFocus: its reply means the event went out
    sync.writeUInt16LE(1, 2);
    socket.write(sync);
    await reply();
  } finally {
    socket.destroy();
  }
}

module.exports = { findWindow, windowProperties, requestClose };
