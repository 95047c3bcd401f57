// Contact list and conversation view. The shell calls these entry points; the panel
// itself comes with the contacts page.

async function loadContacts() {}

async function fetchProfilePicsInBackground() {}

async function loadMessages(contactId) {}
