// Machine sessions in headless Chromium, against the built program started
// headless, with fake PCs in this process. Only 127.0.0.0/8 addresses.
//   node sessions.test.mjs [path/to/tarvel-desk]

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as harness from "./harness.mjs";

const chromium = await harness.loadPlaywright();

const here = path.dirname(fileURLToPath(import.meta.url));
const program = process.argv[2] || process.env.TARVEL_DESK_PROGRAM || path.join(here, "../../build/tarvel-desk");

let home, desk, origin, context;
const pcs = [];

const act = (body) => harness.act(origin, body);

// A fake PC on 127.0.0.1. "/login" sets the cookie sid={name}; every other
// path answers with the Cookie header it got. A WebSocket is accepted, as
// Cockpit does, only with an Origin that names the Host the PC was asked for,
// and then says "hello from {name}".
async function fakePc(name) {
  const pc = { name, cookies: [], origins: [] };
  pc.server = http.createServer((req, res) => {
    pc.cookies.push(req.headers.cookie || "");
    const headers = { "Content-Type": "text/plain", "Cache-Control": "no-store" };
    if (req.url === "/login") headers["Set-Cookie"] = `sid=${name}; Path=/; HttpOnly`;
    res.writeHead(200, headers);
    res.end(req.url === "/login" ? "signed in" : req.headers.cookie || "");
  });
  pc.server.on("upgrade", (req, socket) => {
    pc.origins.push(req.headers.origin || "");
    if (req.headers.origin !== "http://" + req.headers.host) {
      socket.end("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const accept = createHash("sha1")
      .update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
      .digest("base64");
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const text = Buffer.from("hello from " + name);
    socket.write(Buffer.concat([Buffer.from([0x81, text.length]), text]));
    socket.on("error", () => {});
  });
  await new Promise((resolve) => pc.server.listen(0, "127.0.0.1", resolve));
  pc.origin = `http://127.0.0.1:${pc.server.address().port}`;
  pcs.push(pc);
  return pc;
}

// Adds a machine with one route per PC; gives its id and route ids.
async function addMachine(name, first, ...more) {
  let reply = await act({ op: "add_machine", name, origin: first.origin, kind: "auto" });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  const id = reply.machines.find((m) => m.routes.some((r) => r.origin === first.origin)).id;
  for (const pc of more) {
    reply = await act({ op: "add_route", id, origin: pc.origin });
    assert.equal(reply.ok, true, JSON.stringify(reply));
  }
  const machine = reply.machines.find((m) => m.id === id);
  return { id, routes: machine.routes.map((r) => r.id) };
}

async function open(id, routeId) {
  const reply = await act({ op: "open", id, route_id: routeId });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(reply.browser, false);
  return reply.url;
}

// Waits until the first input matching `selector` holds `value`. No selector
// sees an input's current value, so it is read from here once a frame.
async function waitForValue(page, selector, value) {
  const input = page.locator(selector).first();
  const deadline = Date.now() + 30000;
  while ((await input.inputValue()) !== value) {
    if (Date.now() > deadline) throw new Error(`${selector} never held ${JSON.stringify(value)}`);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  }
}

async function bodyOf(page, url) {
  const response = await page.goto(url);
  assert.equal(response.status(), 200, url);
  return page.textContent("body");
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), "tarvel-sessions-"));
  ({ desk, origin } = await harness.startDesk(program, home));
  context = await harness.launch(chromium, home);
});

after(async () => {
  if (context) await context.close();
  if (desk && desk.exitCode === null) desk.kill("SIGINT");
  for (const pc of pcs) pc.server.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

test("two machines with the same cookie name keep their sign-ins apart", async () => {
  const a = await fakePc("a"), b = await fakePc("b");
  const ma = await addMachine("Alpha", a), mb = await addMachine("Beta", b);
  const urlA = await open(ma.id, ma.routes[0]), urlB = await open(mb.id, mb.routes[0]);
  assert.notEqual(new URL(urlA).hostname, new URL(urlB).hostname, "one host per machine");
  assert.match(new URL(urlA).hostname, /^127\./);
  assert.notEqual(new URL(urlA).hostname, "127.0.0.1");

  const pageA = await context.newPage(), pageB = await context.newPage();
  assert.equal(await bodyOf(pageA, urlA + "login"), "signed in");
  assert.equal(await bodyOf(pageB, urlB + "login"), "signed in");
  // Signing in to B did not sign A out, and neither sees the other's cookie.
  assert.equal(await bodyOf(pageA, urlA + "me"), "sid=a");
  assert.equal(await bodyOf(pageB, urlB + "me"), "sid=b");
  assert.ok(a.cookies.every((c) => !c.includes("sid=b")), a.cookies.join(" | "));
  assert.ok(b.cookies.every((c) => !c.includes("sid=a")), b.cookies.join(" | "));
  await pageA.close();
  await pageB.close();
});

test("a WebSocket that checks its Origin works on either route, with nothing set", async () => {
  const first = await fakePc("first"), second = await fakePc("second");
  const m = await addMachine("Cockpit", first, second);
  const url = await open(m.id, m.routes[0]);
  const page = await context.newPage();
  await bodyOf(page, url + "app");
  const greet = () =>
    page.evaluate(
      () =>
        new Promise((resolve) => {
          const ws = new WebSocket(location.origin.replace("http", "ws") + "/socket");
          ws.onmessage = (e) => { resolve(e.data); ws.close(); };
          ws.onerror = () => resolve("failed");
        }),
    );
  assert.equal(await greet(), "hello from first");

  // What the desk bar does when the user picks the other route.
  const status = await page.evaluate(
    (routeId) => fetch("/__desk/use", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ route_id: routeId }),
    }).then((r) => r.status),
    m.routes[1],
  );
  assert.equal(status, 204);
  assert.equal(await greet(), "hello from second");
  assert.deepEqual(first.origins, [first.origin]);
  assert.deepEqual(second.origins, [second.origin]);
  await page.close();
});

test("the desk page names the machine's own address", async () => {
  const pc = await fakePc("shown");
  const m = await addMachine("Shown", pc);
  const url = await open(m.id, m.routes[0]);
  const page = await context.newPage();
  await page.goto(origin + "/");
  await page.waitForSelector("#rail .machine");
  await page.locator("#rail .machine", { hasText: "Shown" }).click();
  await waitForValue(page, "main input.name", "Shown");
  const foot = await page.textContent("main footer.machine-foot");
  assert.ok(foot.includes(`keeps this machine at ${new URL(url).host},`), foot);
  await page.close();
});
