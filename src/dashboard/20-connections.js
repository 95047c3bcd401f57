// Connections page and QR pairing. The shell calls these entry points; the panel
// itself comes with the connections page.

async function loadConnections() {}

async function verifyConnectionStatuses() {}
