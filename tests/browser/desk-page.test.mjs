// The desk page in headless Chromium, against the built program started
// headless with its own temporary directories. Only 127.0.0.x addresses.
//   node desk-page.test.mjs [path/to/tarvel-desk]

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as harness from "./harness.mjs";

const chromium = await harness.loadPlaywright();
const here = path.dirname(fileURLToPath(import.meta.url));
const program = process.argv[2] || process.env.TARVEL_DESK_PROGRAM || path.join(here, "../../build/tarvel-desk");

let home, desk, origin, context, page;

const act = (body) => harness.act(origin, body);

// The rail's machine buttons as their visible names.
async function railNames() {
  return page.$$eval("#rail .machine .top span:first-child", (spans) => spans.map((s) => s.textContent));
}

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), "tarvel-browser-"));
  ({ desk, origin } = await harness.startDesk(program, home));
  context = await harness.launch(chromium, home);
  page = context.pages()[0] || (await context.newPage());
});

after(async () => {
  if (context) await context.close();
  if (desk && desk.exitCode === null) desk.kill("SIGINT");
  if (home) rmSync(home, { recursive: true, force: true });
});

test("the machine list renders from the snapshot", async () => {
  const reply = await act({ op: "add_machine", name: "Den", origin: "http://127.0.0.2:9", kind: "auto" });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  await page.goto(origin + "/");
  await harness.present(harness.holding(page, "#rail", ".machine", 1));
  assert.deepEqual(await railNames(), ["Den"]);
  assert.equal(await page.inputValue("main input.name"), "Den");
  assert.equal(await page.getAttribute("#rail .machine", "aria-current"), "true");
});

test("adding an address posts add_machine and shows the machine", async () => {
  await page.goto(origin + "/");
  await page.waitForSelector("#rail .machine");
  await page.click("#add-pc");
  await page.click("#pair-to-address");
  await page.fill("#addr-name", "Study");
  await page.fill("#addr-origin", "http://127.0.0.3:9");
  const posted = page.waitForRequest((r) => r.url().endsWith("/api/act") && r.method() === "POST");
  await page.click("#addr-go");
  const body = (await posted).postData();
  assert.equal(body, JSON.stringify({ op: "add_machine", name: "Study", origin: "http://127.0.0.3:9", kind: "auto" }));
  await harness.present(harness.holding(page, "#rail", ".machine", 2));
  assert.deepEqual(await railNames(), ["Den", "Study"]);
  assert.equal(await page.isHidden("#addr-overlay"), true);
  // The new machine is the one selected, also after a reload.
  assert.equal(await page.inputValue("main input.name"), "Study");
  await page.reload();
  await page.waitForSelector("main input.name");
  assert.equal(await page.inputValue("main input.name"), "Study");
});

test("a refused action shows its message on the error line", async () => {
  await page.goto(origin + "/");
  await page.waitForSelector("#rail .machine");
  await page.click("#add-pc");
  await page.click("#pair-to-address");
  await page.fill("#addr-origin", "ftp://127.0.0.4");
  const answered = page.waitForResponse((r) => r.url().endsWith("/api/act"));
  await page.click("#addr-go");
  const reply = await (await answered).json();
  assert.equal(reply.ok, false);
  assert.ok(reply.error);
  await harness.present(page.locator("main .error").first().filter({ hasText: harness.exactly(reply.error) }));
  // The dialog stays open for another try.
  assert.equal(await page.isVisible("#addr-overlay"), true);
});

test("a machine name with markup in it is shown as text", async () => {
  const evil = `<img src=x onerror="window.__pwned=1">Evil & "co"`;
  const reply = await act({ op: "add_machine", name: evil, origin: "http://127.0.0.5:9", kind: "auto" });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  const name = reply.machines.find((m) => m.routes.some((r) => r.origin === "http://127.0.0.5:9")).name;
  assert.ok(name.includes("<img"), name);
  await page.goto(origin + "/");
  await harness.present(harness.holding(page, "#rail", ".machine", 3));
  assert.ok((await railNames()).includes(name));
  assert.equal(await page.$$eval("img", (imgs) => imgs.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test("the code field keeps eight letters and digits, upper-cased, as ABCD-1234", async () => {
  await page.goto(origin + "/");
  await page.waitForSelector("#rail .machine");
  await page.click("#add-pc");
  await page.type("#pair-code", "ab c-d12 34xyz");
  assert.equal(await page.inputValue("#pair-code"), "ABCD-1234");
  await page.keyboard.press("Escape");
  assert.equal(await page.isHidden("#pair-overlay"), true);
});

test("the sign-in finishing page", async () => {
  await page.goto(origin + "/signin");
  await harness.present(page.locator("#title").filter({ hasNotText: harness.exactly("Tarvel Desk") }));
  assert.equal(await page.textContent("#title"), "Nothing to finish");

  await page.goto("about:blank");
  const posted = page.waitForRequest((r) => r.url().endsWith("/api/act"));
  await page.goto(origin + "/signin#code=" + "c".repeat(43) + "&state=abcdefghijklmnop");
  assert.equal((await posted).postData(),
    JSON.stringify({ op: "finish_signin", code: "c".repeat(43), state: "abcdefghijklmnop" }));
  await harness.present(page.locator("#title").filter({ hasText: harness.exactly("That didn't work") }));
  assert.equal(await page.textContent("#status"),
    "Tarvel Desk didn't start this sign-in. Start it again from the desk.");
  assert.equal(new URL(page.url()).hash, "");
});
