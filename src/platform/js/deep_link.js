// Page functions of the deep-link plugin, on top of window.__CORVANE__.
(function () {
  "use strict";
  const core = window.__CORVANE__;
  if (!core || core.deepLink) return;
  const call = function (cmd, args) { return core.invoke("plugin.deep-link." + cmd, args); };
  const deepLink = Object.freeze({
    getCurrent: function () { return call("get_current"); },
    isRegistered: function (protocol) { return call("is_registered", { protocol: protocol }); },
    register: function (protocol) { return call("register", { protocol: protocol }); },
    unregister: function (protocol) { return call("unregister", { protocol: protocol }); },
    onOpenUrl: function (handler) {
      return core.listen("deep-link://new-url", function (e) { handler(e.payload); });
    },
  });
  Object.defineProperty(core, "deepLink", {
    value: deepLink, writable: false, enumerable: true, configurable: false,
  });
})();
