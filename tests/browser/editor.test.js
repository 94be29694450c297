// The live editor's page in a real browser: Debian's Chromium, headless,
// driven through playwright-core (no browser of its own). Each test starts
// `grazel serve` on a free port and finds the controls by their parameter's
// internal name, as scripts do.
//
//   GRAZEL_BIN        the tool (default: build/default/bin/grazel)
//   CHROMIUM          the browser (default: /usr/bin/chromium)
//   GRAZEL_SCREENSHOT where to write a picture of the page (none if unset)
import {spawn} from "node:child_process";
import {readFile} from "node:fs/promises";
import path from "node:path";
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {fileURLToPath} from "node:url";

const {chromium} = await import("playwright-core").catch(() => {
  throw new Error("playwright-core is not installed: run npm ci --prefix tests/browser");
});

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const grazel = process.env.GRAZEL_BIN || path.join(root, "build/default/bin/grazel");
const executablePath = process.env.CHROMIUM || "/usr/bin/chromium";

// Servers still running; a test that fails leaves its own, which `after`
// ends, so that a failure is reported instead of keeping node waiting.
const running = new Set();

/// `grazel serve --port 0`, answered once it has printed its URL.
async function startServer() {
  const child = spawn(grazel, ["serve", "--port", "0"], {stdio: ["ignore", "pipe", "inherit"]});
  running.add(child);
  child.on("exit", () => running.delete(child));
  const url = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = out.match(/http:\/\/127\.0\.0\.1:\d+\//);
      if (match) resolve(match[0]);
    });
    child.on("exit", (code) => reject(new Error(`grazel serve ended (${code}) before serving`)));
    child.on("error", reject);
  });
  return {
    url,
    // As the page asks: costly requests carry the editor's header.
    api: async (route, init) =>
      fetch(new URL(route, url), {...init, headers: {"X-Grazel-Editor": "1", ...init?.headers}}),
    params: async () => {
      const state = await (await fetch(new URL("/api/params", url))).json();
      return Object.fromEntries(state.params.map((p) => [p.name, p]));
    },
    // Ctrl-C: the server stops cleanly, with status 0.
    stop: async () => {
      const done = new Promise((resolve) => child.on("exit", (code, signal) => resolve({code, signal})));
      child.kill("SIGINT");
      assert.deepEqual(await done, {code: 0, signal: null});
    },
  };
}

// launch() gives the browser a fresh profile of its own in a temporary
// directory, removed when it closes (and passes --no-sandbox itself).
let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath,
    args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
});
after(async () => {
  await browser?.close();
  for (const child of running) child.kill("SIGKILL");
});

/// A page of the editor at `server`, once its rollups and first full
/// picture are in; page errors and console errors fail the test.
async function openEditor(server) {
  const context = await browser.newContext({acceptDownloads: true, viewport: {width: 1240, height: 640}});
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  await page.goto(server.url);
  await page.waitForSelector("body[data-ready=true]");
  await fullPicture(page);
  return {page, errors, context};
}

/// The preview's bytes once the full picture that follows the last change
/// is shown (the coarse one comes first).
async function fullPicture(page, unlike) {
  for (;;) {
    await page.waitForFunction(() => document.getElementById("preview").dataset.quality === "full");
    // The quality and the picture are read in one step of the page's script:
    // a newer coarse picture may have come since the wait. Null where it has,
    // or where a newer picture replaced (and released) this one meanwhile.
    const bytes = await page.evaluate(async () => {
      const img = document.getElementById("preview");
      if (img.dataset.quality !== "full") return null;
      try {
        const response = await fetch(img.src);
        return Array.from(new Uint8Array(await response.arrayBuffer()));
      } catch {
        return null;
      }
    });
    if (bytes && (!unlike || Buffer.compare(Buffer.from(bytes), unlike) !== 0)) return Buffer.from(bytes);
    await page.waitForTimeout(20);
  }
}

const control = (page, name) => page.locator(`[data-param="${name}"]`);

test("the rollups come from the dialog templates, About rolled up", async () => {
  const server = await startServer();
  const {page, errors, context} = await openEditor(server);
  const titles = await page.locator(".rollup > .title").allTextContents();
  assert.deepEqual(titles, ["About", "Grazel Parameters", "Coordinates"]);
  assert.equal(await page.locator(".rollup").first().locator(".dialog").isVisible(), false);
  for (const name of ["numScratches", "minAngle", "layer", "color1", "map1", "coords.uTiling"])
    assert.equal(await control(page, name).count(), 1, name);
  assert.equal(await control(page, "minAngle").getAttribute("step"), "0.5");
  assert.equal(await control(page, "numScratches").inputValue(), "75");
  if (process.env.GRAZEL_SCREENSHOT) await page.screenshot({path: process.env.GRAZEL_SCREENSHOT});
  assert.deepEqual(errors, []);
  await context.close();
  await server.stop();
});

test("every change re-renders the preview and the API agrees", async () => {
  const server = await startServer();
  const {page, errors, context} = await openEditor(server);
  let picture = await fullPicture(page);

  // Typing a count.
  await control(page, "numScratches").fill("2000");
  picture = await fullPicture(page, picture);
  assert.equal((await server.params()).numScratches.stored, 2000);

  // The arrow keys step by the spinner's step.
  await control(page, "numScratches").press("ArrowUp");
  picture = await fullPicture(page, picture);
  assert.equal((await server.params()).numScratches.stored, 2001);
  await control(page, "maxAngle").press("ArrowUp");
  picture = await fullPicture(page, picture);
  assert.equal((await server.params()).maxAngle.shown.toFixed(4), "5.5000");

  // A minimum above its maximum is held to it, and the field shows so.
  await control(page, "minLength").fill("0.9");
  await page.waitForFunction(() => document.querySelector('[data-param="minLength"]').value === "0.4");
  assert.equal((await server.params()).minLength.stored, 0.4);
  picture = await fullPicture(page, picture);

  // Layer on.
  await control(page, "layer").check();
  picture = await fullPicture(page, picture);
  assert.equal((await server.params()).layer.stored, 1);

  // A colour from the picker.
  await control(page, "color1").fill("#ff8000");
  picture = await fullPicture(page, picture);
  assert.deepEqual((await server.params()).color1.stored.map((c) => Math.round(c * 255)), [255, 128, 0]);

  // Undo takes the colour back, and the page follows.
  await page.click("#undo");
  await page.waitForFunction(() => document.querySelector('[data-param="color1"]').value === "#000000");
  assert.deepEqual((await server.params()).color1.stored, [0, 0, 0]);
  await fullPicture(page, picture);

  // A sub-map: the checker.
  await control(page, "map1").selectOption("checker");
  await page.waitForFunction(async () => (await (await fetch("/api/params")).json()).maps.map1.source === "checker");

  assert.deepEqual(errors, []);
  await context.close();
  await server.stop();
});

test("a saved scene opens in a fresh server to the same picture", async () => {
  const first = await startServer();
  const a = await openEditor(first);
  let picture = await fullPicture(a.page);
  await control(a.page, "numScratches").fill("1500");
  picture = await fullPicture(a.page, picture);
  await control(a.page, "color2").fill("#3366cc");
  picture = await fullPicture(a.page, picture);
  await control(a.page, "coords.uTiling").fill("2");
  picture = await fullPicture(a.page, picture);
  const [download] = await Promise.all([a.page.waitForEvent("download"), a.page.click("#save-scene")]);
  const scene = await download.path();
  const expected = Buffer.from(await (await first.api("/api/preview")).arrayBuffer());

  const second = await startServer();
  const b = await openEditor(second);
  const defaults = await fullPicture(b.page);
  await b.page.setInputFiles("#open-scene", scene);
  const opened = await fullPicture(b.page, defaults);
  assert.deepEqual(opened, picture);  // the page shows what the first one showed
  const served = Buffer.from(await (await second.api("/api/preview")).arrayBuffer());
  assert.deepEqual(served, expected);
  assert.equal(await control(b.page, "numScratches").inputValue(), "1500");
  assert.equal((await readFile(scene, "utf8")), await (await second.api("/api/scene")).text());

  assert.deepEqual([...a.errors, ...b.errors], []);
  await a.context.close();
  await b.context.close();
  await first.stop();
  await second.stop();
});
