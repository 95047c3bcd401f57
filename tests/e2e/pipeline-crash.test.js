'use strict';
// Killing the application while customers write and replies are in flight leaves a
// database that passes its integrity check, with no half-written rows.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { sleep } = require('./lib/app');
const { startPairedShop } = require('./lib/shop');

const AGENT = {
  name: 'Ana', role: 'Atendente', context: 'Pizzaria.', ai_engine: 'openai', ai_model: 'gpt-4o-mini',
  ai_api_key: 'sk-e2e', greeting_message: '', erp_connected: false, response_delay: 1,
};
const CUSTOMERS = 40;

const sql = (db, query) => execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 5000', db, query], { encoding: 'utf8' }).trim();

test('killed with replies in flight, the database stays consistent', async () => {
  const shop = await startPairedShop({
    agent: AGENT,
    prepareAI: (ai) => {
      ai.reply = (body) => 'Resposta a ' + body.messages.filter((m) => m.role === 'user').pop().content;
      // Replies take a while, so some are still on their way when the app dies.
      ai.delay('POST /v1/chat/completions', 400);
    },
  });
  const { app, gw } = shop;
  const db = path.join(app.appData, 'morlane_ai.db');
  try {
    // Customers keep writing while the first replies go out.
    const phones = Array.from({ length: CUSTOMERS }, (_, i) => '55119100' + String(i).padStart(5, '0'));
    const writing = (async () => {
      for (let round = 0; round < 6; round++) {
        await Promise.all(phones.map((p) => gw.write({ instance: 'loja', from: p, text: 'mensagem ' + round, pushName: 'C' + p.slice(-3) })));
        await sleep(250);
      }
    })();
    const firstReply = Date.now() + 60000;
    const replied = () => { try { return Number(sql(db, 'SELECT count(*) FROM chat_messages WHERE from_ai = 1')) >= 3; } catch (e) { return false; } };
    while (Date.now() < firstReply && !replied()) await sleep(50);
    await sleep(100);
    const pid = app.appPid();
    process.kill(pid, 'SIGKILL');
    // Gone (or a zombie, which holds no lock) before the file is looked at.
    const gone = () => { try { return /^State:\s+Z/m.test(fs.readFileSync(`/proc/${pid}/status`, 'utf8')); } catch (e) { return true; } };
    while (!gone()) await sleep(50);
    await writing.catch(() => {});

    assert.equal(sql(db, 'PRAGMA integrity_check;'), 'ok');
    assert.equal(sql(db, 'PRAGMA foreign_key_check;'), '');
    const incoming = Number(sql(db, "SELECT count(*) FROM chat_messages WHERE direction = 'incoming'"));
    const replies = Number(sql(db, "SELECT count(*) FROM chat_messages WHERE from_ai = 1"));
    assert.ok(replies > 0 && incoming > replies, `work was in flight (${incoming} in, ${replies} out)`);
    // Every row is whole: no message without its contact or text, no contact without its chat.
    assert.equal(sql(db, 'SELECT count(*) FROM chat_messages m LEFT JOIN contacts c ON c.id = m.contact_id WHERE c.id IS NULL'), '0');
    assert.equal(sql(db, "SELECT count(*) FROM chat_messages WHERE content IS NULL OR direction NOT IN ('incoming','outgoing') OR message_type IS NULL OR timestamp IS NULL"), '0');
    assert.equal(sql(db, "SELECT count(*) FROM contacts WHERE remote_jid NOT LIKE '%@s.whatsapp.net' OR phone IS NULL OR last_message IS NULL OR last_message_at NOT LIKE '____-__-__T__:__:__.___Z'"), '0');
    assert.equal(sql(db, "SELECT group_concat(content, ' | ') FROM chat_messages WHERE from_ai = 1 AND content NOT LIKE 'Resposta a mensagem %'"), '');
  } finally {
    await shop.close();
  }
});
