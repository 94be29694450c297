// The live editor's page: the rollups laid out from /api/layout, each
// control bound to its parameter by internal name (data-param), every edit
// sent in order through the JSON API once the person commits it, and the
// preview rendered again after each: a coarse picture first, then the full one.
"use strict";

// Every request of the page names it as the editor's own: the server renders
// previews and bakes only for requests that carry this header, which a page
// of another origin cannot add (it would take a preflight the server never
// grants).
const editorHeaders = {"X-Grazel-Editor": "1"};

const api = {
  async json(method, path, body, type = "application/json") {
    const headers = body === undefined ? editorHeaders : {...editorHeaders, "Content-Type": type};
    const response = await fetch(path, {method, body, headers});
    const reply = await response.json();
    if (!response.ok) throw new Error(reply.error || response.statusText);
    return reply;
  },
  get: (path) => api.json("GET", path),
  post: (path, value) => api.json("POST", path, value === undefined ? undefined : JSON.stringify(value)),
};

const byParam = new Map();  // internal name -> {kind, element, field}
let params = new Map();     // internal name -> the parameter as the API gives it
let current = null;         // the last state the server answered

function status(text, error = false) {
  const line = document.getElementById("status");
  line.textContent = text ? text[0].toUpperCase() + text.slice(1) : "";
  line.classList.toggle("error", error);
}

/// A refusal as the person reads it: what they did, then why. A message that
/// already names the act ("the scene you opened: ...") gets the details of it.
function said(what, message) {
  const act = what.replace(/ \(.*\)$/, "");
  return message.startsWith(act) ? what + message.slice(act.length) : what + ": " + message;
}

// ---- Changes, applied one after another ----------------------------------------

// Changes go to the server strictly in order, each named by what the person
// did. A change still waiting is replaced by a newer one of the same key (the
// steps of one spinner drag or one visit to the colour picker), so the queue
// never holds stale work; a change without a key is never replaced.
// Each change has a number in the order made; `answered` is the number of
// the one whose answer the page shows, so that a field can tell an answer
// older than its own latest change.
const queue = [];
let sending = false;
let changes = 0;
let answered = 0;

function change(what, send, {key = null, done = ""} = {}) {
  const seq = ++changes;
  const last = queue[queue.length - 1];
  if (key && last && last.key === key) Object.assign(last, {what, send, done, seq});
  else queue.push({key, what, send, done, seq});
  if (!sending) drain();
  return seq;
}

async function drain() {
  sending = true;
  // Busy until every change has its answer: what the page shows may still move.
  document.querySelector("main").setAttribute("aria-busy", "true");
  while (queue.length) {
    const {what, send, done, seq} = queue.shift();
    cancelPreview();  // the change makes it stale: stop it before the server must
    answered = seq;
    try {
      const reply = await send();
      if (reply) {
        applyState(reply.state);
        showWarnings(reply.warnings || [], done);
      }
    } catch (e) {
      clearNotes();
      status(said(what, e.message), true);
      try {
        applyState(await api.get("/api/params"));
      } catch {
        // the message above says enough
      }
    }
  }
  sending = false;
  document.querySelector("main").removeAttribute("aria-busy");
  refreshPreview();
}

// One edit may send many changes (a held arrow key, a drag on the spinner's
// arrows, a run of wheel notches, the colour picker while it is open): they
// carry one `edit` name, under which the server keeps them as one undo step.
// The page's own token keeps two pages' names apart.
const pageToken = Math.random().toString(36).slice(2, 10);
let edits = 0;
const newEdit = () => pageToken + "-" + ++edits;

function setParam(name, value, what, edit = null) {
  const body = edit ? {name, value, edit} : {name, value};
  return change(what, () => api.post("/api/param", body), {key: edit});
}

function undoRedo(which) {
  change(which === "undo" ? "Undo" : "Redo", async () => {
    // Decided when the change's turn comes, on the state of that moment.
    if (current && current[which] === 0) {
      status("nothing to " + which);
      return null;
    }
    return api.post("/api/" + which);
  });
}

// ---- Numbers ----------------------------------------------------------------------------

/// A number as a spinner shows it: floats to seven significant digits with no
/// trailing zeros, integers whole.
function shownNumber(value, int = false) {
  return int ? String(Math.round(value)) : String(Number(value.toPrecision(7)));
}

/// The number a person typed (a decimal point, or a lone comma for one), or
/// null for text that is none. (A comma before three digits may group
/// thousands instead: see thousands.)
function typedNumber(text) {
  let t = text.trim();
  if (!t.includes(".") && t.split(",").length === 2) t = t.replace(",", ".");
  if (!/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(t)) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

/// For text such as "1,000", whose comma may as well group thousands as
/// mark the decimals, the two readings ("1000 or 1.000?"); else null.
function thousands(text) {
  const m = /^([+-]?[1-9]\d{0,2}),(\d{3})$/.exec(text.trim());
  return m ? `${m[1]}${m[2]} or ${m[1]}.${m[2]}?` : null;
}

const unitText = (unit) => ({deg: "\u00b0", "%": " %"})[unit] || "";

const fields = new WeakMap();  // element -> its number field

/// A number field that behaves as the host's spinners do. Typing sends
/// nothing; Enter, leaving the field and each step of the spinner (arrow
/// keys, Page Up and Down, the wheel on a focused field, the arrows beside it
/// and a drag on them) commit. Text the person has typed and not yet
/// committed is never rewritten, and Escape takes it back.
///
/// `rules`: {step, range, int, hold}: `hold` when the page holds a typed
/// value to the range itself (the server holds the map's parameters, and
/// says so). `commit(value, edit)` sends a committed value and answers the
/// change's number; steps of one burst share `edit`, a typed value has none.
function numberField(el, label, rules, commit) {
  const field = {el, label, rules, value: null, text: el.value, burst: null, note: null, sent: 0};
  let clicked = false;  // since the field took the focus
  fields.set(el, field);
  const dirty = () => el.value !== field.text;
  field.dirty = dirty;
  const same = (a, b) => a !== null && b !== null && shownNumber(a, rules.int) === shownNumber(b, rules.int);

  /// The value from the server (or the page): shown unless the person has
  /// typed over it; a focused field keeps their spelling of the same number.
  /// An answer older than the field's last change (steps of a spinner still
  /// on their way) would take it back to a value already stepped past.
  const setValue = (value) => {
    field.value = value;
    el.setAttribute("aria-valuenow", value);
  };
  field.show = (value) => {
    if (answered < field.sent) return;
    setValue(value);
    if (dirty() || (document.activeElement === el && same(typedNumber(el.value), value))) return;
    el.value = field.text = shownNumber(value, rules.int);
  };

  const hold = (v) => (rules.range ? Math.min(rules.range[1], Math.max(rules.range[0], v)) : v);

  /// `count` steps from the value in the field (typed or not), as one commit.
  field.step = (count, edit) => {
    const from = typedNumber(el.value) ?? field.value;
    if (from === null) return;
    const raw = from + count * rules.step;
    const v = hold(rules.int ? Math.round(raw) : Number(raw.toPrecision(12)));
    const text = shownNumber(v, rules.int);
    if (text === el.value && !dirty()) return;  // at the end of the range
    clearNote(field);
    el.value = field.text = text;
    setValue(v);  // until the server answers what it stored
    field.sent = commit(v, edit) ?? field.sent;
  };

  /// The typed text, committed: false when it is no number (the note says so).
  field.commit = (leaving) => {
    if (!dirty()) return true;
    let v = typedNumber(el.value);
    const grouped = thousands(el.value);
    if (grouped || v === null || (rules.int && !Number.isInteger(v))) {
      const why = grouped ? `unclear (${grouped})` : v === null ? "not a number" : "not a whole number";
      const typed = el.value.trim();
      if (leaving) el.value = field.text;
      showNote(field, leaving ? `${why}: kept ${el.value}` : why);
      status(`${label}: \u201c${typed}\u201d is ${why}` + (leaving ? `; it keeps ${el.value}` : ""));
      return false;
    }
    clearNote(field);
    field.text = el.value;
    if (rules.hold && hold(v) !== v) {
      const held = hold(v);
      el.value = field.text = shownNumber(held, rules.int);
      showNote(field, `held: ${rules.range[0]} to ${rules.range[1]}`, {held: true});
      status(`${label} ${shownNumber(v, rules.int)} was held to ${el.value}`);
      v = held;
    }
    if (same(v, field.value)) return true;
    setValue(v);
    field.sent = commit(v, null) ?? field.sent;
    return true;
  };

  /// The edit a step belongs to: the burst of `kind` under way, or a new one.
  /// Wheel notches are one burst until they pause.
  const burst = (kind, fresh = false) => {
    const now = performance.now();
    const b = field.burst;
    if (fresh || !b || b.kind !== kind || (kind === "wheel" && now - b.at > 600))
      field.burst = {kind, edit: newEdit(), at: now};
    field.burst.at = now;
    return field.burst.edit;
  };
  field.endBurst = () => {
    field.burst = null;
  };
  field.wheel = (e) => {
    if (!e.deltaY) return;
    e.preventDefault();
    field.step(e.deltaY < 0 ? 1 : -1, burst("wheel"));
  };

  const steps = {ArrowUp: 1, ArrowDown: -1, PageUp: 10, PageDown: -10};
  el.addEventListener("keydown", (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.key in steps) {
      // A key held down repeats: one edit until it is let go.
      e.preventDefault();
      field.step(steps[e.key], burst("key", !e.repeat));
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (field.commit(false)) el.select();
    } else if (e.key === "Escape" && dirty()) {
      e.preventDefault();
      el.value = field.text;
      el.select();
    }
  });
  el.addEventListener("keyup", (e) => {
    if (e.key in steps) field.endBurst();
  });
  el.addEventListener("wheel", (e) => document.activeElement === el && field.wheel(e), {passive: false});
  el.addEventListener("blur", () => {
    clicked = false;
    field.endBurst();
    if (field.commit(true) && !dirty() && field.value !== null) el.value = field.text = shownNumber(field.value, rules.int);
  });
  // The first click into the field selects its number, as tabbing to it
  // does, so that what is typed replaces it; the next places the caret.
  el.addEventListener("focus", () => {
    if (field.note?.dataset.from === "page") clearNote(field);
  });
  el.addEventListener("mousedown", (e) => {
    if (clicked || e.button !== 0) return;
    e.preventDefault();
    el.focus();
    el.select();
    clicked = true;
  });
  return field;
}

// ---- Notes beside fields -----------------------------------------------------------------

// A value the server held (to its range, or by its pair) is shown held: the
// field marked, and a short note under it that stays until the next change
// answers. Notes of the page's own (text that is no number) look the same.
const noted = new Set();
let notes = 0;

function showNote(field, text, {held = false, server = false} = {}) {
  clearNote(field);
  const note = element("span", "note", text);
  note.dataset.from = server ? "server" : "page";
  note.id = "note-" + ++notes;
  const parent = field.el.parentElement;
  parent.append(note);
  note.style.top = field.el.offsetTop + field.el.offsetHeight + 1 + "px";
  note.style.left = Math.max(0, Math.min(field.el.offsetLeft, parent.clientWidth - note.offsetWidth - 2)) + "px";
  field.el.classList.toggle("held", held);
  field.el.setAttribute("aria-describedby", note.id);
  field.note = note;
  noted.add(field);
}

function clearNote(field) {
  if (!field.note) return;
  field.note.remove();
  field.note = null;
  field.el.classList.remove("held");
  field.el.removeAttribute("aria-describedby");
  noted.delete(field);
}

/// The notes of the server's warnings; the page's own stay until their
/// field is visited or committed again.
function clearNotes() {
  for (const field of [...noted]) if (field.note.dataset.from === "server") clearNote(field);
}

/// What held a parameter, from its warning: its range, or the other of its
/// min/max pair.
function heldBy(p, warning) {
  if (/ is outside /.test(warning)) {
    const u = unitText(p.unit);
    return `held: ${shownNumber(p.range[0], p.type === "int")}${u} to ${shownNumber(p.range[1], p.type === "int")}${u}`;
  }
  const m = /^(min|max)(.+)$/.exec(p.name);
  const other = m && params.get((m[1] === "min" ? "max" : "min") + m[2]);
  if (!other) return "held by the map";
  return (m[1] === "min" ? "held: not above " : "held: not below ") + other.displayName;
}

/// The warnings of a change: a held value gets its note; the status line
/// says each in the page's words, or what the change did.
function showWarnings(warnings, done) {
  clearNotes();
  // A value held twice (to its range, then by its pair) says what held it
  // last, once: the line gives the value it ended at.
  const lines = [];
  const held = new Map();  // parameter -> its line's place and its last hold
  for (const warning of warnings) {
    const m = /^([\w.]+)=(.*?) (?:is outside|was stored as) /.exec(warning);
    const field = m && byParam.get(m[1])?.field;
    const p = m && params.get(m[1]);
    if (!field || !p) {
      lines.push(warning);
      continue;
    }
    if (!held.has(p.name)) held.set(p.name, {line: lines.push("") - 1});
    Object.assign(held.get(p.name), {field, p, warning, typed: m[2]});
  }
  for (const {line, field, p, warning, typed} of held.values()) {
    const why = heldBy(p, warning);
    showNote(field, why, {held: true, server: true});
    const value = shownNumber(p.shown, p.type === "int") + unitText(p.unit);
    const number = Number.isFinite(Number(typed)) ? shownNumber(Number(typed)) : typed;  // "1e-04" as 0.0001
    lines[line] = `${field.label} ${number} was held to ${value} (${why.replace(/^held: /, "")})`;
  }
  status(lines.join("; ") || done);
}

// ---- Showing values -------------------------------------------------------------------

function hex(rgb) {
  const level = (c) => Math.round(Math.min(1, Math.max(0, c)) * 255).toString(16).padStart(2, "0");
  return "#" + rgb.map(level).join("");
}

function applyState(state) {
  current = state;
  params = new Map(state.params.map((p) => [p.name, p]));
  for (const [name, control] of byParam) {
    const p = params.get(name);
    if (control.kind === "mapbutton") showMap(control.element, state.maps[name]);
    else if (p) showValue(control, p);
  }
  frameField.show(state.frame);
  document.getElementById("undo").disabled = state.undo === 0;
  document.getElementById("redo").disabled = state.redo === 0;
}

function showValue(control, p) {
  const el = control.element;
  switch (control.kind) {
    case "edit":
      control.field.show(p.shown);
      break;
    case "checkbox":
      el.checked = p.stored !== 0;
      break;
    case "swatch":
      el.value = hex(p.stored);
      el.title = control.name + ": " + p.stored.join(", ");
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

/// An internal name as words: "map1Enabled" is "Map 1 enabled".
function words(name) {
  const w = name.replace(/^coords\./, "").replace(/([a-z])(?=[A-Z\d])|(\d)(?=[A-Za-z])/g, "$1$2 ").toLowerCase();
  return w[0].toUpperCase() + w.slice(1);
}

/// What a screen reader calls a control: its parameter's display name, with
/// the caption it shows where that adds to it; a caption alone; or, for a
/// parameter with neither, its internal name as words.
function controlName(param, text) {
  const display = params.get(param)?.displayName || "";
  if (!text) return display || words(param);
  if (!display || display.toLowerCase().includes(text.toLowerCase())) return display || text;
  return display + ": " + text;
}

function bind(el, param, kind, name) {
  el.dataset.param = param;
  el.setAttribute("aria-label", name);
  if (!el.title) el.title = name;
  const control = {kind, element: el, name};
  byParam.set(param, control);
  return control;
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
    const text = caption(item.text);
    el.append(box, element("span", "", text));
    if (item.param) {
      const {name} = bind(box, item.param, "checkbox", controlName(item.param, text));
      box.addEventListener("change", () => setParam(item.param, box.checked, name + (box.checked ? " on" : " off")));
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
    el.type = "text";
    el.inputMode = "decimal";
    el.autocomplete = "off";
    el.spellcheck = false;
    el.setAttribute("role", "spinbutton");
    const p = item.param && params.get(item.param);
    if (!p) {
      el.disabled = true;
      el.setAttribute("aria-label", "Unbound field");
      return el;
    }
    const control = bind(el, item.param, "edit", controlName(item.param, ""));
    const int = p.type === "int";
    el.title = control.name + (p.unit ? " (" + p.unit + ")" : "");
    if (p.range) {
      el.setAttribute("aria-valuemin", p.range[0]);
      el.setAttribute("aria-valuemax", p.range[1]);
    }
    const rules = {step: p.step || (int ? 1 : 0.1), range: p.range, int, hold: false};
    control.field = numberField(el, control.name, rules, (v, edit) =>
      setParam(item.param, v, `${control.name} ${shownNumber(v, int)}${unitText(p.unit)}`, edit));
    return el;
  },
  spinner(item, rollup) {
    // The arrows of its edit field: the one bound to the same parameter, or
    // the one just left of it.
    const el = element("div", "spinner");
    const param = item.param || rollup.items.filter((i) => i.kind === "edit" && i.param && Math.abs(i.y - item.y) < 4 && i.x < item.x)
      .sort((a, b) => b.x - a.x)[0]?.param;
    const fieldName = param ? controlName(param, "") : "unbound field";
    for (const [text, direction, verb] of [["\u25b2", 1, "Increase"], ["\u25bc", -1, "Decrease"]]) {
      const arrow = element("button", "", text);
      arrow.type = "button";
      arrow.tabIndex = -1;
      arrow.dataset.direction = direction;
      arrow.setAttribute("aria-label", arrow.title = verb + " " + fieldName);
      if (param) arrow.dataset.spin = param;
      el.append(arrow);
    }
    if (param) spinArrows(el, () => byParam.get(param)?.field);
    return el;
  },
  swatch(item) {
    const el = element("input", "swatch");
    el.type = "color";
    if (item.param) {
      const {name} = bind(el, item.param, "swatch", controlName(item.param, ""));
      // One visit to the picker is one edit, however many colours it passes.
      let edit = null;
      el.addEventListener("input", () => {
        const rgb = [1, 3, 5].map((i) => parseInt(el.value.substr(i, 2), 16) / 255);
        setParam(item.param, rgb, name + " " + el.value, (edit ||= newEdit()));
      });
      el.addEventListener("change", () => (edit = null));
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
      const {name} = bind(el, item.param, "mapbutton", words(item.param));
      el.addEventListener("change", () => {
        if (el.value === "image") return chooseImage(item.param, name);
        change(name + ": " + el.selectedOptions[0].textContent,
               () => api.post("/api/map/" + item.param, {source: el.value}));
      });
    }
    return el;
  },
  unknown(item) {
    return element("div", "unknown", item.text);
  },
};

/// The arrows beside a field: a click is a step; held, they repeat; dragged
/// up or down, they step with the pointer. Each press is one edit.
function spinArrows(spinner, fieldOf) {
  spinner.addEventListener("pointerdown", (e) => {
    const arrow = e.target.closest("button");
    const field = fieldOf();
    if (!arrow || !field || e.button !== 0) return;
    e.preventDefault();
    field.el.focus();  // a field left with typed text commits it first
    spinner.setPointerCapture(e.pointerId);
    const edit = newEdit();
    const direction = Number(arrow.dataset.direction);
    field.step(direction, edit);
    const y0 = e.clientY;
    let dragged = 0;  // steps the drag has made
    let dragging = false;
    let timer = setTimeout(function repeat() {
      field.step(direction, edit);
      timer = setTimeout(repeat, 50);
    }, 500);
    const move = (m) => {
      const dy = y0 - m.clientY;
      if (!dragging && Math.abs(dy) < 4) return;
      dragging = true;
      clearTimeout(timer);
      const target = Math.trunc(dy / 4);  // a step each 4 pixels, up to increase
      if (target !== dragged) field.step(target - dragged, edit);
      dragged = target;
    };
    const end = () => {
      clearTimeout(timer);
      spinner.removeEventListener("pointermove", move);
      spinner.removeEventListener("pointerup", end);
      spinner.removeEventListener("lostpointercapture", end);
    };
    spinner.addEventListener("pointermove", move);
    spinner.addEventListener("pointerup", end);
    spinner.addEventListener("lostpointercapture", end);
  });
  // A click without a pointer (a screen reader, a script): one step.
  spinner.addEventListener("click", (e) => {
    const arrow = e.target.closest("button");
    if (arrow && e.detail === 0) fieldOf()?.step(Number(arrow.dataset.direction), newEdit());
  });
  spinner.addEventListener("wheel", (e) => fieldOf()?.wheel(e), {passive: false});
}

function chooseImage(slot, name) {
  const input = document.getElementById("map-file");
  input.value = "";
  const restore = () => api.get("/api/params").then(applyState);
  input.oncancel = restore;
  input.onchange = () => {
    const file = input.files[0];
    if (!file) return restore();
    change(`the image you chose for ${name} (${file.name})`, async () =>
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
    title.setAttribute("aria-expanded", !rollup.rolledUp);
    title.addEventListener("click", () => title.setAttribute("aria-expanded", !box.classList.toggle("closed")));
    const dialog = element("div", "dialog");
    dialog.style.height = rollup.height + "px";
    for (const item of rollup.items) dialog.append(place(builders[item.kind](item, rollup), item));
    box.append(title, dialog);
    panel.append(box);
  }
}

// ---- The preview --------------------------------------------------------------------------

// Each refresh supersedes the one before, and a change supersedes them all:
// their requests are aborted. A render the server stops because a newer
// request overtook it answers 204 (409 from older servers): not an error,
// the newer one shows.
let previewRun = 0;
let previewAbort = null;
const superseded = (code) => code === 204 || code === 409;

function cancelPreview() {
  ++previewRun;
  if (previewAbort) previewAbort.abort();
  previewAbort = null;
}

async function refreshPreview() {
  cancelPreview();
  const run = previewRun;
  const abort = (previewAbort = new AbortController());
  const mode = document.getElementById("view-mode").value;
  const output = document.getElementById("output").value;
  const size = mode === "sample" ? [768, 384] : [512, 512];
  const img = document.getElementById("preview");
  // Drawn at its size where there is room, scaled down to the width there is.
  img.style.width = size[0] + "px";
  img.style.aspectRatio = size[0] + " / " + size[1];
  for (const quality of ["coarse", "full"]) {
    const query = new URLSearchParams({view: mode, output, size: size.join("x"), quality});
    let blob;
    try {
      const response = await fetch("/api/preview?" + query, {signal: abort.signal, headers: editorHeaders});
      if (response.status !== 200) {
        if (!superseded(response.status) && run === previewRun)
          status("the preview failed: " + ((await response.json()).error || response.statusText), true);
        return;
      }
      blob = await response.blob();
    } catch {
      return;  // aborted by a newer refresh or a change
    }
    if (run !== previewRun) return;
    const old = img.src;
    img.src = URL.createObjectURL(blob);
    img.dataset.quality = quality;
    if (old) URL.revokeObjectURL(old);
  }
}

// ---- The toolbar ----------------------------------------------------------------------------

let frameField = null;
let bakeSizeField = null;

/// The bake of the chosen output, fetched as the editor's own request and
/// saved from the blob.
async function bake() {
  const button = document.getElementById("bake");
  const output = document.getElementById("output");
  const format = document.getElementById("bake-format").value;
  const size = bakeSizeField.value;
  const query = new URLSearchParams({output: output.value, size, format});
  const what = `the bake you asked for (${output.selectedOptions[0].textContent}, ${size} px, ${format.toUpperCase()})`;
  button.disabled = true;
  status(`baking ${output.selectedOptions[0].textContent} at ${size} \u00d7 ${size} px...`);
  try {
    const response = await fetch("/api/bake?" + query, {headers: editorHeaders});
    if (superseded(response.status)) {
      status(what + " stopped: a change came in while it rendered; bake again");
      return;
    }
    if (!response.ok) throw new Error((await response.json()).error || response.statusText);
    const disposition = /filename="([^"]+)"/.exec(response.headers.get("Content-Disposition") || "");
    const name = disposition ? disposition[1] : `grazel-${output.value}.${format}`;
    const url = URL.createObjectURL(await response.blob());
    const link = element("a");
    link.href = url;
    link.download = name;
    link.click();
    setTimeout(() => URL.revokeObjectURL(url), 60000);  // once the download has surely read it
    status(`baked ${name}`);
  } catch (e) {
    status(said(what, e.message), true);
  } finally {
    button.disabled = false;
  }
}

function wireToolbar() {
  frameField = numberField(document.getElementById("frame"), "Frame",
                           {step: 1, range: [-13421771, 13421771], int: true, hold: true},
                           (frame) => change("Frame " + frame, () => api.post("/api/frame", {frame}), {key: "frame"}));
  bakeSizeField = numberField(document.getElementById("bake-size"), "Bake size",
                              {step: 1, range: [1, 4096], int: true, hold: true}, () => {});
  bakeSizeField.show(1024);
  document.getElementById("view-mode").addEventListener("change", refreshPreview);
  // The sphere shows the colour output; the other outputs show on the tile.
  document.getElementById("output").addEventListener("change", (e) => {
    if (e.target.value !== "color") document.getElementById("view-mode").value = "tile";
    refreshPreview();
  });
  document.getElementById("undo").addEventListener("click", () => undoRedo("undo"));
  document.getElementById("redo").addEventListener("click", () => undoRedo("redo"));
  // The editor's undo and redo, except in a field that holds text not yet
  // committed: there they are the text's own.
  document.addEventListener("keydown", (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    const key = e.key.toLowerCase();
    if (key !== "z" && key !== "y") return;
    if (fields.get(e.target)?.dirty()) return;
    e.preventDefault();
    undoRedo(key === "y" || e.shiftKey ? "redo" : "undo");
  });
  const open = document.getElementById("open-scene");
  document.getElementById("open-scene-button").addEventListener("click", () => open.click());
  open.addEventListener("change", () => {
    const file = open.files[0];
    if (!file) return;
    open.value = "";
    change(`the scene you opened (${file.name})`, async () => api.json("POST", "/api/scene", await file.text()),
           {done: "opened " + file.name});
  });
  document.getElementById("bake").addEventListener("click", bake);
}

async function start() {
  try {
    const [layout, state] = await Promise.all([api.get("/api/layout"), api.get("/api/params")]);
    params = new Map(state.params.map((p) => [p.name, p]));
    wireToolbar();
    buildRollups(layout);
    applyState(state);
    document.body.dataset.ready = "true";
    refreshPreview();
  } catch (e) {
    status("the page could not load the editor from its server: " + e.message, true);
  }
}

start();
