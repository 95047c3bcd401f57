// Agent settings page. The shell calls these entry points; the panel itself comes
// with the settings page.

async function fillSettings() {}

function setupSettingsModels() {}
