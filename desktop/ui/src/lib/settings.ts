// Addresses fixed when the interface is built (see vite.config.ts).
const trimSlash = (s: string) => s.replace(/\/+$/, '');

export const authServiceBase = trimSlash(__MURVO_AUTH_URL__);
export const keyServiceBase = trimSlash(__MURVO_KEY_SERVICE_URL__);
export const notificationsBase = trimSlash(__MURVO_NOTIFICATIONS_URL__);

// The port of the local server may come from the page address ("?port=")
// only in development and test builds. The build that fenwy carries ignores
// it: otherwise any page that opened the interface with a port of its choosing
// would receive the person's bearer token on that listener.
export const acceptsPortQuery = import.meta.env.MODE !== 'production';
