// The Web Push worker: shows a pushed notification while no window of the
// interface has focus, and opens the interface where it points when clicked.
// A push names a place inside the interface only: an address of another
// site (or "//host", "/\host") opens the start page instead.

function ownPath(url) {
  if (typeof url !== 'string' || url === '') return '/';
  try {
    const u = new URL(url, self.location.origin);
    if (u.origin !== self.location.origin) return '/';
    if (!url.startsWith('/') || url.startsWith('//') || url.startsWith('/\\')) return '/';
    return u.pathname + u.search + u.hash;
  } catch {
    return '/';
  }
}

function payloadOf(event) {
  if (!event.data) return {};
  try {
    const v = event.data.json();
    return v && typeof v === 'object' ? v : { title: 'Murvo', body: String(v) };
  } catch {
    return { title: 'Murvo', body: event.data.text() };
  }
}

// Pushes are shown one after another, in the order they arrived: each
// handler waits for the windows' answer first, and two handlers running side
// by side could let an earlier notification for an ask replace a later one.
let shown = Promise.resolve();

async function show(p) {
  const windows = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
  if (windows.some((w) => w.focused)) return;
  const data = p.data && typeof p.data === 'object' ? p.data : {};
  const options = {
    body: typeof p.body === 'string' ? p.body : '',
    icon: p.icon && ownPath(p.icon) !== '/' ? ownPath(p.icon) : '/favicon.svg',
    data: { ...data, actionUrl: ownPath(p.actionUrl) },
  };
  if (data.askId) options.tag = `ask-${data.askId}`;
  await self.registration.showNotification(typeof p.title === 'string' && p.title ? p.title : 'Murvo', options);
}

self.addEventListener('push', (event) => {
  const p = payloadOf(event);
  shown = shown.then(() => show(p)).catch(() => {});
  event.waitUntil(shown);
});

self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const target = new URL(ownPath(event.notification.data?.actionUrl), self.location.origin).href;
  event.waitUntil(
    (async () => {
      const windows = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
      const mine = windows.find((w) => new URL(w.url).origin === self.location.origin);
      if (mine) {
        await mine.focus();
        await mine.navigate(target).catch(() => {});
        return;
      }
      await self.clients.openWindow(target);
    })(),
  );
});

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));
