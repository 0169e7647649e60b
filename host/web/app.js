// The web monitor's page: builds the lamp groups from /api/variables, then
// follows /api/events (values, log, stats) and sends forces with the token
// from the page's address fragment (#token=...), which the browser never
// sends to the server; the token travels only in the Authorization header.
"use strict";

const SVG = "http://www.w3.org/2000/svg";
const LOG_KEPT = 200;
const token = new URLSearchParams(location.hash.slice(1)).get("token") || "";
const lamps = new Map();  // full name -> {element, writable, on}
let canWrite = false;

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
      lamps.set(lamp.name, {element: e, on: false});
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
  $("force-form").hidden = !canWrite;
  $("force-form").addEventListener("submit", e => { e.preventDefault(); forceValue(); });
  $("force-release").addEventListener("click", () => write("/api/force", {name: $("force-name").value, release: true}));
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

function showLog(log) {
  const rows = $("log-rows");
  for (const r of log.records) {
    const tr = element("tr", "level" + r.level);
    tr.append(element("td", "", r.number), element("td", "", r.level), element("td", "", r.tick),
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
  chart.append(svg("line", {class: "axis", x1: left, y1: H - bottom, x2: W - right + 10, y2: H - bottom}));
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
  chart.append(svg("text", {x: left, y: H - 10}, micros(first.from_ns)));
  chart.append(svg("text", {x: W - right - 60, y: H - 10}, micros(last.from_ns)));
  chart.append(svg("text", {x: W - right + 18, y: H - 10}, "lost " + s.lost_ticks));
  chart.append(svg("text", {x: left, y: 14}, "cycles (log scale) by wake-up latency; peak " + peak));
}

// ---- start ----------------------------------------------------------------

async function start() {
  const info = await (await fetch("/api/variables")).json();
  canWrite = info.writes === "token" && token !== "";
  $("access").textContent = info.writes === "read-only"
      ? "This monitor is read-only."
      : canWrite ? "Click an input's lamp to toggle its force; forced lamps are outlined and marked F."
                 : "Watching only: open the address plcctl printed at start (it ends in #token=...) to force.";
  $("release-all").disabled = !canWrite;
  $("release-all").addEventListener("click", () => write("/api/release-all", {}));
  buildLamps(info);
  buildValueTable(info);

  const events = new EventSource("/api/events");
  events.addEventListener("open", () => {
    $("connection").textContent = "live";
    $("connection").classList.add("live");
  });
  events.addEventListener("error", () => {
    $("connection").textContent = "reconnecting";
    $("connection").classList.remove("live");
  });
  events.addEventListener("values", e => showValues(JSON.parse(e.data)));
  events.addEventListener("log", e => showLog(JSON.parse(e.data)));
  events.addEventListener("stats", e => showStats(JSON.parse(e.data)));
}

start().catch(e => say("could not start: " + e.message));
