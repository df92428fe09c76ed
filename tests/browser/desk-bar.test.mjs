// The desk bar on pages proxied by a machine proxy, in headless Chromium,
// against the built program and two fake PCs on loopback.
//   node desk-bar.test.mjs [path/to/tarvel-desk]

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as harness from "./harness.mjs";

const chromium = await harness.loadPlaywright();
const here = path.dirname(fileURLToPath(import.meta.url));
const program = process.argv[2] || process.env.TARVEL_DESK_PROGRAM || path.join(here, "../../build/tarvel-desk");

let home, desk, origin, context, page;
let session, labels, ids;
const pcs = {};

// A PC that answers its health check and a page naming it; `stop` closes it
// (connections are then refused), `start` opens it again on the same port.
function fakePc(name) {
  const pc = { name, port: 0 };
  const serve = (req, res) => {
    if (req.url === "/api/health") {
      const body = JSON.stringify({ status: "ok", version: "test" });
      res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
      res.end(body);
      return;
    }
    // A page whose policy forbids inline styles, as some apps send.
    const policy = req.url === "/strict" ? { "Content-Security-Policy": "default-src 'self'" } : {};
    res.writeHead(200, { "Content-Type": "text/html", ...policy });
    res.end(`<!doctype html><html><body><h1 id="who">${name}</h1></body></html>`);
  };
  pc.start = () => new Promise((resolve) => {
    pc.server = http.createServer(serve);
    pc.server.keepAliveTimeout = 100;
    pc.server.listen(pc.port, "127.0.0.1", () => {
      pc.port = pc.server.address().port;
      pc.origin = `http://127.0.0.1:${pc.port}`;
      resolve();
    });
  });
  pc.stop = () => new Promise((resolve) => {
    pc.server.closeAllConnections();
    pc.server.close(() => resolve());
  });
  return pc;
}

// The bar script as the window injects it, with the desk's values filled in.
function barScript() {
  const text = readFileSync(path.join(here, "../../pages/desk-bar.js"), "utf8");
  return text
    .replace("__DESK_ORIGIN_JSON__", JSON.stringify(origin))
    .replace("__APP_SITE_JSON__", JSON.stringify("https://app.tarvel.example"))
    .replace("__ACCOUNT_SITE_JSON__", JSON.stringify("https://account.tarvel.example"));
}

const note = () => page.textContent("#km-deskbar .km-note");
const who = () => page.textContent("#who");
// A route's button, by its route ("a" or "b"): its tooltip starts with the origin.
const button = (pc) => page.locator(`#km-deskbar button[title^="${pcs[pc].origin}"]`);

async function waitForNote(text) {
  await harness.present(page.locator("#km-deskbar .km-note").first().filter({ hasText: harness.exactly(text) }));
}

// Both routes are drawn as buttons.
async function waitForRoutes() {
  await harness.present(harness.holding(page, "#km-deskbar", "button", 2));
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), "tarvel-bar-"));
  ({ desk, origin } = await harness.startDesk(program, home));
  pcs.a = fakePc("A");
  pcs.b = fakePc("B");
  await pcs.a.start();
  await pcs.b.start();
  let reply = await harness.act(origin, { op: "add_machine", name: "Studio", origin: pcs.a.origin, kind: "auto" });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  const id = reply.machines.find((m) => m.name === "Studio").id;
  reply = await harness.act(origin, { op: "add_route", id, origin: pcs.b.origin, kind: "auto" });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  const routes = reply.machines.find((m) => m.id === id).routes;
  const a = routes.find((r) => r.origin === pcs.a.origin);
  const b = routes.find((r) => r.origin === pcs.b.origin);
  labels = { a: a.label, b: b.label };
  ids = { a: a.id, b: b.id };
  reply = await harness.act(origin, { op: "open", id, route_id: a.id });
  assert.ok(reply.url, JSON.stringify(reply));
  session = reply.url;
  context = await harness.launch(chromium, home);
  await context.addInitScript(barScript());
  page = context.pages()[0] || (await context.newPage());
});

after(async () => {
  if (context) await context.close();
  for (const pc of Object.values(pcs)) if (pc.server?.listening) await pc.stop();
  if (desk && desk.exitCode === null) desk.kill("SIGINT");
  if (home) rmSync(home, { recursive: true, force: true });
});

test("the bar is drawn on a proxied page", async () => {
  await page.goto(session);
  assert.equal(await who(), "A");
  await waitForRoutes();
  assert.equal(await page.textContent("#km-deskbar .km-name"), "Studio");
  assert.match(await button("a").getAttribute("class"), /km-current/);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#km-deskbar").length), 1);
  assert.equal(await page.evaluate(() => document.body.classList.contains("km-desk-shift")), true);
  assert.equal(await page.evaluate(() =>
    getComputedStyle(document.documentElement).getPropertyValue("--km-desk-top").trim()), "34px");
  assert.equal(await page.getAttribute("#km-deskbar a", "href"), origin + "/");
});

test("the bar is styled and at the top on a page that forbids inline styles", async () => {
  await page.goto(new URL("/strict", session).href);
  await waitForRoutes();
  const drawn = await page.evaluate(() => {
    const bar = document.getElementById("km-deskbar");
    const style = getComputedStyle(bar);
    return { position: style.position, background: style.backgroundColor, top: bar.getBoundingClientRect().top,
             height: bar.getBoundingClientRect().height, bodyTop: getComputedStyle(document.body).top };
  });
  assert.deepEqual(drawn, { position: "fixed", background: "rgb(17, 29, 42)", top: 0, height: 34, bodyTop: "34px" });
});

test("a failed switch stays readable, then a good answer clears it", async () => {
  await page.clock.install();
  await page.goto(session);
  await waitForRoutes();
  await page.route("**/__desk/use", (route) => route.fulfill({ status: 404, body: '{"ok":false}' }));
  const text = `Could not switch to ${labels.b}. It may have been removed on the desk.`;
  // The failure polls at once; its answer must leave the message up.
  await page.evaluate(() => { document.querySelector("#km-deskbar button").dataset.old = "1"; });
  await button("b").click();
  await waitForNote(text);
  // Painted by that poll: the buttons are new, the message is still there.
  await harness.present(page.locator("#km-deskbar button").first().and(page.locator(":not([data-old])")));
  assert.equal(await note(), text);
  assert.match(await page.getAttribute("#km-deskbar .km-note", "class"), /km-problem/);

  // Later polls clear it once five seconds have passed.
  await page.clock.runFor(4000);
  assert.equal(await note(), text);
  await page.clock.runFor(7000);
  await waitForNote("");
  await page.unroute("**/__desk/use");
});

test("clicking another route switches to it and reloads", async () => {
  await page.goto(session);
  await waitForRoutes();
  const used = page.waitForRequest((r) => r.url().endsWith("/__desk/use"));
  await button("b").click();
  assert.equal((await used).postData(), JSON.stringify({ route_id: ids.b }));
  await harness.present(page.locator("#who").filter({ hasText: harness.exactly("B") }));
  await harness.present(page.locator("#km-deskbar button.km-current").first().filter({ hasText: /./s }));
  assert.match(await button("b").getAttribute("class"), /km-current/);
  // Clicking the route in use sends nothing.
  let sent = false;
  page.on("request", (r) => { if (r.url().endsWith("/__desk/use")) sent = true; });
  await button("b").click();
  assert.equal(sent, false);
});

test("a failover shows its notice", async () => {
  await pcs.b.stop();
  await page.goto(session);
  assert.equal(await who(), "A");
  await waitForNote(`Moved to ${labels.a} \u00b7 ${labels.b} stopped answering`);
  await pcs.b.start();
});

test("the desk not answering is shown, and cleared once it answers", async () => {
  await page.clock.install();
  await page.goto(session);
  // The notice of the failover before is shown once; the outage replaces it.
  await waitForNote(`Moved to ${labels.a} \u00b7 ${labels.b} stopped answering`);
  await page.route("**/__desk/status", (route) => route.abort());
  await page.clock.runFor(5000);
  await waitForNote("The desk is not answering.");
  await page.unroute("**/__desk/status");
  await page.clock.runFor(5000);
  await waitForNote("");
});

test("the route-failure page counts down and reloads", async () => {
  await pcs.a.stop();
  await pcs.b.stop();
  await page.clock.install();
  const response = await page.goto(session);
  assert.equal(response.status(), 502);
  assert.equal(await page.getAttribute("html", "data-km-error"), "1");
  assert.equal(await page.locator("#km-deskbar").count(), 0);
  assert.equal(await page.textContent("#countdown"), "Retrying in 10 s");
  await page.clock.runFor(1000);
  assert.equal(await page.textContent("#countdown"), "Retrying in 9 s");
  await pcs.a.start();
  const reloaded = page.waitForRequest((r) => r.url() === session && r.isNavigationRequest());
  await page.clock.runFor(9000);
  await reloaded;
});

