// Message pipeline (window.messageHandler): one poll loop per connected WhatsApp
// connection, storing what customers write, and one debounced AI reply per burst of a
// chat, with the reply's tags (handoff, intent attachments, ERP order) acted on.
(function () {
  'use strict';

  const POLL_PAUSE_MS = 2000;
  const POLL_TIMEOUT_S = 5;
  const DEFAULT_DELAY_S = 15;
  const DEFAULT_WINDOW_MINUTES = 60;
  const ATTACHMENT_PAUSE_MS = 1500;
  const CONFIRMATION_PAUSE_MS = 2000;
  const APOLOGY_PAUSE_MS = 1500;
  // Message ids remembered per loop; the gateway keeps at most 1,000 per instance.
  const SEEN_IDS_KEPT = 5000;

  const PERSONAL_SUFFIX = '@s.whatsapp.net';
  const GROUP_SUFFIX = '@g.us';
  const STATUS_BROADCAST = 'status@broadcast';

  const MEDIA_LABELS = { audio: 'áudio', image: 'imagem', video: 'vídeo', sticker: 'figurinha' };
  const ORDER_TAG = '[ORDER_CREATE:';
  const INTENT_TAG = '[INTENT:';
  const TAG_OPENINGS = [ORDER_TAG, INTENT_TAG, '[HANDOFF]'];
  const ORDER_FALLBACKS = [
    /[,\s]\s*"(?:order_type|items)".*?(\{[^{}]*"items"\s*:\s*\[.*?\].*?\})\s*\]?\s*$/s,
    /(\{"items"\s*:\s*\[.*?\].*?"order_type"\s*:.*?\})\s*\]?\s*$/s,
  ];
  // The braces and brackets that open leaked data go with it.
  const LEAKED_ORDER_DATA =
    /[,\s{[]*"(?:order_type|items|payment_method|customer_name|customer_phone|delivery_address|delivery_fee|notes)".*$/s;
  const CAPITALISED_PREFIX = /^\*?[A-ZÀ-Ü][a-zà-ü]+\*?\s*:\s*/;
  const APOLOGY = '⚠️ Desculpe, houve um erro ao registrar seu pedido no sistema. ' +
    'Vou transferir você para um atendente humano para finalizar o atendimento. Por favor, aguarde um momento.';

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const errorText = (error) => (error && error.message) || String(error);
  const nonEmptyText = (value) => (typeof value === 'string' && value !== '' ? value : null);
  const digitsOf = (value) => String(value || '').replace(/\D/g, '');
  const nowIso = () => new Date(Date.now()).toISOString();
  const lookup = (map, key) => (map && key !== undefined && key !== null && Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined);

  // The first n UTF-16 units, one fewer when the cut would split a surrogate pair.
  function cut(value, n) {
    const text = String(value === undefined || value === null ? '' : value);
    if (text.length <= n) return text;
    const last = text.charCodeAt(n - 1);
    const next = text.charCodeAt(n);
    const splits = last >= 0xd800 && last <= 0xdbff && next >= 0xdc00 && next <= 0xdfff;
    return text.slice(0, splits ? n - 1 : n);
  }

  // A chat WhatsApp addresses by its LID has no phone: those digits are an account id.
  // A connection in test mode with a non-empty list answers only the numbers on it.
  function outsideTestList(connection, phone) {
    if (!connection || !connection.test_mode) return false;
    const numbers = String(connection.test_number || '').split(',').map(digitsOf).filter((n) => n !== '');
    return numbers.length > 0 && !numbers.includes(digitsOf(phone));
  }

  function phoneOf(remoteJid) {
    const jid = String(remoteJid);
    if (/@lid$/i.test(jid)) return '';
    return jid.replace(PERSONAL_SUFFIX, '');
  }

  function normalise(value) {
    return String(value === undefined || value === null ? '' : value)
      .toLowerCase()
      .normalize('NFD')
      .replace(/[\u0300-\u036f]/g, '');
  }

  // A delay in seconds; 0, absent or unusable counts as the pipeline's own 15 s.
  function replyDelaySeconds(value) {
    const seconds = Number(value);
    return Number.isFinite(seconds) && seconds > 0 ? seconds : DEFAULT_DELAY_S;
  }

  function connectionRecord(connectionId) {
    const list = Array.isArray(window._connections) ? window._connections : [];
    return list.find((c) => c && c.id === connectionId) || null;
  }

  function agentOf(connection) {
    if (!connection || connection.agent_id === undefined || connection.agent_id === null) return null;
    return lookup(window._agentProfiles, connection.agent_id) || null;
  }

  // ---- Reply tags ----

  // The "}" that closes the object opened by the first "{" at or after `from`.
  function balancedObject(text, from) {
    const open = text.indexOf('{', from);
    if (open < 0) return null;
    let depth = 0;
    for (let i = open; i < text.length; i++) {
      if (text[i] === '{') depth++;
      else if (text[i] === '}' && --depth === 0) return { open, close: i };
    }
    return null;
  }

  function orderObject(raw) {
    const tag = raw.indexOf(ORDER_TAG);
    if (tag >= 0) {
      const span = balancedObject(raw, tag);
      if (span) {
        try {
          return JSON.parse(raw.slice(span.open, span.close + 1));
        } catch (error) {
          console.error('[MsgHandler] Failed to parse ORDER_CREATE JSON:', errorText(error));
        }
      }
    }
    for (const pattern of ORDER_FALLBACKS) {
      const match = pattern.exec(raw);
      if (!match) continue;
      try {
        return JSON.parse(match[1]);
      } catch (error) {
        console.error('[MsgHandler] Fallback ORDER parse failed:', errorText(error));
        return null;
      }
    }
    return null;
  }

  function keywordIntents(customerText, intents) {
    const text = normalise(customerText);
    const names = [];
    for (const intent of intents) {
      const triggers = intent && Array.isArray(intent.triggers) ? intent.triggers : [];
      const hit = triggers.some((t) => {
        const trigger = normalise(t).trim();
        return trigger !== '' && text.includes(trigger);
      });
      if (hit) {
        names.push(intent.name);
        console.log('[MsgHandler] 🔄 Fallback intent match:', intent.name);
      }
    }
    return names;
  }

  // Where an answer that ends inside a tag's opening ("… [ORDER_CR") has that piece
  // begin, or -1.
  function cutOpeningAt(text) {
    const at = text.lastIndexOf('[');
    if (at < 0) return -1;
    const rest = text.slice(at);
    return TAG_OPENINGS.some((opening) => rest.length < opening.length && opening.startsWith(rest)) ? at : -1;
  }

  // Intents stored with "]" in their name (before such names were refused) are found by
  // their whole tag: the general pattern stops at their first "]".
  function bracketedIntentTags(intents) {
    return (Array.isArray(intents) ? intents : [])
      .map((i) => String((i && i.name) || ''))
      .filter((name) => name.includes(']'))
      .map((name) => INTENT_TAG + name + ']')
      .sort((a, b) => b.length - a.length);
  }

  function readReplyTags(raw, customerText, intents) {
    const handoff = raw.includes('[HANDOFF]');
    let rest = raw;
    const found = [];
    for (const tag of bracketedIntentTags(intents)) {
      for (let at = rest.indexOf(tag); at >= 0; at = rest.indexOf(tag)) {
        found.push([at, tag.slice(INTENT_TAG.length, -1)]);
        rest = rest.slice(0, at) + ' '.repeat(tag.length) + rest.slice(at + tag.length);
      }
    }
    const general = Array.from(rest.matchAll(/\[INTENT:([^\]]+)\]/g), (m) => [m.index, m[1]]);
    let intentNames = found.concat(general).sort((a, b) => a[0] - b[0]).map((entry) => entry[1]);
    const order = orderObject(raw);
    // An order tag the model began, even one cut off in its opening, that gave no order.
    const trimmed = raw.trimEnd();
    const opening = cutOpeningAt(trimmed);
    const orderBegun = !order && (raw.includes(ORDER_TAG) ||
      (opening >= 0 && trimmed.length - opening >= 2 && ORDER_TAG.startsWith(trimmed.slice(opening))));
    if (!intentNames.length && intents.length) intentNames = keywordIntents(customerText, intents);
    return { handoff, intentNames, order, orderBegun };
  }

  function escapeRegExp(text) {
    return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  }

  const cutFrom = (text, at) => (at >= 0 ? text.slice(0, at) : text);

  function cleanAnswer(raw, contactName, intents) {
    let text = raw;
    for (const tag of bracketedIntentTags(intents)) text = text.replace(new RegExp('\\s*' + escapeRegExp(tag) + '\\s*', 'g'), ' ');
    text = text.replace(/\s*\[HANDOFF\]\s*/g, '').replace(/\s*\[INTENT:[^\]]*\]\s*/g, '');
    const tag = text.indexOf(ORDER_TAG);
    const span = tag >= 0 ? balancedObject(text, tag) : null;
    if (span) text = text.slice(0, tag) + text.slice(span.close + 2);
    // A tag left open (an answer cut at its length limit) runs to the end: none of it
    // may reach the customer.
    text = cutFrom(text, text.indexOf(ORDER_TAG));
    text = cutFrom(text, text.indexOf(INTENT_TAG));
    text = text.replace(LEAKED_ORDER_DATA, '').trim();
    text = cutFrom(text, cutOpeningAt(text)).trim();
    if (contactName) {
      const own = new RegExp('^\\*?' + escapeRegExp(contactName) + '\\*?\\s*:\\s*', 'i');
      if (own.test(text)) text = text.replace(own, '');
      else text = text.replace(CAPITALISED_PREFIX, '');
    }
    return text;
  }

  // ---- Order confirmation ----

  // The sale's amounts are read as the engine reads the catalogue's and the order's
  // (one reader, so "R$ 1.500" is 1500 everywhere); unreadable or absent counts as 0.
  function amountOf(value) {
    const number = window.aiEngine.readAmount(value);
    return number === null ? 0 : number;
  }

  // Written for the customer: two decimals, a decimal comma, no thousands separator.
  function money(value) {
    return amountOf(value).toFixed(2).replace('.', ',');
  }

  function itemLine(item) {
    const it = item || {};
    const quantity = Number(it.quantity) || 1;
    const name = (it.product && it.product.name) || (it.service && it.service.name) || it.product_name || 'Item';
    const subtotal = amountOf(it.subtotal) !== 0
      ? amountOf(it.subtotal)
      : quantity * Number(amountOf(it.unit_price).toFixed(2));
    return '- ' + quantity + 'x ' + name + ' — R$ ' + money(subtotal) + '\n';
  }

  function confirmationText(sale) {
    const given = sale.sale_number;
    const number = nonEmptyText(given) || (typeof given === 'number' && Number.isFinite(given) ? String(given) : '#' + sale.id);
    let text = '📋 *Pedido ' + number + ' registrado com sucesso!*\n' +
      '💰 Total: R$ ' + money(sale.total) + '\n' +
      '📌 Status: Pendente\n';
    if (Array.isArray(sale.items) && sale.items.length) text += '\n*Itens:*\n' + sale.items.map(itemLine).join('');
    if (amountOf(sale.delivery_fee) > 0) {
      text += '\n🚚 Frete: R$ ' + money(sale.delivery_fee);
    }
    if (sale.delivery_address) text += '\n📍 Entrega: ' + sale.delivery_address;
    return text + '\n\nVocê pode acompanhar o status do seu pedido. Obrigado pela preferência! 😊';
  }

  // ---- The handler ----

  window.messageHandler = {
    _listening: Object.create(null),
    _processing: Object.create(null),
    _pendingTimers: Object.create(null),
    // Ids of the messages each loop took, so a message the gateway hands out twice is handled once.
    _seen: Object.create(null),
    responseDelay: DEFAULT_DELAY_S,
    namePrefixEnabled: false,

    startListening(instanceName, connectionId) {
      const key = connectionId + ':' + instanceName;
      if (this._listening[key]) {
        console.log('[MsgHandler] Already listening on', instanceName);
        return;
      }
      this._listening[key] = true;
      console.log('[MsgHandler] Listening on', instanceName);
      this._pollMessages(instanceName, connectionId, key).catch((error) => {
        console.error('[MsgHandler] Poll loop ended:', error);
        delete this._listening[key];
      });
    },

    stopListening(instanceName, connectionId) {
      delete this._listening[connectionId + ':' + instanceName];
    },

    stopAll() {
      for (const key of Object.keys(this._listening)) delete this._listening[key];
    },

    async _pollMessages(instanceName, connectionId, key) {
      let mark = nowIso();
      const seen = new Set();
      this._seen[key] = seen;
      while (this._listening[key]) {
        try {
          const api = window.evolutionAPI;
          const url = api.baseUrl + '/messages/recent/' + encodeURIComponent(instanceName) +
            '?since=' + encodeURIComponent(mark);
          const response = await api._fetch(url, { method: 'GET', headers: { apikey: api.apiKey }, timeout: POLL_TIMEOUT_S });
          const list = response && response.ok && Array.isArray(response.data) ? response.data : [];
          if (list.length) {
            // The gateway hands each poll what no poll had yet, whatever `since`; the
            // newest receipt time it gave moves the mark on.
            mark = newestReceipt(list) || nowIso();
            for (const msg of list) {
              const id = msg && msg.key && nonEmptyText(msg.key.id);
              if (id) {
                if (seen.has(id)) continue;
                remember(seen, id);
              }
              await this._handleIncomingMessage(msg, connectionId, instanceName);
            }
          }
        } catch (error) {
          if (errorText(error).includes('Network Error')) console.log('[MsgHandler] Server not reachable, will retry...');
        }
        await sleep(POLL_PAUSE_MS);
      }
      if (this._seen[key] === seen) delete this._seen[key];
    },

    async _handleIncomingMessage(msg, connectionId, instanceName) {
      try {
        const key = (msg && msg.key) || {};
        const remoteJid = nonEmptyText(key.remoteJid);
        if (!remoteJid) return;
        if (remoteJid.endsWith(GROUP_SUFFIX) || remoteJid === STATUS_BROADCAST) return;
        if (key.fromMe === true) return;

        const m = (msg.message && typeof msg.message === 'object') ? msg.message : {};
        const text = nonEmptyText(m.conversation) ||
          nonEmptyText(m.extendedTextMessage && m.extendedTextMessage.text) ||
          nonEmptyText(m.imageMessage && m.imageMessage.caption) ||
          nonEmptyText(m.videoMessage && m.videoMessage.caption);
        const has = (member) => m[member] !== undefined && m[member] !== null;
        const isMediaMessage = has('audioMessage') || has('imageMessage') || has('videoMessage') || has('stickerMessage');
        const typeLabel = ['audio', 'image', 'video', 'sticker', 'document'].find((t) => has(t + 'Message')) || null;
        if (!text && !isMediaMessage) return;

        const content = text || '[' + typeLabel + ']';
        const phone = phoneOf(remoteJid);
        // A LID chat has no phone to stand in for a missing push name: its contact gets
        // a name all the same, or the list shows a blank row that no search finds.
        const name = nonEmptyText(msg.pushName) || phone || 'Contato ' + remoteJid.split('@')[0].slice(-4);
        console.log('[MsgHandler] Incoming from', name, cut(content, 50));

        const contact = await window.morlaneAI.upsertContact({
          connection_id: connectionId,
          remote_jid: remoteJid,
          name,
          phone,
          profile_pic: null,
          ai_enabled: true,
          is_chatting: true,
          waiting_human: false,
          last_message: cut(content, 100),
          last_message_at: nowIso(),
        });
        const contactId = contact.id;
        await window.morlaneAI.saveMessage({
          contact_id: contactId,
          connection_id: connectionId,
          direction: 'incoming',
          content,
          message_type: typeLabel || 'text',
          from_ai: false,
        });

        // The stored switch of this one contact: reading the connection's whole list
        // for it would make every message as slow as the list is long.
        const stored = await window.morlaneAI.getContacts(connectionId, { contactId });
        const record = Array.isArray(stored) ? stored.find((c) => c && c.id === contactId) : null;
        if (record && !record.ai_enabled) {
          console.log('[MsgHandler] AI disabled for', name, '- skipping auto-reply');
          return;
        }

        const connection = connectionRecord(connectionId);
        if (connection && !connection.ai_active) {
          console.log('[MsgHandler] AI paused on connection', instanceName, '- message stored only');
          return;
        }
        if (outsideTestList(connection, phone)) {
          console.log('[MsgHandler] Test mode: ignoring', phone);
          return;
        }

        const pending = this._pendingTimers[remoteJid];
        if (pending) {
          clearTimeout(pending.timer);
          console.log('[MsgHandler] Timer reset for', name);
        }
        const agent = agentOf(connection);
        const delay = replyDelaySeconds(agent ? agent.response_delay : this.responseDelay);
        console.log('[MsgHandler] Waiting', delay + 's', 'before replying to', name);
        this._pendingTimers[remoteJid] = {
          timer: setTimeout(() => {
            this._sendDelayedResponse(remoteJid, contactId, connectionId, instanceName, name, contact);
          }, delay * 1000),
          lastMsg: content,
          lastMediaType: typeLabel,
          isMediaMessage,
          contactName: name,
          // Its own chat, contact and connection: a burst held behind another answer of
          // the same chat id goes out through the connection it came in on.
          chatArgs: [remoteJid, contactId, connectionId, instanceName, name, contact],
        };
      } catch (error) {
        console.error('[MsgHandler] Error handling message:', error);
      }
    },

    // The settings one reply uses from start to end; the engine's and the handler's
    // own members stay as the dashboard set them.
    async _replyConfiguration(connectionId) {
      const agent = agentOf(connectionRecord(connectionId));
      const engine = window.aiEngine || {};
      if (!agent) {
        return {
          agentName: engine.config && engine.config.agentName,
          config: engine.config || null,
          intents: Array.isArray(engine.intents) ? engine.intents : [],
          contextWindowMinutes: engine.contextWindowMinutes,
          mediaRecognition: Boolean(engine.mediaRecognition),
          namePrefixEnabled: Boolean(this.namePrefixEnabled),
          responseDelay: replyDelaySeconds(this.responseDelay),
        };
      }
      return {
        agentName: agent.name,
        config: engine.configFromProfile(agent),
        intents: await agentIntents(agent.id),
        contextWindowMinutes: agent.context_window_minutes ?? DEFAULT_WINDOW_MINUTES,
        mediaRecognition: Boolean(agent.media_recognition),
        namePrefixEnabled: Boolean(agent.name_prefix_enabled),
        responseDelay: replyDelaySeconds(agent.response_delay),
      };
    },

    async _sendDelayedResponse(remoteJid, contactId, connectionId, instanceName, contactName, contact) {
      const pending = this._pendingTimers[remoteJid];
      if (!pending) return;
      delete this._pendingTimers[remoteJid];
      const phone = phoneOf(remoteJid);
      if (this._processing[remoteJid]) {
        // The customer wrote again while an answer is on its way: answered once that ends.
        console.log('[MsgHandler] Already processing for', remoteJid);
        if (!this._pendingTimers[remoteJid]) {
          this._pendingTimers[remoteJid] = {
            ...pending,
            timer: null,
            afterCurrent: true,
            chatArgs: [remoteJid, contactId, connectionId, instanceName, contactName, contact],
          };
        }
        return;
      }
      this._processing[remoteJid] = true;
      const deferred = Boolean(pending.afterCurrent);
      try {
        const reply = await this._replyConfiguration(connectionId);
        console.log('[MsgHandler] Using agent:', reply.agentName, 'on', instanceName, '-', reply.intents.length, 'intents');
        if (!reply.config || !reply.config.apiKey) {
          console.log('[MsgHandler] AI not configured, skipping auto-reply');
          return;
        }
        const text = pending.lastMsg;
        const chat = { remoteJid, contactId, connectionId, instanceName, contactName, phone, contact };
        // Waited behind another answer: the operator may have taken the chat meanwhile.
        if (deferred && !(await this._stillAnswered(chat))) return;

        if (pending.isMediaMessage && !reply.mediaRecognition && String(text).replace(/\[.*\]/, '').trim() === '') {
          await this._sendMediaRefusal(chat, pending.lastMediaType);
          return;
        }

        const answer = await window.aiEngine.generateResponse(contactId, text, contactName, phone, reply);
        // A failed model call is no answer: nothing is sent and the contact's switches
        // stay as they are, so the customer's next message is asked for again.
        if (!answer) {
          console.log('[MsgHandler] AI returned empty response for', contactName);
          return;
        }
        await this._replyActions(answer, chat, text, reply);
      } catch (error) {
        console.error('[MsgHandler] Error sending delayed response:', error);
      } finally {
        delete this._processing[remoteJid];
        const next = this._pendingTimers[remoteJid];
        if (next && next.afterCurrent) this._sendDelayedResponse(...next.chatArgs);
      }
    },

    // Whether the chat is still the AI's: the contact's stored switch, the connection's
    // pause and its test list as they are now.
    async _stillAnswered(chat) {
      const stored = await window.morlaneAI.getContacts(chat.connectionId, { contactId: chat.contactId });
      const record = Array.isArray(stored) ? stored.find((c) => c && c.id === chat.contactId) : null;
      if (!record || !record.ai_enabled || record.waiting_human) return false;
      const connection = connectionRecord(chat.connectionId);
      if (connection && !connection.ai_active) return false;
      return !outsideTestList(connection, chat.phone);
    },

    async _sendMediaRefusal(chat, mediaType) {
      const label = lookup(MEDIA_LABELS, mediaType) || 'mídia';
      const refusal = 'Desculpe, no momento não consigo interpretar ' + label +
        '. 😅 Poderia enviar sua mensagem em texto, por favor? Assim consigo te ajudar melhor! 😊';
      const sent = await window.evolutionAPI.sendMessage(chat.instanceName, chat.remoteJid, refusal);
      if (!sent) return;
      await saveOutgoing(chat, refusal, 'text');
      await storeLastReply(chat, refusal);
      console.log('[MsgHandler] ✓ Sent media-not-supported reply to', chat.contactName);
    },

    async _replyActions(answer, chat, customerText, reply) {
      const raw = String(answer);
      const tags = readReplyTags(raw, customerText, reply.intents);
      const cleaned = cleanAnswer(raw, chat.contactName, reply.intents);
      // An answer of tags alone leaves no text: the gateway refuses an empty one, so
      // nothing is sent or stored and the tags are acted on all the same.
      const hasText = cleaned !== '';
      if (hasText) {
        const outgoing = reply.namePrefixEnabled && chat.contactName ? '*' + chat.contactName + '*: ' + cleaned : cleaned;
        console.log('[MsgHandler] Sending AI reply to', chat.contactName, cut(outgoing, 50));
        const sent = await window.evolutionAPI.sendMessage(chat.instanceName, chat.remoteJid, outgoing);
        if (!sent) {
          console.log('[MsgHandler] Failed to send message to', chat.contactName);
          return;
        }
      } else {
        console.log('[MsgHandler] Answer for', chat.contactName, 'held only tags: no text sent');
      }

      // The customer has the answer now: a handoff it announced happens even when a
      // later step fails.
      let failure = null;
      try {
        if (hasText) await saveOutgoing(chat, cleaned, 'text');
        if (tags.intentNames.length) {
          await this._sendIntentAttachments(tags.intentNames, chat.instanceName, chat.remoteJid, chat.contactId,
            chat.connectionId, reply.intents);
        }
        // An order tag that cannot be read goes the way of an order the ERP refused.
        if ((tags.order || tags.orderBegun) && reply.config.erpConnected) {
          await this._processOrderCreate(tags.order, chat.instanceName, chat.remoteJid, chat.contactId,
            chat.connectionId, chat.contactName, chat.phone);
        }
        if (hasText) await storeLastReply(chat, cleaned);
        console.log('[MsgHandler] ✓ AI replied to', chat.contactName);
      } catch (error) {
        failure = error;
      }
      if (tags.handoff) {
        if (failure) console.error('[MsgHandler] Error sending delayed response:', failure);
        console.log('[MsgHandler] 🙋 Handoff requested for', chat.contactName);
        await handOff(chat.contactId);
        return;
      }
      if (failure) throw failure;
    },

    // `intents` is the reply's own intent list (the engine's active one when absent).
    async _sendIntentAttachments(intentNames, instanceName, remoteJid, contactId, connectionId, intents) {
      const list = Array.isArray(intents) ? intents : (window.aiEngine && window.aiEngine.intents) || [];
      const chat = { instanceName, remoteJid, contactId, connectionId };
      for (const name of intentNames) {
        const wanted = normalise(name);
        const intent = list.find((i) => i && normalise(i.name) === wanted);
        const attachments = intent && Array.isArray(intent.attachments) ? intent.attachments : [];
        if (!attachments.length) {
          console.log('[MsgHandler] Intent not found or no attachments:', name);
          continue;
        }
        console.log('[MsgHandler] Sending', attachments.length, 'attachment(s) of intent', name);
        for (const attachment of attachments) {
          const a = attachment || {};
          await sleep(ATTACHMENT_PAUSE_MS);
          try {
            const sent = await window.evolutionAPI.sendMedia(instanceName, remoteJid, a.base64, a.type, null, a.fileName, a.mimeType);
            if (sent) await saveOutgoing(chat, '📎 ' + a.fileName, a.type);
            else console.log('[MsgHandler] ✗ Failed to send attachment:', a.fileName);
          } catch (error) {
            console.error('[MsgHandler] Error sending attachment', a.fileName, error);
          }
        }
      }
    },

    // `orderData` null: the answer began an order tag that could not be read.
    async _processOrderCreate(orderData, instanceName, remoteJid, contactId, connectionId, contactName, contactPhone) {
      const chat = { instanceName, remoteJid, contactId, connectionId };
      try {
        let sale = null;
        if (orderData) {
          console.log('[MsgHandler] 🛒 Processing order creation...');
          sale = await window.aiEngine.createERPOrder(orderData, contactPhone, contactName);
        } else {
          console.log('[MsgHandler] 🛒 Order tag could not be read: no order for', contactName);
        }
        if (sale) {
          const confirmation = confirmationText(sale);
          await sleep(CONFIRMATION_PAUSE_MS);
          const sent = await window.evolutionAPI.sendMessage(instanceName, remoteJid, confirmation);
          if (sent) {
            await saveOutgoing(chat, confirmation, 'text');
            console.log('[MsgHandler] ✅ Order confirmation sent to', contactName);
          }
          return;
        }
        await sleep(APOLOGY_PAUSE_MS);
        const sent = await window.evolutionAPI.sendMessage(instanceName, remoteJid, APOLOGY);
        if (!sent) return;
        // The customer was told a person takes over: hand off even when storing fails.
        let failure = null;
        try {
          await saveOutgoing(chat, APOLOGY, 'text');
        } catch (error) {
          failure = error;
        }
        await handOff(contactId);
        console.log('[MsgHandler] ⚠️ Order failed, handed off to human');
        if (failure) throw failure;
      } catch (error) {
        console.error('[MsgHandler] Error processing order:', error);
      }
    },
  };

  function newestReceipt(list) {
    let newest = null;
    let newestMs = -Infinity;
    for (const msg of list) {
      const at = msg && nonEmptyText(msg.receivedAt);
      const ms = at ? Date.parse(at) : NaN;
      if (Number.isFinite(ms) && ms > newestMs) {
        newest = new Date(ms).toISOString();
        newestMs = ms;
      }
    }
    return newest;
  }

  function remember(seen, id) {
    seen.add(id);
    if (seen.size > SEEN_IDS_KEPT) seen.delete(seen.values().next().value);
  }

  async function agentIntents(agentId) {
    const cached = lookup(window._agentIntents, agentId);
    if (cached !== undefined) return Array.isArray(cached) ? cached : [];
    try {
      const value = await window.morlaneAI.getSetting('intents_agent_' + agentId);
      const list = value ? JSON.parse(value) : [];
      if (!Array.isArray(list)) throw new Error('intents setting is not a list');
      if (!window._agentIntents) window._agentIntents = {};
      window._agentIntents[agentId] = list;
      return list;
    } catch (error) {
      console.error('[MsgHandler] Error loading agent intents:', error);
      return [];
    }
  }

  function saveOutgoing(chat, content, messageType) {
    return window.morlaneAI.saveMessage({
      contact_id: chat.contactId,
      connection_id: chat.connectionId,
      direction: 'outgoing',
      content,
      message_type: messageType,
      from_ai: true,
    });
  }

  function storeLastReply(chat, text) {
    const contact = chat.contact || {};
    return window.morlaneAI.upsertContact({
      ...contact,
      waiting_human: contact.waiting_human || false,
      last_message: '🤖 ' + cut(text, 100),
      last_message_at: nowIso(),
    });
  }

  async function handOff(contactId) {
    await window.morlaneAI.toggleContactAi(contactId, false);
    await window.morlaneAI.setContactWaitingHuman(contactId, true);
  }
})();
