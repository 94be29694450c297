// The live editor's page: the rollups laid out from /api/layout, each
// control bound to its parameter by internal name (data-param), every change
// sent in order through the JSON API, and the preview rendered again after
// each: a coarse picture first, then the full one.
"use strict";

const api = {
  async json(method, path, body, type = "application/json") {
    const response = await fetch(path, {method, body, headers: body ? {"Content-Type": type} : {}});
    const reply = await response.json();
    if (!response.ok) throw new Error(reply.error || response.statusText);
    return reply;
  },
  get: (path) => api.json("GET", path),
  post: (path, value) => api.json("POST", path, value === undefined ? undefined : JSON.stringify(value)),
};

const byParam = new Map();  // internal name -> {kind, element, info}
let params = new Map();     // internal name -> the parameter as the API gives it

function status(text, error = false) {
  const line = document.getElementById("status");
  line.textContent = text;
  line.classList.toggle("error", error);
}

// ---- Changes, applied one after another ----------------------------------------

// Changes go to the server strictly in order. A change still waiting to be
// sent is replaced by a newer one of the same key (the colour picker and the
// spinners send many), so the queue never holds stale work; a change without
// a key (undo, redo, a scene) is never replaced.
const queue = [];
let sending = false;

function change(key, send) {
  const last = queue[queue.length - 1];
  if (key && last && last.key === key) last.send = send;
  else queue.push({key, send});
  if (!sending) drain();
}

async function drain() {
  sending = true;
  while (queue.length) {
    const {send} = queue.shift();
    try {
      const reply = await send();
      applyState(reply.state);
      status((reply.warnings || []).join("; "));
      refreshPreview();
    } catch (e) {
      status(e.message, true);
      applyState(await api.get("/api/params"));
    }
  }
  sending = false;
}

function setParam(name, value) {
  change("param:" + name, () => api.post("/api/param", {name, value}));
}

// ---- Showing values -------------------------------------------------------------------

/// A number as a spinner shows it: seven significant digits, no trailing zeros.
function shownNumber(value) {
  return String(Number(value.toPrecision(7)));
}

function hex(rgb) {
  const level = (c) => Math.round(Math.min(1, Math.max(0, c)) * 255).toString(16).padStart(2, "0");
  return "#" + rgb.map(level).join("");
}

function applyState(state) {
  params = new Map(state.params.map((p) => [p.name, p]));
  for (const [name, control] of byParam) {
    const p = params.get(name);
    if (control.kind === "mapbutton") showMap(control.element, state.maps[name]);
    else if (p) showValue(control, p);
  }
  document.getElementById("frame").value = state.frame;
  document.getElementById("undo").disabled = state.undo === 0;
  document.getElementById("redo").disabled = state.redo === 0;
}

function showValue(control, p) {
  const el = control.element;
  switch (control.kind) {
    case "edit": {
      // While the user types, a number that reads as the stored one stays as
      // typed; one the block held to something else shows what was stored.
      const typed = Number(el.value);
      const close = el.value !== "" && Math.abs(typed - p.shown) <= 1e-6 * Math.max(1, Math.abs(p.shown));
      if (document.activeElement !== el || !close) el.value = shownNumber(p.shown);
      if (p.range) [el.min, el.max] = p.range;
      el.step = p.step || (p.type === "int" ? 1 : "any");
      el.title = p.displayName + (p.unit ? " (" + p.unit + ")" : "");
      break;
    }
    case "checkbox":
      el.checked = p.stored !== 0;
      break;
    case "swatch":
      el.value = hex(p.stored);
      el.title = p.displayName + ": " + p.stored.join(", ");
      break;
  }
}

function showMap(select, map) {
  const image = select.querySelector("option[value=image]");
  image.textContent = map.source === "image" ? map.name : "Image...";
  select.value = map.source === "image" || map.source === "checker" ? map.source : "none";
}

// ---- The rollups ------------------------------------------------------------------------

function place(el, item) {
  el.style.left = item.x + "px";
  el.style.top = item.y + "px";
  el.style.width = item.w + "px";
  el.style.height = item.h + "px";
  return el;
}

/// Dialog text with its mnemonic marks taken out ("&&" is an ampersand).
function caption(text) {
  return text.replace(/&(&?)/g, "$1");
}

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text) el.textContent = text;
  return el;
}

function bind(el, name, kind) {
  el.dataset.param = name;
  byParam.set(name, {kind, element: el});
}

const builders = {
  label(item) {
    const align = ["", " center", " right"][item.align] || "";
    return element("div", "label" + align, caption(item.text));
  },
  group(item) {
    const el = element("div", "group");
    if (item.text) el.append(element("span", "", caption(item.text)));
    return el;
  },
  checkbox(item) {
    const el = element("label", "check");
    const box = element("input");
    box.type = "checkbox";
    el.append(box, caption(item.text));
    if (item.param) {
      bind(box, item.param, "checkbox");
      box.addEventListener("change", () => setParam(item.param, box.checked));
    }
    return el;
  },
  button(item) {
    const el = element("button", "plain", caption(item.text));
    el.type = "button";
    el.disabled = true;
    return el;
  },
  edit(item) {
    const el = element("input", "edit");
    el.type = "number";
    if (item.param) {
      bind(el, item.param, "edit");
      const send = () => {
        if (el.value !== "" && Number.isFinite(el.valueAsNumber)) setParam(item.param, el.valueAsNumber);
      };
      el.addEventListener("input", send);
      el.addEventListener("change", () => {
        const p = params.get(item.param);
        if (p) el.value = shownNumber(p.shown);
      });
      el.addEventListener("keydown", (e) => {
        if (e.key === "Enter") el.blur();
      });
    }
    return el;
  },
  spinner(item, rollup) {
    // The arrows of the edit field just left of it, which carries the name.
    const el = element("div", "spinner");
    const field = rollup.items.filter((i) => i.kind === "edit" && i.param && Math.abs(i.y - item.y) < 4 && i.x < item.x)
      .sort((a, b) => b.x - a.x)[0];
    for (const [text, direction] of [["\u25b2", 1], ["\u25bc", -1]]) {
      const arrow = element("button", "", text);
      arrow.type = "button";
      arrow.tabIndex = -1;
      if (field) {
        arrow.dataset.spin = field.param;
        arrow.addEventListener("click", () => {
          const input = byParam.get(field.param).element;
          if (direction > 0) input.stepUp(); else input.stepDown();
          input.dispatchEvent(new Event("input"));
        });
      }
      el.append(arrow);
    }
    return el;
  },
  swatch(item) {
    const el = element("input", "swatch");
    el.type = "color";
    if (item.param) {
      bind(el, item.param, "swatch");
      el.addEventListener("input", () => {
        const rgb = [1, 3, 5].map((i) => parseInt(el.value.substr(i, 2), 16) / 255);
        setParam(item.param, rgb);
      });
    }
    return el;
  },
  mapbutton(item) {
    const el = element("select", "mapbutton");
    for (const [value, text] of [["none", "None"], ["checker", "Checker"], ["image", "Image..."]]) {
      const option = element("option", "", text);
      option.value = value;
      el.append(option);
    }
    if (item.param) {
      bind(el, item.param, "mapbutton");
      el.addEventListener("change", () => {
        if (el.value === "image") return chooseImage(item.param);
        change("map:" + item.param, () => api.post("/api/map/" + item.param, {source: el.value}));
      });
    }
    return el;
  },
  unknown(item) {
    return element("div", "unknown", item.text);
  },
};

function chooseImage(slot) {
  const input = document.getElementById("map-file");
  input.value = "";
  const restore = () => api.get("/api/params").then(applyState);
  input.oncancel = restore;
  input.onchange = () => {
    const file = input.files[0];
    if (!file) return restore();
    change("map:" + slot, async () =>
      api.json("POST", "/api/map/" + slot + "?name=" + encodeURIComponent(file.name), file, "image/png"));
  };
  input.click();
}

function buildRollups(layout) {
  const panel = document.getElementById("panel");
  for (const rollup of layout.rollups) {
    const box = element("div", "rollup" + (rollup.rolledUp ? " closed" : ""));
    box.style.width = rollup.width + "px";
    const title = element("button", "title", rollup.title);
    title.type = "button";
    title.addEventListener("click", () => box.classList.toggle("closed"));
    const dialog = element("div", "dialog");
    dialog.style.height = rollup.height + "px";
    for (const item of rollup.items) dialog.append(place(builders[item.kind](item, rollup), item));
    box.append(title, dialog);
    panel.append(box);
  }
}

// ---- The preview --------------------------------------------------------------------------

// Each refresh supersedes the one before: its requests are aborted, and the
// server stops a render that a newer request overtakes (204, no picture).
// Renders cost: the server answers them only with the editor's header.
const costly = {"X-Grazel-Editor": "1"};
let previewRun = 0;
let previewAbort = null;

async function refreshPreview() {
  const run = ++previewRun;
  if (previewAbort) previewAbort.abort();
  const abort = (previewAbort = new AbortController());
  const mode = document.getElementById("view-mode").value;
  const output = document.getElementById("output").value;
  const size = mode === "sample" ? [768, 384] : [512, 512];
  const img = document.getElementById("preview");
  img.style.width = size[0] + "px";
  img.style.height = size[1] + "px";
  for (const quality of ["coarse", "full"]) {
    const query = new URLSearchParams({view: mode, output, size: size.join("x"), quality});
    let blob;
    try {
      const response = await fetch("/api/preview?" + query, {signal: abort.signal, headers: costly});
      if (response.status !== 200) return;
      blob = await response.blob();
    } catch {
      return;  // aborted by a newer refresh
    }
    if (run !== previewRun) return;
    const old = img.src;
    img.src = URL.createObjectURL(blob);
    img.dataset.quality = quality;
    if (old) URL.revokeObjectURL(old);
  }
}

// ---- The toolbar ----------------------------------------------------------------------------

function wireToolbar() {
  const frame = document.getElementById("frame");
  frame.addEventListener("change", () => {
    const n = Number(frame.value);
    if (Number.isInteger(n)) change("frame", () => api.post("/api/frame", {frame: n}));
  });
  document.getElementById("view-mode").addEventListener("change", refreshPreview);
  // The sphere shows the colour output; the other outputs show on the tile.
  document.getElementById("output").addEventListener("change", (e) => {
    if (e.target.value !== "color") document.getElementById("view-mode").value = "tile";
    refreshPreview();
  });
  const undo = () => change(null, () => api.post("/api/undo"));
  const redo = () => change(null, () => api.post("/api/redo"));
  document.getElementById("undo").addEventListener("click", undo);
  document.getElementById("redo").addEventListener("click", redo);
  document.addEventListener("keydown", (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== "z") return;
    if (e.target instanceof HTMLInputElement && e.target.type === "number") return;  // the field's own
    e.preventDefault();
    if (e.shiftKey) redo(); else undo();
  });
  const open = document.getElementById("open-scene");
  open.addEventListener("change", () => {
    const file = open.files[0];
    if (!file) return;
    change(null, async () => api.json("POST", "/api/scene", await file.text()));
    open.value = "";
  });
  document.getElementById("bake").addEventListener("click", async () => {
    const query = new URLSearchParams({
      output: document.getElementById("output").value,
      size: document.getElementById("bake-size").value,
      format: document.getElementById("bake-format").value,
    });
    try {
      const response = await fetch("/api/bake?" + query, {headers: costly});
      if (!response.ok) throw new Error((await response.json()).error || response.statusText);
      const link = element("a");
      link.href = URL.createObjectURL(await response.blob());
      link.download = "grazel-" + query.get("output") + "." + query.get("format");
      link.click();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    } catch (e) {
      status("bake: " + e.message, true);
    }
  });
}

async function start() {
  try {
    const [layout, state] = await Promise.all([api.get("/api/layout"), api.get("/api/params")]);
    buildRollups(layout);
    wireToolbar();
    applyState(state);
    document.body.dataset.ready = "true";
    refreshPreview();
  } catch (e) {
    status("cannot reach the editor: " + e.message, true);
  }
}

start();
