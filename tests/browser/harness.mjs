// What the browser tests share: the built program started headless with its
// own temporary directories, its JSON actions, and headless Chromium.

import { spawn } from "node:child_process";
import path from "node:path";

export async function loadPlaywright() {
  try {
    return (await import("playwright-core")).chromium;
  } catch {
    console.error("playwright-core is missing: run `npm ci` in tests/browser (scripts/install-deps.sh --browser does)");
    process.exit(77);
  }
}

// Starts the desk with `home` as its home; resolves to { desk, origin }.
export function startDesk(program, home) {
  return new Promise((resolve, reject) => {
    const env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, "config"),
      XDG_DATA_HOME: path.join(home, "data"),
      TARVEL_PUBLIC_ORIGINS: "",
    };
    const desk = spawn(program, ["--no-window"], { env, stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    let started = false;
    const timer = setTimeout(() => reject(new Error("the desk did not start: " + err)), 15000);
    desk.stderr.on("data", (chunk) => {
      err += chunk;
      const m = /tarvel-desk: (http:\/\/127\.0\.0\.1:\d+)\n/.exec(err);
      if (m && !started) {
        started = true;
        clearTimeout(timer);
        resolve({ desk, origin: m[1] });
      }
    });
    desk.on("exit", (code) => reject(new Error(`the desk exited with ${code}: ${err}`)));
  });
}

// One JSON action of the desk page.
export async function act(origin, body) {
  const r = await fetch(origin + "/api/act", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return r.json();
}

export function launch(chromium, home) {
  return chromium.launchPersistentContext(path.join(home, "chromium"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
}

// The tests wait on locators, never page.waitForFunction: that evals its
// predicate in the page at every look after the first, and a page whose
// policy forbids eval refuses it.

// A text filter for exactly `text`, as textContent has it: a string would be
// trimmed and its whitespace folded first.
export function exactly(text) {
  return new RegExp("^" + text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");
}

// `root` while it holds exactly `n` (at least one) elements matching `what`,
// both counts taken in the same look.
export function holding(page, root, what, n) {
  const inner = page.locator(what);
  return page.locator(root).filter({ has: inner.nth(n - 1), hasNot: inner.nth(n) });
}

// Waits until `locator` matches, shown or not.
export function present(locator) {
  return locator.waitFor({ state: "attached" });
}
