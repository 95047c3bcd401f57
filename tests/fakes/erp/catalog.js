'use strict';
// The ERP fake's business data under /api/v1: products, services, categories,
// pipelines, the delivery configuration, the customer list (its routes are in
// customers.js) and sales. Everything lives in `erp.data`, which suites may replace or edit; every
// route sits behind the bearer check.

function demoData() {
  const pizzas = { id: 1, name: 'Pizzas' };
  const drinks = { id: 2, name: 'Bebidas' };
  return {
    categories: [pizzas, drinks],
    products: [
      { id: 5, name: 'Pizza Margherita', sale_price: '45.00', description: 'Molho de tomate, mussarela e manjericão', stock_quantity: null, category: pizzas },
      { id: 6, name: 'Pizza Calabresa', sale_price: '48.5', stock_quantity: 12, category: pizzas },
      { id: 7, name: 'Refrigerante 2L', price: 12, stock: 0, category: drinks },
    ],
    services: [{ id: 3, name: 'Montagem de festa', price: 150, description: 'Mesa de pizzas para eventos', duration: 120 }],
    pipelines: [{ name: 'Cozinha', stages: [{ name: 'Recebido' }, { name: 'Preparo' }, { name: 'Forno' }, { name: 'Pronto' }] }],
    deliveryConfig: {
      has_config: true, fee_fixed: 5, fee_per_km: 0, max_km: 8,
      business_address: 'Rua das Flores, 100', business_city: 'São Paulo', business_state: 'SP', business_name: 'Pizzaria Demo',
    },
    customers: [],
    sales: [],
  };
}

const digits = (v) => String(v || '').replace(/\D/g, '');

function installCatalog(erp) {
  erp.data = demoData();
  const get = (path, pick) => erp.route('GET /api' + path, erp.guard((req) => pick(req)));

  get('/v1/categories', () => ({ json: { data: erp.data.categories } }));
  get('/v1/products', () => ({ json: { data: erp.data.products.slice(0, 100) } }));
  get('/v1/services', () => ({ json: { data: erp.data.services.slice(0, 100) } }));
  get('/v1/pipelines', () => ({ json: erp.data.pipelines }));
  get('/v1/delivery-config', () => ({ json: erp.data.deliveryConfig }));
  for (const kind of ['products', 'services']) {
    get(`/v1/${kind}/:id`, (req) => {
      const record = erp.data[kind].find((r) => String(r.id) === req.params.id);
      return record ? { json: record } : { status: 404, json: { message: 'Registro não encontrado' } };
    });
  }

  erp.route('POST /api/v1/sales', erp.guard((req) => {
    const body = req.json || {};
    if (!Array.isArray(body.items) || !body.items.length) return { status: 422, json: { message: 'A venda precisa de itens' } };
    const id = erp.data.sales.length + 1;
    const items = body.items.map((item) => {
      const product = erp.data.products.find((p) => p.id === Number(item.product_id)) || null;
      const service = erp.data.services.find((s) => s.id === Number(item.service_id)) || null;
      const quantity = Number(item.quantity) || 1;
      const unit = Number(item.unit_price) || 0;
      return {
        ...item,
        product: product && { id: product.id, name: product.name },
        service: service && { id: service.id, name: service.name },
        product_name: (product || service || {}).name || null,
        subtotal: Math.round(quantity * unit * 100) / 100,
      };
    });
    const fee = Number(body.delivery_fee) || 0;
    const total = Math.round((items.reduce((sum, i) => sum + i.subtotal, 0) + fee) * 100) / 100;
    const sale = { ...body, id, sale_number: 'PED-' + String(id).padStart(4, '0'), items, total };
    erp.data.sales.push(sale);
    return { status: 201, json: sale };
  }));

  return erp;
}

module.exports = { installCatalog, demoData };
