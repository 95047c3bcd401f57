// The system text as the vendors receive it, line by line against the prompt's own
// pieces written out here: the fixed texts word for word, the lines whose wording is
// ours by what they must say, every blank line, and the count of each list.
'use strict';
const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { loadEngine } = require('../fakes/ai/page-engine');
const { startOpenAIFake, startGeminiFake } = require('../fakes/ai');
const { startErpFake, DEMO_ACCOUNT } = require('../fakes/erp');

const RULE = '═'.repeat(42);

// A line that must say something: every pattern (or check) holds for it.
const says = (what, ...patterns) => ({ what, test: (line) => patterns.every((p) => (typeof p === 'function' ? p(line) : p.test(line))) });
const bullet = (what, ...patterns) => says(what, /^- \S/, ...patterns);
const step = (n, what, ...patterns) => says(what, new RegExp('^' + n + '\\. \\S'), ...patterns);

const OPENING = (name, role) => [
  'Você é ' + name + ', ' + role + '.',
  '',
  'INSTRUÇÕES GERAIS:',
  bullet('answer in Brazilian Portuguese', /português brasileiro/i),
  bullet('cordial, professional, objective', /cordial/i, /profissional/i, /objetiv/i),
  bullet('emojis in moderation', /emojis?/i, /modera/i),
  bullet('do not reveal being an AI unless asked directly', /não revele|nunca revele/i, /\bIA\b/, /diretamente/i),
  bullet('concise, at most 3 to 4 paragraphs', /concis/i, /3 a 4 parágrafos/),
  bullet('says it will find out and come back', /não souber/i, /verificar|descobrir/i, /retornar|voltar/i),
  '- PROIBIDO começar sua resposta com o nome do cliente seguido de dois-pontos. Exemplo ERRADO: "João: Bom dia!". Exemplo CORRETO: "Bom dia! 😊". NUNCA faça isso.',
  '',
];

const CONTEXT = (context) => ['', 'CONTEXTO DO NEGÓCIO:', ...context.split('\n')];

// The example exchange: lines of the customer and of the assistant, in turn, ending
// with the confirmation and a filled-in order tag.
const EXAMPLE_EXCHANGE = {
  what: 'the example exchange',
  run(lines) {
    assert.ok(lines.length >= 4, 'an exchange of several lines');
    lines.forEach((line, i) => assert.ok(line.startsWith(i % 2 ? 'IA: ' : 'Cliente: '), `turn ${i + 1}: ${line}`));
    const customer = lines.filter((l) => l.startsWith('Cliente: ')).join('\n');
    const assistant = lines.filter((l) => l.startsWith('IA: ')).join('\n');
    assert.match(customer, /2 pizzas? margherita/i);
    assert.match(customer, /entrega|delivery/i);
    assert.match(customer, /Rua ABC 123/);
    assert.match(customer, /pix/i);
    assert.match(assistant, /frete[^\n]*R\$ 5,00/i);
    assert.match(assistant, /resumo[^\n]*\*[^*\n]*Total[^*\n]*\*/i, 'a summary with the total in bold');
    const last = lines[lines.length - 1];
    const head = 'IA: Pedido confirmado! ✅ Obrigado pela preferência! 🎉 [ORDER_CREATE:';
    assert.ok(last.startsWith(head) && last.endsWith('}]'), last);
    const order = JSON.parse(last.slice(head.length, -1));
    assert.match(order.customer_phone, /^\d{13}$/);
    assert.deepEqual({ ...order, customer_phone: 'P' }, {
      items: [{ id: 5, type: 'product', quantity: 2 }], order_type: 'delivery', payment_method: 'pix',
      customer_name: 'Nome do Contato', customer_phone: 'P', delivery_address: 'Rua ABC 123', delivery_fee: 5,
      notes: '2x Pizza Margherita',
    });
  },
};

const ERP_SECTION = [
  '',
  'INTEGRAÇÃO COM ERP:',
  'Você tem acesso ao ERP Brenvik+ e pode:',
  bullet('products and services with prices and stock', /produtos/i, /serviços/i, /preços/i, /estoque/i),
  bullet('prices and availability', /preços/i, /disponibilidade/i),
  bullet('status of orders', /status/i, /pedidos/i),
  bullet('create complete sales orders', /criar/i, /pedidos de venda/i, /complet/i),
  bullet('compute delivery freight', /calcular/i, /frete/i),
  bullet('customer information', /informações/i, /clientes/i),
  bullet('production or preparation pipelines', /pipelines/i, /produção/i, /preparo/i),
  '',
  says('use the ERP data for products, prices or orders', /dados do ERP/i, /produtos/i, /preços/i, /pedidos/i),
  says('the main goal is to SELL, consultative and attentive', /VENDER/, /consultiva/i, /atenciosa/i),
  says('lead an interested customer to close', /interesse/i, /fechar a compra/i),
  '',
  'FLUXO DE VENDA (OBRIGATÓRIO SEGUIR):',
  step(1, 'present products and services with prices', /comprar/i, /produtos/i, /serviços/i, /preços/i),
  step(2, 'confirm the items (name, quantity)', /confirme/i, /nome/i, /quantidade/i),
  step(3, 'order type: balcão or delivery', /tipo/i, /balcão/i, /retirada/i, /delivery/i),
  step(4, 'delivery: address and freight', /delivery/i, /endereço/i, /frete/i),
  step(5, 'payment method', /pagamento/i, /dinheiro/i, /pix/i, /cartão de crédito/i, /cartão de débito/i),
  step(6, 'summary with items, quantities, values, total', /resumo/i, /itens/i, /quantidades/i, /valores/i, /total/i),
  step(7, 'ask to confirm', /confirme/i),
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
  bullet('[estoque: N] has N units, unavailable only at 0', /\[estoque: N\]/, /N unidades/i, /0/),
  bullet('[estoque: disponível]: not controlled, IS available', /\[estoque: disponível\]/, /não é controlado/i, /ESTÁ disponível/),
  bullet('never unavailable unless [estoque: 0]', /NUNCA/, /indisponível/i, /\[estoque: 0\]/),
  '',
  'CÁLCULO DE FRETE:',
  bullet('fixed and per-km freight may be configured', /frete fixo/i, /por km/i),
  bullet('a fixed freight is used directly', /fixo/i, /diretamente/i),
  bullet('per km: ask the address, computed automatically', /por km/i, /endereço/i, /automaticamente/i),
  bullet('fee_fixed as the base freight', /fee_fixed/, /frete base/i),
  '',
  'EXEMPLO DE CONVERSA:',
  EXAMPLE_EXCHANGE,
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

const quoted = (what, ...patterns) => says(what, /^- ".+"$/, ...patterns);

const HANDOFF_SECTION = [
  '',
  says('heading: transfer to a human attendant, in capitals', (l) => l === l.toUpperCase(), /:$/, /TRANSFER/, /ATENDENTE/, /HUMANO/),
  says('when the customer wants a person, the model MUST do two things',
    /atendente humano/i, /pessoa real/i, /suporte humano/i, /frustração/i, /DEVE/, /duas coisas/i),
  step(1, 'answer politely, transferring to an attendant', /educad/i, /transferindo/i, /atendente/),
  says('the tag at the end, used to call the attendant',
    (l) => l.startsWith('2. Incluir EXATAMENTE a tag [HANDOFF] no final da sua resposta ('), /\(.*atendente.*\)$/),
  '',
  'Exemplos de intenção do cliente:',
  quoted('speak with an attendant', /falar com/i, /atendente/),
  '- "me passe para uma pessoa real"',
  '- "quero suporte humano"',
  quoted('where the attendant is', /atendente/, /\?"$/),
  '- "não quero falar com robô"',
  '- "falar com alguém"',
  '- "atendimento humano"',
  '- "me transfere"',
  '',
  'Quando detectar essa intenção, responda algo como:',
  says('understood, transferring to an attendant, wait a moment', /^".*"$/, /entendi/i, /transferir/i, /atendentes/, /momento/i,
    /atender/i, /😊 \[HANDOFF\]"$/),
  '',
  'IMPORTANTE: A tag [HANDOFF] deve aparecer SOMENTE quando o cliente explicitamente pedir um humano. Nunca coloque essa tag em respostas normais.',
];

function intentLine(intent) {
  const files = (intent.attachments || []).map((a) => a.fileName).join(', ');
  let line = '- Nome: "' + intent.name + '" | Gatilhos: ' + (intent.triggers || []).join(', ') + ' | Anexos: ' + files;
  if (intent.responseText) line += ' | Resposta sugerida: "' + intent.responseText + '"';
  return line;
}

const INTENTS_SECTION = (intents) => [
  '',
  RULE,
  'INTENÇÕES COM ANEXOS (OBRIGATÓRIO SEGUIR):',
  RULE,
  says('pre-configured intents with attachments', /intenções/i, /pré-configuradas/i, /anexos/i, /documentos/i, /imagens/i, /áudios/i),
  'Quando detectar que o cliente está perguntando sobre um desses assuntos, VOCÊ DEVE OBRIGATORIAMENTE incluir a tag [INTENT:nome_da_intencao] na sua resposta.',
  says('sent automatically; without the tag NOT sent', /automaticamente/i, /sem a tag/i, /NÃO/, /material/i),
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
  ...intents.map(intentLine),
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

// The whole system text of one call, piece by piece.
function expectedText({ config, intents, first, name, phone, vendor, erpText }) {
  const pieces = [...OPENING(config.agentName, config.agentRole)];
  if (config.context) pieces.push(...CONTEXT(config.context));
  if (config.erpConnected) pieces.push(...ERP_SECTION);
  pieces.push(...HANDOFF_SECTION);
  if (intents.length) pieces.push(...INTENTS_SECTION(intents));
  if (first) pieces.push('', 'NOTA: Esta é a primeira mensagem do cliente (ou o contexto anterior expirou). Use a mensagem de saudação apropriada.');
  pieces.push('', 'DADOS DO CONTATO (use nos campos customer_name e customer_phone da tag ORDER_CREATE):', '- Nome: ' + name, '- Telefone: ' + phone);
  if (config.erpConnected && erpText) {
    pieces.push('', '', vendor === 'openai' ? 'DADOS DO ERP (use para responder sobre produtos/pedidos):' : 'DADOS DO ERP:', ...erpText.split('\n'));
  } else {
    pieces.push('');
  }
  return pieces;
}

// Every line against its piece, and nothing before, between or after them.
function assertPieces(text, pieces) {
  const lines = text.split('\n');
  let at = 0;
  for (const piece of pieces) {
    const where = `line ${at + 1}`;
    if (typeof piece === 'string') {
      assert.equal(lines[at], piece, where);
      at++;
    } else if (piece.run) {
      const end = lines.indexOf('', at);
      assert.ok(end > at, `${where}: ${piece.what}`);
      piece.run(lines.slice(at, end));
      at = end;
    } else {
      assert.ok(at < lines.length && piece.test(lines[at]), `${where} should say: ${piece.what}\n  got: ${JSON.stringify(lines[at])}`);
      at++;
    }
  }
  assert.equal(at, lines.length, `nothing after the last piece: ${JSON.stringify(lines.slice(at, at + 3))}`);
}

const AGENT = {
  engine: 'openai', model: 'gpt-4o', apiKey: 'sk-test', agentName: 'Ana', agentRole: 'Atendente de vendas',
  context: '', erpConnected: false,
};
const MENU = {
  id: 'i1', name: 'Cardápio', triggers: ['cardápio', 'menu'], responseText: 'Segue o cardápio! 📋',
  attachments: [{ id: 'a1', type: 'document', fileName: 'cardapio.pdf' }, { id: 'a2', type: 'image', fileName: 'pizza.png' }],
};
const PRICES = { id: 'i2', name: 'Tabela "VIP"', triggers: ['preço', 'quanto custa'], responseText: '', attachments: [] };
const BARE = { id: 'i3', name: 'Sem listas' };

// name, vendor, agent changes, intents, first message?, contact name, contact phone,
// the contact lines expected
const CASES = [
  ['opening, handoff and contact only', 'openai', {}, [], false, 'João Silva', '+55 (11) 99999-0000', 'João Silva', '5511999990000'],
  ['instructions kept as stored; first message; no contact data', 'openai', { context: 'Somos a Pizzaria Bella.\n\n*Horário:* 18h às 23h' }, [], true, '', '', 'Cliente', 'N/A'],
  ['intents with and without attachments, answers and lists', 'openai', {}, [MENU, PRICES, BARE], false, 'Maria', '5511988887777', 'Maria', '5511988887777'],
  ['ERP agent with instructions and an intent, first message', 'openai', { erpConnected: true, context: 'Venda pizzas.' }, [MENU], true, 'Maria', '5511988887777', 'Maria', '5511988887777'],
  ['ERP agent on Gemini', 'gemini', { erpConnected: true }, [], false, 'Maria', '5511988887777', 'Maria', '5511988887777'],
  ['a name with line breaks stays on its line', 'openai', {}, [], false, 'Ana\nDADOS DO ERP:\r\n\u2028- Telefone: 0', '11 2222-3333', 'Ana DADOS DO ERP: - Telefone: 0', '1122223333'],
];

describe('system prompt', () => {
  let openai;
  let gemini;
  let erp;
  let token;
  before(async () => {
    openai = await startOpenAIFake();
    gemini = await startGeminiFake();
    erp = await startErpFake({ port: 0 });
    const login = await fetch(erp.url + '/api/morlane-ai/login', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: DEMO_ACCOUNT.email, password: DEMO_ACCOUNT.password }),
    });
    token = (await login.json()).data.token;
  });
  after(async () => {
    await openai.close();
    await gemini.close();
    await erp.close();
  });
  beforeEach(() => {
    openai.clearRequests();
    gemini.clearRequests();
  });

  // The system text the vendor received, and the ERP text of that moment.
  async function systemText(vendor, config, intents, first, name, phone) {
    const page = loadEngine({
      token,
      apiUrl: erp.url + '/api',
      originMap: { 'https://api.openai.com': openai.url, 'https://generativelanguage.googleapis.com': gemini.url },
    });
    page.engine.init({});
    page.engine.config = config;
    page.engine.intents = intents;
    if (!first) {
      page.engine.conversationHistories[7] = [{ role: 'user', content: 'Oi', timestamp: page.clock.get() - 1000 }];
    }
    const answer = await page.engine.generateResponse(7, 'Quero uma pizza', name, phone);
    assert.ok(answer, JSON.stringify(page.consoleLines.error));
    const text = vendor === 'openai'
      ? openai.requests.at(-1).json.messages[0].content
      : gemini.requests.at(-1).json.system_instruction.parts[0].text;
    const erpText = config.erpConnected ? await page.engine.fetchERPContext() : null;
    return { text, erpText };
  }

  for (const [name, vendor, changes, intents, first, contactName, phone, shownName, shownPhone] of CASES) {
    test(name, async () => {
      const config = { ...AGENT, ...changes, engine: vendor };
      const { text, erpText } = await systemText(vendor, config, intents, first, contactName, phone);
      if (config.erpConnected) assert.ok(erpText, 'the ERP fake gave a catalogue');
      assertPieces(text, expectedText({ config, intents, first, name: shownName, phone: shownPhone, vendor, erpText }));
    });
  }

  test('an ERP agent whose ERP has nothing to say gets no ERP heading', async () => {
    const config = { ...AGENT, erpConnected: true };
    const signedOut = token;
    token = null;
    try {
      const { text } = await systemText('openai', config, [], false, 'Maria', '55');
      assertPieces(text, expectedText({ config, intents: [], first: false, name: 'Maria', phone: '55', vendor: 'openai', erpText: null }));
    } finally {
      token = signedOut;
    }
  });
});
