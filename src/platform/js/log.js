// Page functions of the log plugin, on top of window.__CORVANE__.
(function () {
  "use strict";
  const core = window.__CORVANE__;
  if (!core || core.log) return;
  const toText = String;
  const levels = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 };
  const log = {};
  for (const name in levels) {
    log[name] = function (message, options) {
      return core.invoke("plugin.log.log", {
        level: levels[name],
        message: toText(message),
        location: (options && options.location) || null,
        keyValues: (options && options.keyValues) || null,
      });
    };
  }
  Object.defineProperty(core, "log", {
    value: Object.freeze(log), writable: false, enumerable: true, configurable: false,
  });
})();
