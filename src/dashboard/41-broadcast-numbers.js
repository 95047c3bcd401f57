// Brazilian phone numbers ("55" is the country code): the ninth mobile digit and the
// forms a number may have on WhatsApp, the one with the ninth digit first.

function ensureBrazilian9thDigit(digits) {
  const d = String(digits ?? '').replace(/\D/g, '');
  if (!d.startsWith('55')) return d;
  const national = d.slice(2);
  if (national.length === 10 && /^[6-9]/.test(national.slice(2))) return '55' + national.slice(0, 2) + '9' + national.slice(2);
  return d;
}

function getBrazilianPhoneVariants(phone) {
  const digits = String(phone ?? '').replace(/\D/g, '');
  if (!digits) return [''];
  if (digits.length < 8) return ['55' + digits];
  const national = digits.startsWith('55') && digits.length >= 12 ? digits.slice(2) : digits;
  const area = national.slice(0, 2);
  const subscriber = national.slice(2);
  let variants;
  switch (national.length) {
    case 11:
      variants = ['55' + national];
      if (subscriber.startsWith('9')) variants.push('55' + area + subscriber.slice(1));
      break;
    case 10:
      variants = /^[6-9]/.test(subscriber) ? ['55' + area + '9' + subscriber, '55' + national] : ['55' + national];
      break;
    case 9:
      variants = ['55' + national];
      if (national.startsWith('9')) variants.push('55' + national.slice(1));
      break;
    case 8:
      variants = /^[6-9]/.test(national) ? ['55' + '9' + national, '55' + national] : ['55' + national];
      break;
    default:
      variants = [digits.startsWith('55') ? digits : '55' + digits];
  }
  return [...new Set(variants)].filter(Boolean);
}

// The number sent to the check: the country code put in front of a national number.
function normaliseBroadcastNumber(digits) {
  return !digits.startsWith('55') && digits.length <= 11 ? '55' + digits : digits;
}
