// The web monitor's page: builds the lamp groups from /api/variables, then
// follows /api/events?values=changes (one full "values", then "changes":
// only what changed; "log", "stats") and sends forces with the token from
// the page's address fragment (#token=...), which the browser never sends
// to the server; the token travels only in the Authorization header.
//
//   lamps       buildLamps, showValues (from the values held in `current`)
//   values      buildValueTable, showValueTable: the other types' values,
//               and the form that forces any variable
//   connection  connected / disconnected: greyed values, no writes, since
//               when; a restarted plcctl is told apart by its counters
//   token       read from the fragment, again whenever the fragment changes
//   log, chart  showLog (levels by name), showStats / drawChart (axes)
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const LOG_KEPT = 200;
const LEVEL_NAMES = ["CRITICAL", "WARNING", "INFO", "DEBUG"];  // the library's four log levels
let token = tokenOfFragment();
const lamps = new Map();  // full name -> {element, writable, on}
let info = null;          // /api/variables
let writes = "token";     // what the server says of writes: "token" or "read-only"
let canWrite = false;
const current = {values: {}, literals: {}, forced: [], tick: null, cycles_per_second: 0, samples: 0};
const connection = {live: false, since: null, wasDown: false, restarted: false, lastSamples: 0};

function $(id) { return document.getElementById(id); }

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function say(text) { $("message").textContent = text; }

function micros(ns) { return ns === null || ns === undefined ? "–" : (ns / 1000).toFixed(1) + " µs"; }

// ---- lamps ----------------------------------------------------------------

function buildLamps(info) {
  const root = $("lamps");
  root.replaceChildren();
  for (const group of info.groups) {
    const box = element("div", "group");
    box.append(element("h3", "", group.heading));
    const row = element("div", "row");
    for (const lamp of group.lamps) {
      const clickable = lamp.writable && canWrite;
      const e = element(clickable ? "button" : "div", "lamp");
      e.dataset.name = lamp.name;
      e.title = lamp.name + (clickable ? " (click to toggle its force)" : "");
      e.append(element("span", "light"), element("span", "label", lamp.label));
      if (clickable) {
        e.type = "button";
        e.addEventListener("click", () => toggle(lamp.name));
      }
      row.append(e);
      lamps.set(lamp.name, {element: e, on: false, writable: lamp.writable});
    }
    box.append(row);
    root.append(box);
  }
}

function showValues(v) {
  $("tick").textContent = v.tick === null ? "–" : v.tick;
  $("rate").textContent = v.cycles_per_second.toFixed(1);
  const forced = new Set(v.forced);
  for (const [name, lamp] of lamps) {
    lamp.on = v.values[name] === true;
    lamp.element.classList.toggle("on", lamp.on);
    lamp.element.classList.toggle("forced", forced.has(name));
  }
  showValueTable(v);
}

// ---- values held by the page ------------------------------------------------

// A "values" event: the whole set.
function takeValues(v) {
  noteCounters(v.samples);
  Object.assign(current, v);
  current.values = Object.assign({}, v.values);
  current.literals = Object.assign({}, v.literals);
  showValues(current);
}

// A "changes" event: only the values that changed (with their literals),
// "forced" when it did.
function takeChanges(c) {
  noteCounters(c.samples);
  Object.assign(current.values, c.values);
  Object.assign(current.literals, c.literals);
  if (c.forced !== undefined) current.forced = c.forced;
  current.tick = c.tick;
  current.cycles_per_second = c.cycles_per_second;
  current.samples = c.samples;
  showValues(current);
}

// ---- writes ---------------------------------------------------------------

async function write(path, body) {
  try {
    const res = await fetch(path, {
      method: "POST",
      headers: {"Content-Type": "application/json", "Authorization": "Bearer " + token},
      body: JSON.stringify(body),
    });
    const answer = await res.json();
    say(res.ok ? "" : answer.error || "refused (" + res.status + ")");
  } catch (e) {
    say("plcctl did not answer: " + e.message);
  }
}

function toggle(name) { write("/api/force", {name: name, value: !lamps.get(name).on}); }

// Writes are offered with a token, while connected, unless the monitor is
// read-only or plcctl restarted (its new token is not this page's).
function updateWrites() {
  const allowed = writes === "token" && token !== "" && connection.live && !connection.restarted;
  $("release-all").disabled = !allowed;
  for (const lamp of lamps.values()) {
    if (lamp.element.tagName === "BUTTON") lamp.element.disabled = !allowed;
  }
  // The form of values is there with a token; it sends only while writes are allowed.
  $("force-form").hidden = !canWrite;
  for (const control of $("force-form").querySelectorAll("input, button")) control.disabled = !allowed;
  $("access").textContent = writes === "read-only"
      ? "This monitor is read-only."
      : token === "" ? "Watching only: open the address plcctl printed at start (it ends in #token=...) to force."
      : connection.restarted ? "plcctl was started again, with a new token: open the new address it printed " +
                               "(it ends in #token=...) to force again."
      : "Click an input's lamp to toggle its force; forced lamps are outlined and marked F.";
}

// ---- the token ------------------------------------------------------------

function tokenOfFragment() { return new URLSearchParams(location.hash.slice(1)).get("token") || ""; }

// A new fragment (the user pasted plcctl's new address): its token is taken.
function onFragmentChange() {
  const next = tokenOfFragment();
  if (next === token) return;
  token = next;
  connection.restarted = false;
  canWrite = writes === "token" && token !== "";
  if (info) buildLamps(info);
  showValues(current);
  updateWrites();
  say("");
}

// ---- the connection -------------------------------------------------------

function clock(date) { return date.toLocaleTimeString(); }

function showConnection() {
  const c = $("connection");
  c.classList.toggle("live", connection.live);
  document.body.classList.toggle("disconnected", !connection.live);
  if (connection.live) {
    c.textContent = "live";
  } else if (connection.since) {
    c.textContent = "disconnected since " + clock(connection.since) + ": reconnecting";
  } else {
    c.textContent = "connecting";
  }
  updateWrites();
}

function connected() {
  connection.live = true;
  connection.since = null;
  showConnection();
  if (connection.wasDown) checkToken();
  connection.wasDown = false;
}

function disconnected() {
  if (connection.live || !connection.since) connection.since = new Date();
  connection.live = false;
  connection.wasDown = true;
  showConnection();
}

function restarted() {
  if (connection.restarted) return;
  connection.restarted = true;
  say("plcctl was started again: the values are live, but forcing needs the new address it printed, " +
      "with its new token.");
  updateWrites();
}

// Counters that go back mean another plcctl answers now.
function noteCounters(samples) {
  if (samples < connection.lastSamples) restarted();
  connection.lastSamples = samples;
}

// Back after a break: is this page's token still plcctl's? A force without
// a name is refused for its body (400) when the token is right, before any
// change, and for the token (403) when plcctl has another one.
async function checkToken() {
  if (token === "" || writes !== "token") return;
  try {
    const res = await fetch("/api/force", {
      method: "POST",
      headers: {"Content-Type": "application/json", "Authorization": "Bearer " + token},
      body: "{}",
    });
    if (res.status === 403) restarted();
  } catch (e) {
    // Gone again: the next reconnection asks again.
  }
}

// ---- values of the other types --------------------------------------------
//
// One row per value cell that is not a BOOL, under its group's heading; a
// row shows the value as the table of plcctl does (numbers, T#.. for a
// TIME, the text of a STRING). The form forces any of them: the value goes
// as typed, and plcctl reads it as --force does.

const valueRows = new Map();  // full name -> {cell, text, type, row}

function buildValueTable(info) {
  const groups = info.value_groups || [];
  const body = $("value-rows");
  body.replaceChildren();
  valueRows.clear();
  const names = $("value-names");
  names.replaceChildren();
  for (const group of groups) {
    const head = element("tr", "heading");
    const th = element("th", "", group.heading);
    th.colSpan = 3;
    head.append(th);
    body.append(head);
    for (const value of group.values) {
      const row = element("tr");
      const cell = element("td", "value", "–");
      row.append(element("td", "", value.label), element("td", "type", value.type), cell);
      row.title = value.name;
      row.addEventListener("click", () => { $("force-name").value = value.name; $("force-value").focus(); });
      body.append(row);
      valueRows.set(value.name, {cell: cell, text: "–", type: value.type, row: row, forced: false});
      const option = element("option");
      option.value = value.name;
      names.append(option);
    }
  }
  $("values").hidden = valueRows.size === 0;
  $("force-form").addEventListener("submit", e => { e.preventDefault(); forceValue(); });
  $("force-release").addEventListener("click", () => write("/api/force", {name: $("force-name").value.trim(), release: true}));
}

// How a value shows: TIME, DATE, TOD and DT as their literal, a STRING in quotes.
function valueText(type, value, literal) {
  if (value === undefined || value === null) return "–";
  if (literal !== undefined) return literal;
  if (type === "STRING") return "'" + value + "'";
  return String(value);
}

function showValueTable(v) {
  const forced = new Set(v.forced);
  const literals = v.literals || {};
  for (const [name, entry] of valueRows) {
    const text = valueText(entry.type, v.values[name], literals[name]);
    if (text !== entry.text) {  // only what changed: thousands of rows stay cheap
      entry.cell.textContent = text;
      entry.text = text;
    }
    const isForced = forced.has(name);
    if (isForced !== entry.forced) {
      entry.row.classList.toggle("forced", isForced);
      entry.forced = isForced;
    }
  }
}

function forceValue() {
  const name = $("force-name").value.trim();
  const entry = valueRows.get(name);
  const text = $("force-value").value;
  // A STRING takes the text itself; the other types their literal as typed.
  write("/api/force", {name: name, value: entry && entry.type === "STRING" ? text : text.trim()});
}

// ---- log ------------------------------------------------------------------

function levelName(level) { return LEVEL_NAMES[level] || "level " + level; }

function showLog(log) {
  const rows = $("log-rows");
  for (const r of log.records) {
    const tr = element("tr", "level" + r.level);
    // The server names the level as plcctl does everywhere (level_name).
    const level = element("td", "level", r.level_name || levelName(r.level));
    level.title = "level " + r.level;
    tr.append(element("td", "", r.number), level, element("td", "", r.tick),
              element("td", "", r.time), element("td", "text", r.text));
    rows.prepend(tr);  // newest first
  }
  while (rows.children.length > LOG_KEPT) rows.lastChild.remove();
}

// ---- cycle timing ---------------------------------------------------------

function showStats(s) {
  const figures = $("figures");
  figures.replaceChildren();
  const add = (name, value) => figures.append(element("dt", "", name), element("dd", "", value));
  if (!s.available) {
    add("statistics", "the library does not measure its cycles");
    return;
  }
  const l = s.latency_ns, x = s.exec_ns;
  add("cycles", s.cycles);
  add("lost ticks", s.lost_ticks);
  add("wake-up latency", "min " + micros(l.min) + ", mean " + micros(l.mean) + ", max " + micros(l.max));
  add("99 % of wake-ups", l.p99_under === null ? "in the last bucket" : "under " + micros(l.p99_under));
  add("execution", "min " + micros(x.min) + ", mean " + micros(x.mean) + ", max " + micros(x.max));
  drawChart(s);
}

function svg(tag, attributes, text) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

// Bars for the latency buckets (eight per doubling, so the x axis is
// logarithmic in time), heights on a log scale of cycles, and a bar for
// the lost ticks at the right.
function drawChart(s) {
  const chart = $("chart");
  chart.replaceChildren();
  const W = 640, H = 220, left = 40, right = 70, top = 24, bottom = 30;
  const buckets = s.histogram;
  if (buckets.length === 0) {
    chart.append(svg("text", {x: left, y: H / 2}, "no cycle measured yet"));
    return;
  }
  const first = buckets[0], last = buckets[buckets.length - 1];
  const span = Math.max(Math.log2(Math.max(last.from_ns, 1)) - Math.log2(Math.max(first.from_ns, 1)), 1);
  const slots = Math.round(span * 8) + 1;
  const width = (W - left - right) / slots;
  const peak = Math.max(...buckets.map(b => b.cycles), s.lost_ticks, 1);
  const height = n => n > 0 ? (H - top - bottom) * Math.log10(n + 1) / Math.log10(peak + 1) : 0;
  const xOf = b => left + Math.round((Math.log2(Math.max(b.from_ns, 1)) - Math.log2(Math.max(first.from_ns, 1))) * 8) * width;
  drawAxes(chart, {W, H, left, right, top, bottom, peak, height, width,
                   firstNs: Math.max(first.from_ns, 1), lastNs: Math.max(last.from_ns, 1)});
  for (const b of buckets) {
    const h = height(b.cycles);
    const bar = svg("rect", {class: "bar", x: xOf(b), y: H - bottom - h, width: Math.max(width - 1, 1), height: h});
    bar.append(svg("title", {}, micros(b.from_ns) + (b.to_ns === null ? " and more" : " to " + micros(b.to_ns)) +
                   ": " + b.cycles + " cycles"));
    chart.append(bar);
  }
  const lost = height(s.lost_ticks);
  const lostBar = svg("rect", {class: "lost", x: W - right + 25, y: H - bottom - lost, width: 20, height: lost});
  lostBar.append(svg("title", {}, s.lost_ticks + " lost ticks"));
  chart.append(lostBar);
  chart.append(svg("text", {x: W - right + 18, y: H - 10}, "lost " + s.lost_ticks));
  chart.append(svg("text", {x: left, y: 14}, "cycles (log scale) by wake-up latency; peak " + peak));
}

// The axes: cycles on the left at each power of ten (log scale), wake-up
// latency below at each doubling (every second one when they crowd).
function drawAxes(chart, g) {
  const base = g.H - g.bottom;
  chart.append(svg("line", {class: "axis", x1: g.left, y1: base, x2: g.W - g.right + 10, y2: base}));
  chart.append(svg("line", {class: "axis", x1: g.left, y1: base, x2: g.left, y2: g.top}));
  for (let n = 1; n <= g.peak; n *= 10) {
    const y = base - g.height(n);
    chart.append(svg("line", {class: "grid", x1: g.left, y1: y, x2: g.W - g.right + 10, y2: y}));
    chart.append(svg("text", {class: "tick-y", x: g.left - 4, y: y + 4}, n >= 1000000 ? n / 1000000 + "M"
                                                                      : n >= 1000 ? n / 1000 + "k" : String(n)));
  }
  const first = Math.ceil(Math.log2(g.firstNs)), last = Math.floor(Math.log2(g.lastNs));
  const step = last - first > 7 ? 2 : 1;
  for (let p = first; p <= last; p += step) {
    const x = g.left + Math.round((p - Math.log2(g.firstNs)) * 8) * g.width;
    chart.append(svg("line", {class: "axis", x1: x, y1: base, x2: x, y2: base + 4}));
    chart.append(svg("text", {class: "tick-x", x: x, y: base + 15}, micros(Math.pow(2, p))));
  }
  chart.append(svg("text", {class: "tick-x", x: (g.W - g.right + g.left) / 2, y: g.H - 1}, "wake-up latency"));
}

// ---- start ----------------------------------------------------------------

async function start() {
  info = await (await fetch("/api/variables")).json();
  writes = info.writes;
  canWrite = writes === "token" && token !== "";
  $("release-all").addEventListener("click", () => write("/api/release-all", {}));
  buildLamps(info);
  buildValueTable(info);
  updateWrites();
  window.addEventListener("hashchange", onFragmentChange);

  const events = new EventSource("/api/events?values=changes");
  events.addEventListener("open", connected);
  events.addEventListener("error", disconnected);
  events.addEventListener("values", e => takeValues(JSON.parse(e.data)));
  events.addEventListener("changes", e => takeChanges(JSON.parse(e.data)));
  events.addEventListener("log", e => showLog(JSON.parse(e.data)));
  events.addEventListener("stats", e => showStats(JSON.parse(e.data)));
}

start().catch(e => say("could not start: " + e.message));
