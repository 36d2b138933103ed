// Injected before any page script into the top frame of fenwy's own pages:
// the command bridge object. The key below is drawn at every start and lives
// only in this closure, so frames of other origins cannot speak for the page.
(function () {
  if (window.top !== window || location.protocol !== 'fenwy:') return;
  const key = '%%KEY%%';
  const handler = window.webkit.messageHandlers.fenwy;
  const listeners = new Map(); // event -> Map(id -> handler)
  let nextId = 1;
  function invoke(cmd, args) {
    if (cmd === 'event|listen' || cmd === 'event|unlisten') {
      return Promise.reject('use listen and unlisten of the bridge');
    }
    const msg = JSON.stringify({ key, cmd: String(cmd), args: args === undefined ? {} : args });
    return handler.postMessage(msg).then((raw) => {
      const r = JSON.parse(raw);
      if (r.ok) return r.value;
      throw r.error;
    });
  }
  function unlisten(event, id) {
    const m = listeners.get(event);
    if (m) m.delete(id);
    return Promise.resolve();
  }
  function listen(event, fn) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, fn);
    return Promise.resolve(() => unlisten(event, id));
  }
  const deliver = (event, payload) => {
    const m = listeners.get(event);
    if (!m) return;
    for (const [id, fn] of [...m]) {
      try {
        fn({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, '__FENWY__', {
    value: Object.freeze({ invoke, listen, unlisten, __deliver: deliver }),
    writable: false,
    configurable: false,
  });
  // The interface's own shape of the same bridge: handlers get the payload,
  // and listen hands back the function that stops listening.
  Object.defineProperty(window, '__FENWY_IPC__', {
    value: Object.freeze({
      invoke,
      listen(event, fn) {
        const id = nextId++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, (e) => fn(e.payload));
        return () => {
          unlisten(event, id);
        };
      },
    }),
    writable: false,
    configurable: false,
  });
})();
