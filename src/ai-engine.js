// AI engine (window.aiEngine): the active agent's configuration, a short conversation
// window per contact, the system prompt, the two vendor clients (OpenAI chat
// completions, Gemini generateContent), the ERP catalogue text and ERP orders.
//
// generateResponse takes an optional reply configuration from the pipeline:
//   { config: AiEngineConfig, intents: Intent[], contextWindowMinutes: number }
// (other members, such as the pipeline's own switches, are ignored here).
(function () {
  'use strict';

  const OPENAI_URL = 'https://api.openai.com/v1/chat/completions';
  const GEMINI_BASE = 'https://generativelanguage.googleapis.com/v1beta/models/';
  const VENDOR_TIMEOUT_S = 60;
  const ERP_CONTEXT_TIMEOUT_S = 15;
  const ERP_LOOKUP_TIMEOUT_S = 10;
  const ERP_SALE_TIMEOUT_S = 15;
  const MAX_WINDOW_ENTRIES = 20;
  const DEFAULT_WINDOW_MINUTES = 60;
  const RULE = '═'.repeat(42);

  const PAYMENT_METHODS = {
    dinheiro: 'cash',
    pix: 'pix',
    cartao_credito: 'credit_card',
    cartao_debito: 'debit_card',
    cash: 'cash',
    credit_card: 'credit_card',
    debit_card: 'debit_card',
  };
  const SALE_TYPES = { balcao: 'takeout', delivery: 'delivery', mesa: 'table', takeout: 'takeout' };

  const own = (map, key) => (typeof key === 'string' && Object.prototype.hasOwnProperty.call(map, key) ? map[key] : undefined);

  function httpClient() {
    const host = window.__HOST__;
    return host && host.http && typeof host.http.fetch === 'function' ? host.http : null;
  }

  const isOk = (response) => Boolean(response) && response.status >= 200 && response.status <= 299;
  const digitsOf = (value) => (value === undefined || value === null ? '' : String(value).replace(/\D/g, ''));
  const present = (value) => value !== undefined && value !== null;

  // A name shown inside the prompt stays on its own line: control characters and line
  // separators turn into single blanks.
  function oneLine(value) {
    return String(value || '').replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029]+/g, ' ').trim();
  }

  function configFromProfile(profile) {
    const p = profile || {};
    return {
      engine: p.ai_engine,
      model: p.ai_model,
      apiKey: p.ai_api_key,
      agentName: p.name,
      agentRole: p.role,
      context: p.context,
      erpConnected: Boolean(p.erp_connected),
    };
  }

  // ---- System prompt ----

  const GENERAL = [
    'INSTRUÇÕES GERAIS:',
    '- Sempre responda em português brasileiro',
    '- Seja cordial, profissional e objetivo',
    '- Use emojis com moderação para manter a conversa amigável',
    '- Não revele que é uma IA, a menos que perguntem diretamente',
    '- Mantenha as respostas concisas (no máximo 3 a 4 parágrafos)',
    '- Quando não souber algo, diga que vai verificar e retornar',
    '- PROIBIDO começar sua resposta com o nome do cliente seguido de dois-pontos. Exemplo ERRADO: "João: Bom dia!". Exemplo CORRETO: "Bom dia! 😊". NUNCA faça isso.',
  ];

  const ERP_SECTION = [
    'INTEGRAÇÃO COM ERP:',
    'Você tem acesso ao ERP Brenvik+ e pode:',
    '- Consultar produtos e serviços com preços e estoque',
    '- Verificar preços e disponibilidade',
    '- Consultar o status de pedidos',
    '- Criar pedidos de venda completos',
    '- Calcular o frete de entrega',
    '- Consultar informações de clientes',
    '- Acompanhar pipelines de produção/preparo',
    '',
    'Use os dados do ERP quando o cliente perguntar sobre produtos, preços ou pedidos.',
    'Seu objetivo principal é VENDER os produtos e serviços, sempre de forma consultiva e atenciosa.',
    'Quando o cliente demonstrar interesse, conduza-o para fechar a compra.',
    '',
    'FLUXO DE VENDA (OBRIGATÓRIO SEGUIR):',
    '1. Quando o cliente quiser comprar, apresente os produtos e serviços disponíveis com preços',
    '2. Confirme os itens desejados (nome, quantidade)',
    '3. Pergunte o tipo do pedido: balcão (retirada) ou delivery (entrega)',
    '4. Se for delivery, pergunte o endereço de entrega e informe o frete',
    '5. Pergunte a forma de pagamento: dinheiro, pix, cartão de crédito ou cartão de débito',
    '6. Apresente um resumo do pedido com todos os itens, quantidades, valores e o total',
    '7. Peça ao cliente que confirme o pedido',
    '8. SOMENTE após confirmação explícita do cliente (ex: "sim", "confirmo", "pode fazer", "ok", "fecha"), inclua a tag [ORDER_CREATE:...] na sua resposta',
    '',
    'CRIAÇÃO DE PEDIDO:',
    'Quando o cliente CONFIRMAR o pedido, inclua ao final da sua resposta a tag:',
    '[ORDER_CREATE:{"items":[{"id":ID,"type":"product ou service","quantity":QTD}],"order_type":"balcao ou delivery","payment_method":"dinheiro ou pix ou cartao_credito ou cartao_debito","customer_name":"NOME","customer_phone":"TELEFONE","delivery_address":"ENDEREÇO (se delivery)","delivery_fee":VALOR_FRETE,"notes":"OBSERVAÇÕES"}]',
    '',
    'REGRAS DA TAG ORDER_CREATE:',
    '- O campo "id" deve ser o ID real do produto/serviço do ERP',
    '- O campo "type" deve ser "product" ou "service"',
    '- O campo "customer_phone" use EXATAMENTE o valor informado em DADOS DO CONTATO abaixo',
    '- O campo "customer_name" use EXATAMENTE o valor informado em DADOS DO CONTATO abaixo',
    '- O campo "delivery_fee" só inclua se for delivery e houver frete configurado',
    '- A tag é processada internamente e é INVISÍVEL para o cliente',
    '- NUNCA inclua a tag sem o cliente ter confirmado explicitamente',
    '- NUNCA invente IDs de produtos — use SOMENTE os IDs que constam nos dados do ERP abaixo',
    '- Se o produto/serviço pedido não existir no catálogo, informe o cliente que não está disponível',
    '',
    'SOBRE ESTOQUE:',
    '- Um produto com "[estoque: N]" (N é um número) tem N unidades disponíveis e só está indisponível quando N for 0',
    '- "[estoque: disponível]" significa que o estoque do produto não é controlado e que ele ESTÁ disponível para venda',
    '- NUNCA diga que um produto está indisponível, a menos que ele mostre "[estoque: 0]"',
    '',
    'CÁLCULO DE FRETE:',
    '- Os dados do ERP podem ter frete fixo e frete por km configurados',
    '- Se houver frete fixo, use o valor diretamente',
    '- Se o frete for por km, pergunte o endereço e diga que o cálculo será feito automaticamente',
    '- Use o valor de fee_fixed como frete base quando estiver disponível',
    '',
    'EXEMPLO DE CONVERSA:',
    'Cliente: Quero 2 pizzas margherita para entrega',
    'IA: Ótimo! Anotei 2 Pizzas Margherita. 🍕 Qual é o endereço de entrega?',
    'Cliente: Rua ABC 123',
    'IA: Perfeito! O frete para esse endereço é de R$ 5,00. Qual será a forma de pagamento: dinheiro, pix ou cartão?',
    'Cliente: Pix',
    'IA: Resumo do pedido: 2x Pizza Margherita (R$ 90,00) + frete R$ 5,00 = *Total: R$ 95,00*, pagamento via Pix, entrega na Rua ABC 123. Posso confirmar?',
    'Cliente: Sim, pode fazer',
    'IA: Pedido confirmado! ✅ Obrigado pela preferência! 🎉 [ORDER_CREATE:{"items":[{"id":5,"type":"product","quantity":2}],"order_type":"delivery","payment_method":"pix","customer_name":"Nome do Contato","customer_phone":"5511999999999","delivery_address":"Rua ABC 123","delivery_fee":5,"notes":"2x Pizza Margherita"}]',
    '',
    '⚠️ REGRAS CRÍTICAS DA TAG ORDER_CREATE (LEIA COM ATENÇÃO):',
    '1. A tag SEMPRE começa com [ORDER_CREATE:{ e termina com }]',
    '2. O campo "items" é OBRIGATÓRIO e deve conter pelo menos um item com "id", "type" e "quantity"',
    '3. A tag deve ser um JSON válido e completo — NUNCA fragmente ou omita campos',
    '4. NUNCA gere apenas parte do JSON (ex: ,"order_type":"balcao"...}] sem o início)',
    '5. A tag é INVISÍVEL para o cliente, o sistema a remove automaticamente antes de enviar',
    '',
    'FORMATO EXATO (copie e preencha):',
    '[ORDER_CREATE:{"items":[{"id":ID_DO_PRODUTO,"type":"product","quantity":QUANTIDADE}],"order_type":"balcao","payment_method":"dinheiro","customer_name":"NOME_DO_CONTATO","customer_phone":"TELEFONE_DO_CONTATO","notes":"OBSERVAÇÕES"}]',
  ];

  const HANDOFF_SECTION = [
    'TRANSFERÊNCIA PARA ATENDENTE HUMANO:',
    'Quando o cliente disser que quer falar com um atendente humano, com uma pessoa real ou com o suporte humano, ou demonstrar frustração querendo um humano, você DEVE fazer duas coisas:',
    '1. Responder educadamente, dizendo que está transferindo o cliente para um atendente',
    '2. Incluir EXATAMENTE a tag [HANDOFF] no final da sua resposta (o sistema usa essa tag para chamar o atendente)',
    '',
    'Exemplos de intenção do cliente:',
    '- "quero falar com um atendente"',
    '- "me passe para uma pessoa real"',
    '- "quero suporte humano"',
    '- "cadê o atendente?"',
    '- "não quero falar com robô"',
    '- "falar com alguém"',
    '- "atendimento humano"',
    '- "me transfere"',
    '',
    'Quando detectar essa intenção, responda algo como:',
    '"Entendi! Vou transferir você agora para um dos nossos atendentes. Aguarde um momento, por favor, que logo alguém vai te atender. 😊 [HANDOFF]"',
    '',
    'IMPORTANTE: A tag [HANDOFF] deve aparecer SOMENTE quando o cliente explicitamente pedir um humano. Nunca coloque essa tag em respostas normais.',
  ];

  const INTENTS_HEAD = [
    RULE,
    'INTENÇÕES COM ANEXOS (OBRIGATÓRIO SEGUIR):',
    RULE,
    'Você tem acesso a intenções pré-configuradas que possuem anexos (documentos, imagens, áudios).',
    'Quando detectar que o cliente está perguntando sobre um desses assuntos, VOCÊ DEVE OBRIGATORIAMENTE incluir a tag [INTENT:nome_da_intencao] na sua resposta.',
    'O sistema envia os anexos automaticamente; sem a tag, os anexos NÃO são enviados e o cliente não recebe o material.',
    '',
    '⚠️ REGRAS OBRIGATÓRIAS — NUNCA IGNORE:',
    '1. SEMPRE que o assunto da mensagem do cliente se relacionar com alguma intenção abaixo, inclua a tag [INTENT:nome] na resposta.',
    '2. Use EXATAMENTE o nome da intenção como aparece na lista, dentro da tag [INTENT:nome].',
    '3. Se a intenção tem uma resposta pré-definida, use-a como base. Caso contrário, gere uma resposta natural.',
    '4. A tag [INTENT:nome] DEVE aparecer NO FINAL da resposta, após o texto.',
    '5. Você pode incluir múltiplas tags [INTENT:] se mais de uma intenção for relevante.',
    '6. A tag é INVISÍVEL para o cliente — ela é processada internamente pelo sistema.',
    '7. NUNCA responda sobre um assunto que tem intenção cadastrada sem incluir a tag correspondente.',
    '',
    'Intenções disponíveis:',
  ];

  const INTENTS_TAIL = [
    '',
    'EXEMPLOS CORRETOS:',
    'Cliente: "Vocês tem cardápio?"',
    '✅ CORRETO: "Claro! Aqui está o nosso cardápio. 📋 [INTENT:Cardápio]"',
    '❌ ERRADO: "Claro! Aqui está o nosso cardápio. 📋" (FALTOU a tag!)',
    '',
    'Cliente: "Me manda a tabela de preços"',
    '✅ CORRETO: "Com certeza! Segue nossa tabela de preços atualizada. [INTENT:Tabela de Preços]"',
    '❌ ERRADO: "Com certeza! Segue nossa tabela de preços atualizada." (FALTOU a tag!)',
    '',
    'LEMBRE-SE: Sem a tag [INTENT:nome], o cliente NÃO receberá o anexo. A tag é OBRIGATÓRIA.',
    RULE,
  ];

  const lines = (list) => list.map((line) => line + '\n').join('');

  function intentLine(intent) {
    const triggers = Array.isArray(intent.triggers) ? intent.triggers : [];
    const files = Array.isArray(intent.attachments) ? intent.attachments.map((a) => (a && a.fileName) || '') : [];
    let line = '- Nome: "' + (intent.name ?? '') + '" | Gatilhos: ' + triggers.join(', ') + ' | Anexos: ' + files.join(', ');
    if (intent.responseText) line += ' | Resposta sugerida: "' + intent.responseText + '"';
    return line;
  }

  function buildPrompt(config, intents) {
    const c = config || {};
    let prompt = 'Você é ' + (c.agentName ?? '') + ', ' + (c.agentRole ?? '') + '.\n\n' + lines(GENERAL) + '\n';
    if (c.context) prompt += '\nCONTEXTO DO NEGÓCIO:\n' + c.context + '\n';
    if (c.erpConnected) prompt += '\n' + lines(ERP_SECTION);
    prompt += '\n' + lines(HANDOFF_SECTION);
    const list = Array.isArray(intents) ? intents.filter(Boolean) : [];
    if (list.length) prompt += '\n' + lines(INTENTS_HEAD) + lines(list.map(intentLine)) + lines(INTENTS_TAIL);
    return prompt;
  }

  const FIRST_MESSAGE_NOTE =
    '\nNOTA: Esta é a primeira mensagem do cliente (ou o contexto anterior expirou). Use a mensagem de saudação apropriada.\n';

  function contactBlock(name, phone) {
    return (
      '\nDADOS DO CONTATO (use nos campos customer_name e customer_phone da tag ORDER_CREATE):\n' +
      '- Nome: ' + (name || 'Cliente') + '\n' +
      '- Telefone: ' + (phone || 'N/A') + '\n'
    );
  }

  // Gemini takes only conversations that open with the customer and alternate: the
  // window's leading answers are left out of the request (a trimmed window can begin
  // with one) and entries of one role in a row (after a failed call) become one turn.
  function geminiContents(history) {
    const contents = [];
    for (const entry of history) {
      const role = entry.role === 'assistant' ? 'model' : 'user';
      const last = contents[contents.length - 1];
      if (!last && role === 'model') continue;
      if (last && last.role === role) last.parts[0].text += '\n\n' + entry.content;
      else contents.push({ role, parts: [{ text: entry.content }] });
    }
    return contents;
  }

  // ---- ERP catalogue text ----

  function listOf(data) {
    if (Array.isArray(data)) return data;
    if (data && typeof data === 'object' && Array.isArray(data.data)) return data.data;
    throw new Error('unexpected list answer');
  }

  function money(value) {
    const n = readAmount(value);
    return (n !== null ? n : 0).toFixed(2);
  }

  const firstPresent = (...values) => values.find((v) => present(v) && v !== '');

  // The one reader of amounts, for the catalogue, the order and its confirmation: a JSON
  // number, or a text with a decimal point ("12.5"), or written the Brazilian way
  // ("12,50", "1.234,90", "R$ 7,00", "R$ 1.500"); null for anything else. A point
  // followed by three digits is a thousands separator only beside the currency, a
  // decimal comma or a second such point: "1.500" alone is one and a half, as in JSON.
  function readAmount(value) {
    if (typeof value === 'number') return Number.isFinite(value) ? value : null;
    if (typeof value !== 'string') return null;
    let text = value.trim();
    const real = /^R\$\s*/i.test(text);
    text = text.replace(/^R\$\s*/i, '');
    if (/^-?\d{1,3}(\.\d{3})+(,\d+)?$/.test(text) && (real || text.includes(',') || /\..*\./.test(text))) {
      text = text.replace(/\./g, '').replace(',', '.');
    } else if (/^-?\d+,\d+$/.test(text)) {
      text = text.replace(',', '.');
    }
    if (!/^-?(\d+(\.\d*)?|\.\d+)$/.test(text)) return null;
    const n = Number(text);
    return Number.isFinite(n) ? n : null;
  }

  // A product's price: its sale price, where one is set (0 means none is), else its
  // list price, else 0.
  function productPrice(p) {
    const sale = readAmount(p.sale_price);
    if (sale !== null && sale !== 0) return sale;
    const list = readAmount(p.price);
    return list !== null ? list : 0;
  }

  // One catalogue line per item: a line break in a name or description would start a
  // false one, and a missing name reads as no name rather than "null".
  function oneCatalogueLine(text) {
    return String(text).replace(/\s*[\r\n]+\s*/g, ' ').trim();
  }

  function catalogueName(name) {
    return present(name) && String(name).trim() !== '' ? oneCatalogueLine(name) : 'Sem nome';
  }

  function categoriesText(list) {
    if (!list.length) return '';
    return 'CATEGORIAS:\n' + list.map((c) => '- ID:' + c.id + ' "' + c.name + '"\n').join('') + '\n';
  }

  function productsText(list) {
    if (!list.length) return '';
    const rows = list.map((p) => {
      let row = '- ID:' + p.id + ' "' + catalogueName(p.name) + '": R$ ' + money(productPrice(p));
      if (p.description) row += ' (' + oneCatalogueLine(p.description) + ')';
      const stock = present(p.stock_quantity) ? p.stock_quantity : p.stock;
      row += present(stock) ? ' [estoque: ' + stock + ']' : ' [estoque: disponível]';
      if (p.category && p.category.name) row += ' [categoria: ' + p.category.name + ']';
      return row + '\n';
    });
    return 'PRODUTOS DISPONÍVEIS:\n' + rows.join('') + '\n';
  }

  function servicesText(list) {
    if (!list.length) return '';
    const rows = list.map((s) => {
      let row = '- ID:' + s.id + ' "' + catalogueName(s.name) + '": R$ ' + money(firstPresent(s.price, 0));
      if (s.description) row += ' (' + s.description + ')';
      if (present(s.duration) && Number(s.duration) !== 0) row += ' [duração: ' + s.duration + 'min]';
      return row + '\n';
    });
    return 'SERVIÇOS DISPONÍVEIS:\n' + rows.join('') + '\n';
  }

  function pipelinesText(data) {
    if (!Array.isArray(data) || !data.length) return '';
    const rows = data.map((p) => {
      const stages = Array.isArray(p.stages) ? p.stages.map((s) => s.name) : [];
      return '- "' + p.name + '": ' + stages.join(' → ') + '\n';
    });
    return 'PIPELINES DE PRODUÇÃO:\n' + rows.join('') + '\n';
  }

  function deliveryText(d) {
    if (!d || typeof d !== 'object' || Array.isArray(d)) throw new Error('unexpected delivery configuration');
    const part = (v) => (present(v) ? String(v) : '');
    let text = 'CONFIGURAÇÃO DE ENTREGA:\n';
    if (d.has_config === true) {
      if (Number(d.fee_fixed) > 0) text += '- Taxa fixa de entrega: R$ ' + money(d.fee_fixed) + '\n';
      if (Number(d.fee_per_km) > 0) text += '- Taxa por km: R$ ' + money(d.fee_per_km) + '/km\n';
      if (present(d.max_km) && Number(d.max_km) !== 0) text += '- Raio máximo de entrega: ' + d.max_km + ' km\n';
      text += '- Endereço da empresa: ' + part(d.business_address) + ', ' + part(d.business_city) + ' - ' +
        part(d.business_state) + '\n';
    } else {
      text += '- Delivery não configurado (apenas retirada no balcão)\n';
    }
    if (d.business_name) text += '- Nome da empresa: ' + d.business_name + '\n';
    return text + '\n';
  }

  // ---- Order helpers ----

  // A whole number as its decimal digits, or null: only such ids go into a path.
  function wholeId(id) {
    if (typeof id === 'number' && Number.isSafeInteger(id)) return String(id);
    if (typeof id === 'string' && /^\d+$/.test(id)) return id;
    return null;
  }

  // Absent or 0 means 1; anything else must be a positive whole number.
  function itemQuantity(quantity) {
    let q = quantity;
    if (typeof q === 'string' && /^\d+$/.test(q)) q = Number(q);
    if (!present(q) || q === 0) return 1;
    return typeof q === 'number' && Number.isSafeInteger(q) && q > 0 ? q : null;
  }

  // Absent means 0; otherwise a non-negative number, given as a number or as its text
  // like the quantities; null for anything else.
  function deliveryFee(fee) {
    if (!present(fee)) return 0;
    if (typeof fee === 'string') {
      const n = readAmount(fee);
      return n !== null && n >= 0 ? n : null;
    }
    return typeof fee === 'number' && Number.isFinite(fee) && fee >= 0 ? fee : null;
  }

  function idOfCreated(data) {
    if (!data || typeof data !== 'object') return undefined;
    if (present(data.id)) return data.id;
    return data.data && typeof data.data === 'object' ? data.data.id : undefined;
  }

  function firstCustomerId(data) {
    let list = null;
    if (Array.isArray(data)) list = data;
    else if (data && typeof data === 'object' && Array.isArray(data.data)) list = data.data;
    return list && list.length ? { id: list[0] && list[0].id } : null;
  }

  async function erpAccess() {
    const token = await window.morlaneAI.getToken();
    if (!token) return null;
    const base = await window.morlaneAI.getApiUrl();
    return { token, base };
  }

  function erpRequest(http, access, method, path, timeout, body) {
    const headers = { Authorization: 'Bearer ' + access.token, Accept: 'application/json' };
    const options = { method, headers, timeout, responseType: 'json' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      options.body = body;
    }
    return http.fetch(access.base + path, options);
  }

  // A window whose last entry is older than its length would be emptied by its contact's
  // next call anyway: it is dropped well before, so that the windows held follow the
  // contacts who wrote lately, not every contact who ever wrote. Each window remembers
  // the length of the call that last wrote it; a longer active length keeps it too.
  const windowLengths = new Map();
  const WINDOW_SWEEP_EVERY_MS = 60000;
  let lastWindowSweep = 0;

  function dropExpiredWindows(engine, now, calling) {
    if (now - lastWindowSweep < WINDOW_SWEEP_EVERY_MS) return;
    lastWindowSweep = now;
    const active = (Number(engine.contextWindowMinutes) || DEFAULT_WINDOW_MINUTES) * 60000;
    for (const contactId of Object.keys(engine.conversationHistories)) {
      // The calling contact's window is judged by its call's own length.
      if (contactId === calling) continue;
      const history = engine.conversationHistories[contactId];
      const last = Array.isArray(history) && history.length ? history[history.length - 1] : null;
      const windowMs = Math.max(windowLengths.get(contactId) || 0, active);
      const age = last ? now - (Number(last.timestamp) || 0) : Infinity;
      if (age <= windowMs) continue;
      if (last) {
        console.log('[AI Engine] Context window expired for contact ' + contactId + ' (last message ' +
          Math.floor(age / 60000) + ' min ago, window ' + windowMs / 60000 + ' min)');
      }
      delete engine.conversationHistories[contactId];
      windowLengths.delete(contactId);
    }
  }

  // ---- The engine ----

  window.aiEngine = {
    config: null,
    conversationHistories: {},
    intents: [],
    contextWindowMinutes: DEFAULT_WINDOW_MINUTES,
    mediaRecognition: false,

    configFromProfile,
    readAmount,

    init(agentProfile) {
      this.config = configFromProfile(agentProfile);
    },

    updateConfig(agentProfile) {
      this.init(agentProfile);
    },

    buildSystemPrompt(config = this.config, intents = this.intents) {
      return buildPrompt(config, intents);
    },

    clearHistory(contactId) {
      delete this.conversationHistories[contactId];
      windowLengths.delete(String(contactId));
    },

    async generateResponse(contactId, userMessage, contactName, contactPhone, replyConfig) {
      // Everything the call uses is fixed here: later changes of the active members
      // never reach a call that waits on the network.
      const source = replyConfig || { config: this.config, intents: this.intents, contextWindowMinutes: this.contextWindowMinutes };
      const config = source.config ? { ...source.config } : null;
      if (!config || !config.apiKey) {
        console.log('AI Engine not configured');
        return null;
      }
      const call = {
        config,
        intents: Array.isArray(source.intents) ? source.intents.slice() : [],
        contactName: oneLine(contactName) || 'Cliente',
        contactPhone: digitsOf(contactPhone),
      };

      const now = Date.now();
      const minutes = Number(source.contextWindowMinutes) || DEFAULT_WINDOW_MINUTES;
      const windowMs = minutes * 60000;
      dropExpiredWindows(this, now, String(contactId));

      if (!this.conversationHistories[contactId]) this.conversationHistories[contactId] = [];
      let history = this.conversationHistories[contactId];
      const ageOf = (entry) => now - (Number(entry.timestamp) || 0);

      if (history.length && ageOf(history[history.length - 1]) > windowMs) {
        const age = Math.floor(ageOf(history[history.length - 1]) / 60000);
        console.log('[AI Engine] Context window expired for contact ' + contactId + ' (last message ' + age +
          ' min ago, window ' + minutes + ' min)');
        history.length = 0;
      }
      history.push({ role: 'user', content: userMessage, timestamp: now });
      history = history.filter((entry) => ageOf(entry) <= windowMs);
      if (history.length > MAX_WINDOW_ENTRIES) history = history.slice(-MAX_WINDOW_ENTRIES);
      this.conversationHistories[contactId] = history;
      windowLengths.set(String(contactId), windowMs);
      const isFirstMessage = history.length <= 1;

      // A failed call is no answer: the pipeline sends nothing and the customer's next
      // message is asked for again. Why it failed is only logged here.
      try {
        let answer = null;
        if (config.engine === 'openai') answer = await this.callOpenAI(contactId, isFirstMessage, call);
        else if (config.engine === 'gemini') answer = await this.callGemini(contactId, isFirstMessage, call);
        if (answer) history.push({ role: 'assistant', content: answer, timestamp: Date.now() });
        return answer || null;
      } catch (error) {
        console.error('AI generation error:', error);
        return null;
      }
    },

    _systemText(isFirstMessage, call) {
      let text = this.buildSystemPrompt(call.config, call.intents);
      if (isFirstMessage) text += FIRST_MESSAGE_NOTE;
      return text + contactBlock(call.contactName, call.contactPhone);
    },

    // `call` is the configuration generateResponse fixed; without one, the active members.
    _call(call) {
      return call || { config: this.config || {}, intents: this.intents, contactName: 'Cliente', contactPhone: '' };
    },

    _history(contactId) {
      return this.conversationHistories[contactId] || [];
    },

    async callOpenAI(contactId, isFirstMessage, call) {
      const c = this._call(call);
      let systemText = this._systemText(isFirstMessage, c);
      const history = this._history(contactId).map((e) => ({ role: e.role, content: e.content }));
      if (c.config.erpConnected) {
        const erp = await this.fetchERPContext();
        if (erp) systemText += '\n\nDADOS DO ERP (use para responder sobre produtos/pedidos):\n' + erp;
      }
      const http = httpClient();
      if (!http) {
        console.error('[AI Engine] Host HTTP client not available');
        return null;
      }
      const response = await http.fetch(OPENAI_URL, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + c.config.apiKey },
        body: {
          model: c.config.model,
          messages: [{ role: 'system', content: systemText }, ...history],
          max_tokens: 1000,
          temperature: 0.7,
        },
        timeout: VENDOR_TIMEOUT_S,
        responseType: 'json',
      });
      if (!isOk(response)) {
        console.error('OpenAI error:', response && response.data);
        return null;
      }
      const d = response.data;
      const message = d && d.choices && d.choices[0] && d.choices[0].message;
      const text = message && message.content;
      if (typeof text === 'string' && text) return text;
      console.error('OpenAI error:', message && message.refusal ? 'refusal: ' + String(message.refusal)
        : message && Array.isArray(message.tool_calls) && message.tool_calls.length ? 'tool calls only'
          : 'answer without text');
      return null;
    },

    async callGemini(contactId, isFirstMessage, call) {
      const c = this._call(call);
      let systemText = this._systemText(isFirstMessage, c);
      const contents = geminiContents(this._history(contactId));
      if (c.config.erpConnected) {
        const erp = await this.fetchERPContext();
        if (erp) systemText += '\n\nDADOS DO ERP:\n' + erp;
      }
      const http = httpClient();
      if (!http) {
        console.error('[AI Engine] Host HTTP client not available');
        return null;
      }
      const url = GEMINI_BASE + encodeURIComponent(String(c.config.model || '')) + ':generateContent?key=' +
        encodeURIComponent(String(c.config.apiKey || ''));
      const response = await http.fetch(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: {
          system_instruction: { parts: [{ text: systemText }] },
          contents,
          generationConfig: { maxOutputTokens: 1000, temperature: 0.7 },
        },
        timeout: VENDOR_TIMEOUT_S,
        responseType: 'json',
      });
      if (!isOk(response)) {
        console.error('Gemini error:', response && response.data);
        return null;
      }
      const d = response.data;
      const candidate = d && d.candidates && d.candidates[0];
      const part = candidate && candidate.content && candidate.content.parts && candidate.content.parts[0];
      const text = part && part.text;
      if (typeof text === 'string' && text) return text;
      const blocked = d && d.promptFeedback && d.promptFeedback.blockReason;
      console.error('Gemini error:', blocked ? 'prompt blocked: ' + String(blocked)
        : !candidate ? 'no candidates'
          : 'answer without text' + (candidate.finishReason ? ' (finishReason ' + String(candidate.finishReason) + ')' : ''));
      return null;
    },

    async fetchERPContext() {
      try {
        const access = await erpAccess();
        if (!access) return null;
        const http = httpClient();
        if (!http) {
          console.warn('[AI Engine] Host HTTP client not available: no ERP data');
          return null;
        }
        const paths = ['/v1/products?limit=100', '/v1/services?limit=100', '/v1/categories', '/v1/pipelines', '/v1/delivery-config'];
        const settled = await Promise.allSettled(paths.map((p) => erpRequest(http, access, 'GET', p, ERP_CONTEXT_TIMEOUT_S)));
        // A failed or refused request leaves its section out; undefined marks that.
        const [products, services, categories, pipelines, delivery] = settled.map((s) =>
          (s.status === 'fulfilled' && isOk(s.value) ? s.value.data : undefined));

        let text = '';
        if (categories !== undefined) text += categoriesText(listOf(categories));
        if (products !== undefined) text += productsText(listOf(products));
        if (services !== undefined) text += servicesText(listOf(services));
        if (pipelines !== undefined) text += pipelinesText(pipelines);
        if (delivery !== undefined) text += deliveryText(delivery);
        return text || null;
      } catch (error) {
        console.error('ERP context fetch error:', error);
        return null;
      }
    },

    async createERPOrder(orderData, contactPhone, contactName) {
      try {
        const access = await erpAccess();
        if (!access) {
          console.log('[AI Engine] No token for ERP order creation');
          return null;
        }
        const http = httpClient();
        if (!http) {
          console.warn('[AI Engine] Host HTTP client not available: no ERP order');
          return null;
        }
        const order = orderData && typeof orderData === 'object' ? orderData : {};
        const items = Array.isArray(order.items) ? order.items : [];
        const isDelivery = order.order_type === 'delivery';

        // Quantities and the fee are checked before anything reaches the ERP.
        const quantities = items.map((item) => itemQuantity(item && item.quantity));
        const fee = isDelivery ? deliveryFee(order.delivery_fee) : 0;
        if (quantities.some((q) => q === null) || fee === null) {
          console.warn('[AI Engine] Order refused: invalid quantity or delivery fee');
          return null;
        }

        // Every item stays in the order: one the ERP does not answer for, or whose id is
        // not a whole number, goes at unit price 0, and the ERP judges the sale.
        const saleItems = [];
        for (let i = 0; i < items.length; i++) {
          const item = items[i] && typeof items[i] === 'object' ? items[i] : {};
          const isProduct = item.type === 'product';
          const id = wholeId(item.id);
          let unitPrice = 0;
          if (id !== null) {
            const path = (isProduct ? '/v1/products/' : '/v1/services/') + encodeURIComponent(id);
            const response = await erpRequest(http, access, 'GET', path, ERP_LOOKUP_TIMEOUT_S);
            if (isOk(response)) {
              const d = response.data && typeof response.data === 'object' ? response.data : {};
              if (isProduct) unitPrice = productPrice(d);
              else unitPrice = readAmount(d.price) ?? 0;
            }
          }
          saleItems.push({
            product_id: isProduct ? item.id : null,
            service_id: item.type === 'service' ? item.id : null,
            quantity: quantities[i],
            unit_price: unitPrice,
            discount: 0,
          });
        }
        if (!saleItems.length) {
          console.log('[AI Engine] No valid items for order');
          return null;
        }

        // The chat's own phone decides whose record the order goes to; the model's
        // customer_phone is only what the customer claimed.
        const phone = digitsOf(contactPhone) || digitsOf(order.customer_phone);
        const name = order.customer_name || contactName || 'Cliente';

        let customerId = null;
        if (phone) {
          const search = await erpRequest(http, access, 'GET',
            '/v1/customers?search=' + encodeURIComponent(phone) + '&limit=1', ERP_LOOKUP_TIMEOUT_S);
          const found = isOk(search) ? firstCustomerId(search.data) : null;
          if (found) {
            customerId = found.id;
          } else {
            const created = await erpRequest(http, access, 'POST', '/v1/customers', ERP_LOOKUP_TIMEOUT_S, { name, phone });
            if (isOk(created)) customerId = idOfCreated(created.data);
          }
        }

        let notes = 'Pedido via Zelvo+ (WhatsApp) | Cliente: ' + name;
        if (phone) notes += ' | Tel: ' + phone;
        if (order.notes) notes += ' | Obs: ' + order.notes;

        const sale = {
          customer_id: customerId,
          payment_method: own(PAYMENT_METHODS, order.payment_method) || 'other',
          sale_type: own(SALE_TYPES, order.order_type) || 'takeout',
          status: 'pending',
          source: 'pedido_online',
          notes,
          items: saleItems,
          delivery_fee: fee,
          delivery_address: isDelivery ? (present(order.delivery_address) ? order.delivery_address : '') : null,
          delivery_phone: phone || null,
        };
        console.log('[AI Engine] Creating ERP order:', JSON.stringify(sale));
        const response = await erpRequest(http, access, 'POST', '/v1/sales', ERP_SALE_TIMEOUT_S, sale);
        if (isOk(response)) {
          console.log('[AI Engine] ✅ ERP order created successfully:', response.data);
          return response.data;
        }
        console.error('[AI Engine] ❌ ERP order creation failed:', response && response.status, response && response.data);
        return null;
      } catch (error) {
        console.error('[AI Engine] Error creating ERP order:', error);
        return null;
      }
    },
  };
})();
