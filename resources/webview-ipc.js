// The page side of the window layer's page→native calls and native→page
// events. Runs in the top frame before the page's own scripts; the native
// side answers calls and sends events by evaluating the two functions below.
if (window.top === window) (() => {
  const post = window.__velmoraIpcPost;
  if (typeof post !== 'function') return;
  try { delete window.__velmoraIpcPost; } catch (e) {}
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const ipc = Object.freeze({
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        post(JSON.stringify({ id, command: String(command), args: args === undefined ? null : args }));
      });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return Promise.resolve(() => { listeners.get(name).delete(handler); });
    },
  });
  Object.defineProperty(window, '__velmoraIpc', { value: ipc });
  Object.defineProperty(window, '__velmoraIpcSettle', { value: (id, ok, value) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(value);
  } });
  Object.defineProperty(window, '__velmoraIpcEmit', { value: (event, payload) => {
    for (const h of [...(listeners.get(event) || [])]) {
      try { h({ event, payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  } });
})();
