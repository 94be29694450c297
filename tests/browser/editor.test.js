// The live editor's page in a real browser: Debian's Chromium, headless,
// driven through playwright-core (no browser of its own). Each test starts
// `grazel serve` on a free port and finds the controls by their parameter's
// internal name, as scripts do; edits are typed as a person types them, a
// key at a time.
//
//   GRAZEL_BIN        the tool (default: build/default/bin/grazel)
//   CHROMIUM          the browser (default: /usr/bin/chromium)
//   GRAZEL_SCREENSHOT where to write a picture of the page at the defaults;
//                     beside it NAME-1024x768.png (the page in a window of that
//                     size) and NAME-held.png (a held value's note). None if unset.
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

/// Where the picture called `name` goes ("" for the page at the defaults), or null.
function screenshotPath(name) {
  const first = process.env.GRAZEL_SCREENSHOT;
  if (!first) return null;
  if (!name) return first;
  const {dir, name: base, ext} = path.parse(first);
  return path.join(dir, `${base}-${name}${ext || ".png"}`);
}

// What a person does between keys.
const keyDelay = 100;

// The editor's own requests: scripts name themselves as the page does.
const editorHeaders = {"X-Grazel-Editor": "1"};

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
  const state = async () => (await fetch(new URL("/api/params", url))).json();
  return {
    url,
    api: async (route, init = {}) => fetch(new URL(route, url), {...init, headers: {...editorHeaders, ...init.headers}}),
    state,
    params: async () => Object.fromEntries((await state()).params.map((p) => [p.name, p])),
    // Ctrl-C: the server stops cleanly, with status 0.
    stop: async () => {
      const done = new Promise((resolve) => child.on("exit", (code, signal) => resolve({code, signal})));
      child.kill("SIGINT");
      assert.deepEqual(await done, {code: 0, signal: null});
    },
  };
}

/// Polls `check` until it answers something other than undefined, and
/// answers that; fails naming `what` if it has not within the time given.
async function waitFor(what, check, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 15));
  }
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
/// picture are in; page errors and console errors fail the test. `requests`
/// lists the page's requests to the API in the order it made them.
async function openEditor(server, viewport = {width: 1240, height: 640}) {
  const context = await browser.newContext({acceptDownloads: true, viewport});
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith("/api/"))
      requests.push({method: r.method(), path: url.pathname, headers: r.headers(), body: r.postData()});
  });
  await page.goto(server.url);
  await page.waitForSelector("body[data-ready=true]");
  await fullPicture(page);
  return {page, errors, requests, context};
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

/// A field's number replaced as a person does it: a click (which selects
/// the number), the new one a key at a time, then `commit` (Tab or Enter).
async function typeInto(page, field, text, commit) {
  await field.click();
  await field.pressSequentially(text, {delay: keyDelay});
  if (commit) await field.press(commit);
}

/// The shown value of every parameter, as the page's fields show numbers.
const shownValues = (state) => Object.fromEntries(state.params.map((p) => [p.name, JSON.stringify(p.shown)]));
const shown = (n) => String(Number(n.toPrecision(7)));

/// The state once the server has applied `count` more changes than `from`.
const afterChanges = (server, from, count = 1) =>
  waitFor(`change ${from.version + count}`, async () => {
    const s = await server.state();
    return s.version >= from.version + count ? s : undefined;
  });

/// The state once the server has `undo` steps to take back.
const withUndo = (server, what, undo) =>
  waitFor(what, async () => {
    const s = await server.state();
    return s.undo === undo ? s : undefined;
  });

test("the rollups come from the dialog templates, About rolled up", async () => {
  const server = await startServer();
  const {page, errors, context} = await openEditor(server);
  const titles = await page.locator(".rollup > .title").allTextContents();
  assert.deepEqual(titles, ["About", "Grazel Parameters", "Coordinates"]);
  assert.equal(await page.locator(".rollup").first().locator(".dialog").isVisible(), false);
  for (const name of ["numScratches", "minAngle", "layer", "color1", "map1", "coords.uTiling"])
    assert.equal(await control(page, name).count(), 1, name);
  assert.equal(await control(page, "numScratches").inputValue(), "75");
  if (screenshotPath("")) await page.screenshot({path: screenshotPath("")});
  assert.deepEqual(errors, []);
  await context.close();
  await server.stop();
});

// Every number field of the rollups, typed into at a person's pace and
// committed with Tab or Enter: what is stored is what was typed, or a value
// held by its range or its pair that the field shows held, with a note.
// clang-format off
const typed = [
  // field              text      commit   stored  held note, and the status line
  ["numScratches",      "2000",   "Tab",   2000],
  ["scale",             "150",    "Enter", 150],
  ["maxLength",         "0.3",    "Tab",   0.3],
  ["minLength",         "0.9",    "Enter", 0.3,    /^held: not above Max Length$/],
  ["maxWidth",          "0.0015", "Tab",   0.0015],
  ["minWidth",          "0.0005", "Enter", 0.0005],
  ["maxDepth",          "0.5",    "Tab",   0.5],
  ["minDepth",          "0.05",   "Tab",   0.05],
  ["minAngle",          "-30",    "Enter", -30],
  ["maxAngle",          "200",    "Tab",   180,    /^held: 0° to 180°$/],
  ["seed",              "20000",  "Tab",   20000],
  // Held to its range, then by its pair: said once, with what it ended at.
  ["minLength",         "5",      "Tab",   0.3,    /^held: not above Max Length$/,
   /^Min Length 5 was held to 0\.3 \(not above Max Length\)$/],
  ["coords.uOffset",    "0.25",   "Tab",   0.25],
  ["coords.uTiling",    "2",      "Enter", 2],
  ["coords.vOffset",    "-0.5",   "Tab",   -0.5],
  ["coords.vTiling",    "3",      "Enter", 3],
  ["coords.angle",      "45",     "Tab",   45],
  ["coords.blur",       "0",      "Enter", 0.01,   /^held: 0.01 to 100$/],
  ["coords.mapChannel", "3",      "Tab",   3],
];
// clang-format on

test("numbers typed at a person's pace are stored as typed or visibly held, one undo step each", async () => {
  const server = await startServer();
  const {page, errors, requests, context} = await openEditor(server);
  const fields = await page.locator("input.edit[data-param]").evaluateAll((all) => all.map((el) => el.dataset.param));
  assert.deepEqual([...new Set(typed.map(([name]) => name))].sort(), fields.sort(), "every number field of the rollups is typed into");

  // Each edit with the state before it, to check its undo against.
  const edits = [];
  const edit = async (what, act, expect) => {
    const before = await server.state();
    await act();
    const after = await afterChanges(server, before);
    // One change for the whole edit: nothing was sent while it was typed.
    assert.equal(after.version, before.version + 1, what + ": one change");
    assert.equal(after.undo, before.undo + 1, what + ": one undo step");
    await expect(after);
    edits.push({what, before, after});
  };

  for (const [name, text, commit, stored, note, said] of typed) {
    const field = control(page, name);
    await edit(`${name} typed ${text}`, () => typeInto(page, field, text, commit), async (state) => {
      const p = state.params.find((q) => q.name === name);
      assert.equal(shown(p.shown), shown(stored), name);
      // Once the page has the answer, the field shows what is stored; a held
      // one says so beside it.
      await page.waitForSelector("main:not([aria-busy])");
      assert.equal(await field.inputValue(), shown(stored), name);
      const notes = page.locator(".note");
      if (note) {
        assert.match(await notes.textContent(), note, name);
        assert.equal(await field.getAttribute("aria-describedby"), await notes.getAttribute("id"));
        assert.ok(await field.evaluate((el) => el.classList.contains("held")), name + " is marked held");
        if (said) assert.match(await page.locator("#status").textContent(), said, name);
        if (name === "minLength" && text === "0.9" && screenshotPath("held"))
          await page.locator(".rollup").nth(1).screenshot({path: screenshotPath("held")});
      } else {
        assert.equal(await notes.count(), 0, name + " has no note");
      }
    });
  }

  // The spinner: arrow keys, an arrow beside the field, the wheel on a
  // focused field; each press or notch apart is an edit of its own.
  const steps = [
    ["numScratches", () => control(page, "numScratches").press("ArrowUp"), 2001],
    ["numScratches", () => control(page, "numScratches").press("ArrowUp"), 2002],
    ["minAngle", () => control(page, "minAngle").press("ArrowDown"), -30.5],
    ["coords.uTiling", () => page.locator('[data-spin="coords.uTiling"][data-direction="1"]').click(), 2.1],
    ["coords.vTiling", async () => {
      await control(page, "coords.vTiling").click();
      await page.mouse.wheel(0, -100);
    }, 3.1],
  ];
  for (const [name, act, stored] of steps) {
    await edit(`${name} stepped to ${stored}`, act, async (state) => {
      assert.equal(shown(state.params.find((p) => p.name === name).shown), shown(stored), name);
      await page.waitForSelector("main:not([aria-busy])");
      assert.equal(await control(page, name).inputValue(), shown(stored), name);
    });
  }

  // Text that is no number is not sent; the field keeps its number and says why.
  const count = control(page, "numScratches");
  const quiet = async (what) => {
    // A request the page made before this one has been seen by now.
    const sent = requests.filter((r) => r.method === "POST").length;
    await page.evaluate(() => fetch("/api/params").then((r) => r.json()));
    assert.equal(requests.filter((r) => r.method === "POST").length, sent, what + " sent nothing");
  };
  const version = (await server.state()).version;
  await typeInto(page, count, "lots", "Tab");
  assert.equal(await count.inputValue(), "2002");
  assert.match(await page.locator(".note").textContent(), /^not a number: kept 2002$/);
  // A comma before three digits may group thousands as well as mark decimals.
  await typeInto(page, count, "1,000", "Tab");
  assert.equal(await count.inputValue(), "2002");
  assert.match(await page.locator(".note").textContent(), /^unclear \(1000 or 1\.000\?\): kept 2002$/);

  // Ctrl+Z in a field with text not yet committed is the text's own undo.
  await typeInto(page, count, "7");
  await count.press("Control+z");
  await waitFor("the text's own undo", async () => (await count.inputValue()) !== "7" || undefined);
  await count.press("Escape");
  assert.equal(await count.inputValue(), "2002");
  await quiet("typing, Tab on text that is no number, and Ctrl+Z in a field being typed in");
  assert.equal((await server.state()).version, version);

  // Otherwise Ctrl+Z is the editor's undo, even in a field: each takes back
  // one edit, and Ctrl+Shift+Z and Ctrl+Y make them again.
  for (const {what, before} of [...edits].reverse()) {
    await count.press("Control+z");
    const state = await withUndo(server, `undo of ${what}`, before.undo);
    assert.deepEqual(shownValues(state), shownValues(before), "undo of " + what);
  }
  await page.waitForSelector("main:not([aria-busy])");
  assert.equal(await count.inputValue(), "75");
  for (const [i, {what, after}] of edits.entries()) {
    await page.keyboard.press(i % 2 ? "Control+y" : "Control+Shift+z");
    const state = await withUndo(server, `redo of ${what}`, after.undo);
    assert.deepEqual(shownValues(state), shownValues(after), "redo of " + what);
  }
  await page.waitForSelector("main:not([aria-busy])");
  assert.equal(await count.inputValue(), "2002");
  assert.deepEqual(errors, []);
  await context.close();
  await server.stop();
});

test("a held arrow key, a drag on the arrows and a run of wheel notches", async (t) => {
  const server = await startServer();
  const {page, errors, requests, context} = await openEditor(server);
  const field = (name) => control(page, name);
  const settled = async (name, check) =>
    waitFor(`${name} to settle`, async () => {
      const text = await field(name).inputValue();
      const p = (await server.params())[name];
      return shown(p.shown) === text && check(p.shown) ? p.shown : undefined;
    });

  // Each burst, with the state before it.
  const bursts = [];
  const burst = async (name, act, check) => {
    const before = await server.state();
    const first = requests.length;
    await act();
    const value = await settled(name, check);
    // Every step went out as a change of the one edit of this burst.
    const sent = requests.slice(first).filter((r) => r.path === "/api/param").map((r) => JSON.parse(r.body));
    assert.ok(sent.length >= 1, name);
    assert.deepEqual(new Set(sent.map((c) => c.name)), new Set([name]));
    const names = new Set(sent.map((c) => c.edit));
    assert.equal(names.size, 1, `${name}: one edit, not ${[...names]}`);
    assert.ok(bursts.every((b) => !names.has(b.edit)), name + ": an edit of its own");
    bursts.push({name, before, value, edit: [...names][0]});
  };
  // The key repeats while held: a step each time.
  await burst("seed", async () => {
    await field("seed").click();
    for (let i = 0; i < 5; ++i) await page.keyboard.down("ArrowUp");
    await page.keyboard.up("ArrowUp");
  }, (v) => v === 5159);
  // A step for the press, then one for each 4 pixels dragged upwards (and
  // more if the arrow repeats first on a slow machine).
  await burst("numScratches", async () => {
    const box = await page.locator('[data-spin="numScratches"][data-direction="1"]').boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, y - 40, {steps: 10});
    await page.mouse.up();
  }, (v) => v >= 86);
  await burst("coords.uOffset", async () => {
    await field("coords.uOffset").click();
    for (let i = 0; i < 3; ++i) await page.mouse.wheel(0, -100);
  }, (v) => shown(v) === "0.03");

  // Needs the server to keep the changes of one `edit` as one undo step;
  // until it does, each step of a burst is a step of its own.
  await t.test("one undo takes back each burst", async () => {
    for (const {name, before} of [...bursts].reverse()) {
      const undo = (await server.state()).undo;
      await page.keyboard.press("Control+z");
      const state = await withUndo(server, `undo of the ${name} burst`, undo - 1);
      assert.deepEqual(shownValues(state), shownValues(before), "undo of the " + name + " burst");
    }
  });

  assert.deepEqual(errors, []);  // no superseded preview logs an error
  await context.close();
  await server.stop();
});

test("previews and bakes are the editor's own requests; the bake is saved from what it fetched", async () => {
  const server = await startServer();
  const {page, errors, requests, context} = await openEditor(server);
  await typeInto(page, page.locator("#bake-size"), "5000", "Tab");
  assert.equal(await page.locator("#bake-size").inputValue(), "4096");
  assert.match(await page.locator(".note").textContent(), /^held: 1 to 4096$/);
  await typeInto(page, page.locator("#bake-size"), "48", "Enter");
  await page.locator("#bake-format").selectOption("png");
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#bake")]);
  assert.equal(download.suggestedFilename(), "grazel-color.png");
  const png = await readFile(await download.path());
  assert.equal(png.toString("latin1", 1, 4), "PNG");
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [48, 48]);
  await page.waitForFunction(() => /^Baked grazel-color\.png/.test(document.getElementById("status").textContent));

  const costly = requests.filter((r) => r.path === "/api/preview" || r.path === "/api/bake");
  assert.ok(costly.some((r) => r.path === "/api/bake"));
  for (const r of costly) assert.equal(r.headers["x-grazel-editor"], "1", r.path);
  assert.deepEqual(errors, []);
  await context.close();
  await server.stop();
});

test("at 1024 x 768 the page fits its window, and every control has a name", async () => {
  const server = await startServer();
  const {page, errors, context} = await openEditor(server, {width: 1024, height: 768});
  const fit = await page.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    window: document.documentElement.clientWidth,
    bake: document.getElementById("bake").getBoundingClientRect().right,
    preview: document.getElementById("preview").getBoundingClientRect().toJSON(),
  }));
  assert.ok(fit.page <= fit.window, `the page is ${fit.page} pixels wide in a window of ${fit.window}`);
  assert.ok(fit.bake <= fit.window, `Bake ends at ${fit.bake}`);
  assert.ok(fit.preview.width < 768, "the preview is scaled down");
  assert.ok(Math.abs(fit.preview.height * 2 - fit.preview.width) <= 2, "the preview keeps its shape");
  if (screenshotPath("1024x768")) await page.screenshot({path: screenshotPath("1024x768")});

  // The name a screen reader gives each control, from the browser's own
  // accessibility tree, with every rollup open.
  await page.locator(".rollup.closed > .title").click();
  const cdp = await context.newCDPSession(page);
  const {root: documentNode} = await cdp.send("DOM.getDocument", {depth: -1});
  const {nodeIds} = await cdp.send("DOM.querySelectorAll", {nodeId: documentNode.nodeId, selector: "input, select, button, a[href]"});
  const unnamed = [];
  const rollupNames = new Map();
  for (const nodeId of nodeIds) {
    const {nodes} = await cdp.send("Accessibility.getPartialAXTree", {nodeId, fetchRelatives: false});
    const {node} = await cdp.send("DOM.describeNode", {nodeId});
    const attributes = Object.fromEntries((node.attributes || []).flatMap((a, i, all) => (i % 2 ? [] : [[a, all[i + 1]]])));
    if (nodes[0].ignored) {
      assert.ok("hidden" in attributes, `${node.localName} ${JSON.stringify(attributes)} is left out of the tree`);
      continue;
    }
    const name = nodes[0].name?.value?.trim();
    const label = `${node.localName} ${attributes.id || attributes["data-param"] || attributes["data-spin"] || ""}`;
    if (!name) unnamed.push(label);
    if (name && (attributes["data-param"] || attributes["data-spin"])) {
      assert.ok(!rollupNames.has(name), `${label} and ${rollupNames.get(name)} are both called ${name}`);
      rollupNames.set(name, label);
    }
  }
  assert.deepEqual(unnamed, []);
  assert.ok(rollupNames.size >= 60, `${rollupNames.size} named controls in the rollups`);
  assert.equal(await control(page, "map1Enabled").getAttribute("aria-label"), "Map 1 enabled");
  assert.deepEqual(errors, []);
  await context.close();
  await server.stop();
});

test("every change re-renders the preview and the API agrees", async () => {
  const server = await startServer();
  const {page, errors, context} = await openEditor(server);
  let picture = await fullPicture(page);

  // A count, typed and committed.
  await typeInto(page, control(page, "numScratches"), "2000", "Enter");
  picture = await fullPicture(page, picture);
  assert.equal((await server.params()).numScratches.stored, 2000);

  // The arrow keys step by the spinner's step.
  await control(page, "numScratches").press("ArrowUp");
  picture = await fullPicture(page, picture);
  assert.equal((await server.params()).numScratches.stored, 2001);
  await control(page, "maxAngle").press("ArrowUp");
  picture = await fullPicture(page, picture);
  assert.equal((await server.params()).maxAngle.shown.toFixed(4), "5.5000");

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
  await typeInto(a.page, control(a.page, "numScratches"), "1500", "Tab");
  picture = await fullPicture(a.page, picture);
  await control(a.page, "color2").fill("#3366cc");
  picture = await fullPicture(a.page, picture);
  await typeInto(a.page, control(a.page, "coords.uTiling"), "2", "Enter");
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

  // A file that is no scene is refused, and the page says which file it was.
  await b.page.setInputFiles("#open-scene", {name: "notes.json", mimeType: "application/json", buffer: Buffer.from("{}")});
  await b.page.waitForFunction(() => document.getElementById("status").classList.contains("error"));
  assert.match(await b.page.locator("#status").textContent(), /^The scene you opened \(notes\.json\): /);
  // The refusal is the one error the browser logs.
  assert.deepEqual(b.errors.filter((e) => !/status of 400/.test(e)), []);

  assert.deepEqual(a.errors, []);
  await a.context.close();
  await b.context.close();
  await first.stop();
  await second.stop();
});
