// The page bridge window.__CORVANE__, injected at document start into top-level pages only.
// @KEY@ is replaced by the process's bridge key before injection: every message carries it,
// and the native side refuses a message without it. Frames never receive this script, so a
// cross-origin iframe that posts to the message handler directly has no key to send.
// Every message also names the address this document was created for, taken before any
// page script runs: a message that a page sends while the window is already committing
// another page's load is then refused rather than judged by the new page's origin.
(function () {
  "use strict";
  if (window.__CORVANE__) return;
  const key = "@KEY@";
  const page = String(window.location.href);
  const handler = window.webkit.messageHandlers.corvane;
  const post = handler.postMessage;
  const apply = Reflect.apply;
  const listeners = new Map();

  function invoke(cmd, args) {
    if (args === undefined || args === null) args = {};
    const message = { key: key, page: page, cmd: String(cmd), args: args };
    return apply(post, handler, [message]).then(function (reply) {
      if (reply && reply.ok) return reply.value;
      throw reply ? reply.value : null;
    });
  }

  function listen(event, callback) {
    return invoke("shell.event.listen", { event: event }).then(function (id) {
      listeners.set(id, { event: String(event), callback: callback });
      return function unlisten() {
        listeners.delete(id);
        return invoke("shell.event.unlisten", { event: event, id: id }).catch(function () {});
      };
    });
  }

  function dispatch(event, payload) {
    for (const [id, l] of Array.from(listeners)) {
      if (l.event !== event) continue;
      try {
        l.callback({ event: event, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    }
  }

  function emit(event, payload) {
    return invoke("shell.event.emit", { event: event, payload: payload === undefined ? null : payload });
  }

  // Properties are fixed so that page code cannot swap them; the plugin scripts add theirs.
  const api = {};
  const fixed = { invoke: invoke, listen: listen, emit: emit, __dispatch: dispatch };
  for (const name in fixed) {
    Object.defineProperty(api, name, {
      value: fixed[name], writable: false, enumerable: name[0] !== "_", configurable: false,
    });
  }
  Object.defineProperty(window, "__CORVANE__", {
    value: api, writable: false, enumerable: false, configurable: false,
  });
})();
