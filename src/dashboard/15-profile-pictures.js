// Profile pictures: contacts' avatars found through the gateway and stored with them.

const PROFILE_PIC_PAUSE_MS = 300;

function setAvatar(element, picture, initial) {
  element.textContent = initial;
  const src = safeMediaUrl(picture);
  if (!src) return;
  const img = document.createElement('img');
  img.alt = '';
  img.addEventListener('error', () => { element.textContent = initial; });
  img.src = src;
  element.replaceChildren(img);
}

function applyAvatarToChat(contact) {
  setAvatar(document.getElementById('chatAvatar'), contact.profile_pic, contactInitial(contact));
}

function showFoundPicture(contact, url) {
  contact.profile_pic = url;
  profilePicCache[contact.id] = url;
  const item = document.querySelector(`.contact-item[data-contact-id="${Number(contact.id)}"] .contact-avatar`);
  if (item) setAvatar(item, url, contactInitial(contact));
}

// The stored row is read again right before the write, so a last message or chatting
// flag that the pipeline stored since this page loaded its copy is kept.
async function persistProfilePic(contact, chatId, url) {
  let base = contact;
  const stored = await morlaneAI.getContacts(contact.connection_id, { contactId: contact.id });
  const fresh = (stored || []).find((c) => c.remote_jid === chatId);
  if (fresh) base = fresh;
  await morlaneAI.upsertContact({
    connection_id: contact.connection_id,
    remote_jid: chatId,
    name: base.name || null,
    phone: base.phone,
    profile_pic: url,
    ai_enabled: base.ai_enabled ?? true,
    is_chatting: base.is_chatting ?? false,
    waiting_human: base.waiting_human ?? false,
    last_message: base.last_message || null,
    last_message_at: base.last_message_at || null,
  });
}

async function fetchProfilePicsInBackground() {
  if (!window.evolutionAPI) return;
  // At sign-in the gateway is started only by the connection check that follows: no
  // picture is asked for before it answers, and then only for connections still connected.
  if (typeof evolutionAPI.whenAnswering === 'function') await evolutionAPI.whenAnswering();
  await contactPagesLoaded();
  const instances = new Map();
  for (const conn of connections) if (conn.status === 'connected') instances.set(conn.id, conn.instance_name);
  if (!instances.size) return;

  const candidates = allContacts.filter((c) => !c.profile_pic && instances.has(c.connection_id));
  for (const contact of candidates) {
    const chatId = contact.remote_jid || personalChatId(contact.phone);
    try {
      const url = await evolutionAPI.getProfilePic(instances.get(contact.connection_id), chatId);
      if (url) {
        showFoundPicture(contact, url);
        if (contact.id === selectedContactId) applyAvatarToChat(contact);
        persistProfilePic(contact, chatId, url).catch(() => {});
      }
    } catch (error) {
      // A picture is a nicety: go on with the next contact.
    }
    await new Promise((resolve) => setTimeout(resolve, PROFILE_PIC_PAUSE_MS));
  }
}

async function refreshProfilePic(contact) {
  try {
    if (!window.evolutionAPI) return;
    const conn = findConnection(contact.connection_id);
    if (!conn || conn.status !== 'connected') return;
    const chatId = contact.remote_jid || personalChatId(contact.phone);
    const url = await evolutionAPI.getProfilePic(conn.instance_name, chatId);
    if (!url || url === contact.profile_pic) return;
    showFoundPicture(contact, url);
    if (contact.id === selectedContactId) applyAvatarToChat(contact);
    await persistProfilePic(contact, chatId, url);
  } catch (error) {
    // Failures leave the old picture.
  }
}
