const DESK = __DESK_ORIGIN_JSON__;
(function () {
  "use strict";
  var APP_SITE = __APP_SITE_JSON__;
  var ACCOUNT_SITE = __ACCOUNT_SITE_JSON__;
  var switching = false;
  var lastNotice = 0;
  // A failed switch stays readable until the next click, at least this long.
  var HOLD_MS = 5000;
  var heldUntil = 0;
  // The note shows a problem that the next good answer clears.
  var passing = false;

  try { if (window.top !== window) return; } catch (e) { return; }
  var here = location.origin;
  if (here === DESK) return;
  var relayed = here === APP_SITE || here === ACCOUNT_SITE;

  var bar, nameEl, routesEl, noteEl;

  function el(tag, cls, text) {
    var node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function note(text, problem) {
    noteEl.textContent = text;
    noteEl.classList.toggle("km-problem", !!problem);
    passing = false;
    heldUntil = 0;
  }

  var css =
    ":root{--km-desk-top:34px}" +
    "#km-deskbar{position:fixed;top:0;left:0;right:0;height:34px;z-index:30;display:flex;align-items:center;gap:8px;" +
    "padding:0 10px;box-sizing:border-box;background:var(--bg-1,#111d2a);color:var(--text-0,#eef3f7);" +
    "border-bottom:1px solid var(--border,#1d2c3a);font:13px/1 \"IBM Plex Sans\",system-ui,sans-serif;margin:0}" +
    "#km-deskbar *{box-sizing:border-box;font:inherit}" +
    "#km-deskbar .km-mark{width:7px;height:7px;background:var(--accent,#ffc861);flex:none}" +
    "#km-deskbar .km-name{white-space:nowrap;flex:none}" +
    "#km-deskbar .km-routes{display:flex;gap:6px;overflow-x:auto;min-width:0;flex:0 1 auto;scrollbar-width:none}" +
    "#km-deskbar button{display:inline-flex;align-items:center;gap:6px;white-space:nowrap;border:0;border-radius:6px;" +
    "padding:5px 8px;background:transparent;color:var(--text-1,#a9bccb);cursor:pointer}" +
    "#km-deskbar button.km-current{background:var(--bg-3,#1f3244);color:var(--text-0,#eef3f7)}" +
    "#km-deskbar button:disabled{opacity:.6;cursor:default}" +
    "#km-deskbar .km-dot{width:6px;height:6px;border-radius:50%;background:var(--text-2,#7890a3);flex:none}" +
    "#km-deskbar .km-dot.km-up{background:var(--success,#8fd0aa)}" +
    "#km-deskbar .km-dot.km-down{background:var(--error,#f07a72)}" +
    "#km-deskbar .km-gap{flex:1 1 auto}" +
    "#km-deskbar .km-note{max-width:40%;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;color:var(--text-1,#a9bccb)}" +
    "#km-deskbar .km-note.km-problem{color:var(--error,#f07a72)}" +
    "#km-deskbar a{color:var(--accent,#ffc861);text-decoration:none;border-radius:6px;padding:5px 4px;flex:none}" +
    "body.km-desk-shift{position:relative!important;top:34px!important;height:calc(100vh - 34px)!important}";

  function paint(answer) {
    var held = Date.now() < heldUntil;
    if (!answer || answer.ok !== true) {
      if (!held) {
        note("The desk is not answering.", true);
        passing = true;
      }
      return;
    }
    nameEl.textContent = answer.name ? String(answer.name) : "Tarvel";
    routesEl.textContent = "";
    var routes = Array.isArray(answer.routes) ? answer.routes : [];
    routes.forEach(function (route) {
      var b = el("button");
      b.type = "button";
      b.disabled = switching;
      if (route.active) b.classList.add("km-current");
      var dot = el("span", "km-dot");
      if (route.ok) dot.classList.add("km-up");
      else if (route.checked) dot.classList.add("km-down");
      var latency = route.ok && typeof route.latency_ms === "number" ? route.latency_ms + " ms"
        : route.checked ? "down" : "\u2026";
      b.appendChild(dot);
      b.appendChild(el("span", "", String(route.label) + " \u00b7 " + latency));
      b.title = String(route.origin) + (!route.ok && route.error ? "\n" + route.error : "");
      b.addEventListener("click", function () { use(route); });
      routesEl.appendChild(b);
    });
    if (held) return;
    var n = answer.notice;
    if (n && n.at_ms !== lastNotice) {
      lastNotice = n.at_ms;
      note("Moved to " + n.to + " \u00b7 " + n.from + " stopped answering", false);
    } else if ((!n && !switching) || passing) {
      note("", false);
    }
  }

  function poll() {
    fetch("/__desk/status", { cache: "no-store" }).then(function (r) {
      if (r.status < 200 || r.status > 299) return null;
      return r.json();
    }).then(paint, function () { paint(null); });
  }

  function use(route) {
    if (route.active || switching) return;
    switching = true;
    note("Switching to " + route.label + "\u2026", false);
    fetch("/__desk/use", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ route_id: route.id })
    }).then(function (r) {
      if (r.status >= 200 && r.status <= 299) { location.reload(); return; }
      throw new Error("refused");
    }).catch(function () {
      switching = false;
      note("Could not switch to " + route.label + ". It may have been removed on the desk.", true);
      heldUntil = Date.now() + HOLD_MS;
      passing = true;
      poll();
    });
  }

  function mount() {
    var root = document.documentElement;
    if (document.getElementById("km-deskbar")) return;
    if (root.getAttribute("data-km-error") === "1") return;
    var style = el("style");
    style.textContent = css;
    root.appendChild(style);
    // A page policy that forbids inline styles leaves the element without a
    // sheet; a constructed sheet is not governed by it.
    if (!style.sheet && document.adoptedStyleSheets) {
      var sheet = new CSSStyleSheet();
      sheet.replaceSync(css);
      document.adoptedStyleSheets = document.adoptedStyleSheets.concat(sheet);
    }
    bar = el("div");
    bar.id = "km-deskbar";
    bar.appendChild(el("span", "km-mark"));
    nameEl = el("span", "km-name", "Tarvel");
    bar.appendChild(nameEl);
    routesEl = el("span", "km-routes");
    bar.appendChild(routesEl);
    bar.appendChild(el("span", "km-gap"));
    noteEl = el("span", "km-note");
    noteEl.setAttribute("role", "status");
    noteEl.setAttribute("aria-live", "polite");
    bar.appendChild(noteEl);
    var link = el("a", "", "Desk");
    link.href = DESK + "/";
    bar.appendChild(link);
    root.appendChild(bar);
    document.body.classList.add("km-desk-shift");
    if (relayed) {
      nameEl.textContent = "Browser access";
      note("Through Tarvel's relay, encrypted to your PC", false);
      return;
    }
    poll();
    setInterval(function () { if (!document.hidden) poll(); }, 5000);
  }

  if (document.body && document.documentElement) mount();
  else document.addEventListener("DOMContentLoaded", mount, { once: true });
})();
