'use strict';
// Amounts as the ERP or the model may write them, and the number each one is: one table
// for the catalogue text, the order's unit prices and the order confirmation, which read
// them with the same reader. null: no amount (0 where one is needed).
const AMOUNTS = [
  [12.5, 12.5],
  ['12.5', 12.5],
  ['1500.00', 1500],
  [' 55 ', 55],
  ['12,50', 12.5],
  ['1.234,90', 1234.9],
  ['R$ 7,00', 7],
  ['R$ 1.500', 1500],
  ['R$1.500,00', 1500],
  ['r$ 0,99', 0.99],
  ['1.234.567', 1234567],
  // A point before three digits alone is a decimal point, as in JSON.
  ['1.500', 1.5],
  ['sob consulta', null],
  ['12abc', null],
  ['0x10', null],
  ['1,234.56', null],
  ['', null],
  [null, null],
  [true, null],
];

module.exports = { AMOUNTS };
