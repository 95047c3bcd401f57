'use strict';
// The ERP's customer resource as the customer panel uses it: search by phone, the
// paged list, registering and updating (the AI engine's order sequence uses the same
// search and creation). Customers live in `erp.data.customers` (also `erp.customers`);
// every route is behind the bearer check.
function installCustomerRoutes(fake) {
  if (!fake.data) fake.data = {};
  if (!fake.data.customers) fake.data.customers = [];
  Object.defineProperty(fake, 'customers', { get: () => fake.data.customers, set: (list) => { fake.data.customers = list; } });
  let nextId = 1;

  fake.addCustomer = (fields) => {
    nextId = Math.max(nextId, ...fake.customers.map((c) => Number(c.id) + 1 || 0));
    const customer = { id: nextId++, name: null, phone: null, whatsapp: null, email: null, image: null, ...fields };
    nextId = Math.max(nextId, customer.id + 1);
    fake.customers.push(customer);
    return customer;
  };

  const digits = (v) => String(v || '').replace(/\D/g, '');

  // `search` matches the digits of phone or whatsapp (either containing the other),
  // else the name; `page` and `limit` page the result. The list comes wrapped in `data`.
  fake.route('GET /api/v1/customers', fake.guard((req) => {
    let list = fake.customers;
    const search = req.query.search;
    if (search) {
      const wanted = digits(search);
      list = list.filter((c) => {
        const phones = [digits(c.phone), digits(c.whatsapp)].filter(Boolean);
        if (wanted && phones.some((p) => p.includes(wanted) || wanted.includes(p))) return true;
        return String(c.name || '').toLowerCase().includes(search.toLowerCase());
      });
    }
    const limit = Number(req.query.limit) || 100;
    const page = Number(req.query.page) || 1;
    return { json: { data: list.slice((page - 1) * limit, page * limit), total: list.length } };
  }));

  fake.route('POST /api/v1/customers', fake.guard((req) => {
    const body = req.json || {};
    if (!body.name) return { status: 422, json: { message: 'O nome é obrigatório' } };
    // The bare record: the order sequence reads `id`, the customer panel `data.id` else `id`.
    return { status: 201, json: fake.addCustomer(body) };
  }));

  fake.route('PUT /api/v1/customers/:id', fake.guard((req) => {
    const customer = fake.customers.find((c) => String(c.id) === req.params.id);
    if (!customer) return { status: 404, json: { message: 'Cliente não encontrado' } };
    Object.assign(customer, req.json || {}, { id: customer.id });
    return { json: { data: customer } };
  }));
}

module.exports = { installCustomerRoutes };
