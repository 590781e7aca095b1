// The page bridge window.__CORVANE__, injected at document start into top-level pages only.
// @KEY@ is replaced by the process's bridge key before injection: every message carries it,
// and the native side refuses a message without it. Frames never receive this script, so a
// cross-origin iframe that posts to the message handler directly has no key to send.
// Every message also names the address this document was created for, taken before any
// page script runs: a message that a page sends while the window is already committing
// another page's load is then refused rather than judged by the new page's origin.
// And every message names the document by an identity made here, which stays with it through
// in-page navigation (history.pushState, fragments) and a stay in the back/forward cache: the
// native side addresses events to the documents that listen by it.
//
// Page scripts run in this same world and may replace any global, prototype method or
// property afterwards. So everything used after injection is taken here, before they run:
// calls go through the captured functions with Reflect.apply, the listeners live in
// prototype-less records walked with plain loops, and no object that holds the key or a
// listener ever passes through a lookup that page code could intercept.
// Values travel as JSON text both ways (the transport does not keep the order of object
// members) and are read with the captured JSON.parse.
(function () {
  "use strict";
  if (window.__CORVANE__) return;
  const key = "@KEY@";
  const page = String(window.location.href);
  const doc = (function () {
    const bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    let text = "";
    for (let i = 0; i < bytes.length; i++) text += (bytes[i] + 256).toString(16).slice(1);
    return text;
  })();
  const handler = window.webkit.messageHandlers.corvane;
  const post = handler.postMessage;
  const apply = Reflect.apply;
  const defineProperty = Object.defineProperty;
  const PromiseCtor = Promise;
  const then = Promise.prototype.then;
  const JSONobj = JSON;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const toText = String;
  const later = window.setTimeout;
  const notJson = "the command's answer is not JSON";
  // Given to a reply promise as its own "constructor", so that reacting to it never asks
  // page code for a species constructor.
  const ownConstructor = { __proto__: null, value: undefined };

  // Listeners, oldest first, as a doubly linked list of prototype-less records.
  let first = null;
  let last = null;

  function add(event, callback) {
    const l = { __proto__: null, event: event, callback: callback, live: true, prev: last, next: null };
    if (last === null) first = l; else last.next = l;
    last = l;
    return l;
  }

  function remove(l) {
    if (!l.live) return;
    l.live = false;
    if (l.prev === null) first = l.next; else l.prev.next = l.next;
    if (l.next === null) last = l.prev; else l.next.prev = l.prev;
  }

  // Sends one call; `settle(ok, value)` runs once with the parsed answer or the error.
  function send(cmd, args, settle) {
    let text;
    let reply;
    try {
      text = apply(stringify, JSONobj, [args === undefined || args === null ? null : args]);
      if (typeof text !== "string") text = "null";
      const message = { __proto__: null, key: key, page: page, doc: doc, cmd: toText(cmd), args: text };
      reply = apply(post, handler, [message]);
      defineProperty(reply, "constructor", ownConstructor);
    } catch (e) {
      settle(false, e);
      return;
    }
    apply(then, reply, [
      function (r) {
        let value;
        try {
          value = apply(parse, JSONobj, [r.json]);
        } catch (e) {
          settle(false, notJson);
          return;
        }
        settle(r.ok === true, value);
      },
      function (e) { settle(false, e); },
    ]);
  }

  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      send(cmd, args, function (ok, value) {
        if (ok) resolve(value); else reject(value);
      });
    });
  }

  function listen(event, callback) {
    const name = toText(event);
    return new PromiseCtor(function (resolve, reject) {
      send("shell.event.listen", { event: event }, function (ok, id) {
        if (!ok) {
          reject(id);
          return;
        }
        const l = add(name, callback);
        resolve(function unlisten() {
          remove(l);
          return new PromiseCtor(function (done) {
            send("shell.event.unlisten", { event: event, id: id }, function () { done(undefined); });
          });
        });
      });
    });
  }

  // Called by the native side with the identities of the documents it means (an array), the
  // event name and the payload's JSON text. A document that is not one of them ignores it.
  function dispatch(targets, event, payloadText) {
    if (typeof targets !== "object" || targets === null) return;
    let meant = false;
    for (let i = 0; i < targets.length && !meant; i++) meant = targets[i] === doc;
    if (!meant) return;
    let payload;
    try {
      payload = apply(parse, JSONobj, [payloadText]);
    } catch (e) {
      return;
    }
    // The listeners of this moment; one that goes away meanwhile is skipped.
    const due = { __proto__: null };
    let n = 0;
    for (let l = first; l !== null; l = l.next) {
      if (l.event === event) due[n++] = l;
    }
    for (let i = 0; i < n; i++) {
      const l = due[i];
      if (!l.live) continue;
      try {
        apply(l.callback, undefined, [{ event: event, payload: payload }]);
      } catch (e) {
        apply(later, window, [function () { throw e; }, 0]);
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
    defineProperty(api, name, {
      value: fixed[name], writable: false, enumerable: name[0] !== "_", configurable: false,
    });
  }
  defineProperty(window, "__CORVANE__", {
    value: api, writable: false, enumerable: false, configurable: false,
  });
})();
