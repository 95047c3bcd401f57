// Bulk sending. The shell calls these entry points; the panel itself comes with the
// broadcasts page.

function setupBroadcastEvents() {}

async function initBroadcasts() {}
