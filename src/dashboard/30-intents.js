// Intents with attachments. The shell calls these entry points; the panel itself
// comes with the intents page.

async function loadIntents(agentId) {}

function setupIntentEvents() {}
