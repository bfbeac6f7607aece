"use strict";
// The companion's page: it draws the snapshot it polls from the local server
// every two seconds and keeps no state beyond what drawing needs. Every text
// from the server goes in as plain text.

const TOKEN_KEY = "kv_token";
const POLL_MS = 2000;
const BANNER_MS = 10000;
const ZERO_TIME = "0001-01-01T00:00:00Z";

// Token bootstrap: the first load carries the token in "t"; keep it in the
// tab's session storage and out of the address bar and history.
(function takeToken() {
  const url = new URL(window.location.href);
  const t = url.searchParams.get("t");
  if (t === null) return;
  sessionStorage.setItem(TOKEN_KEY, t);
  url.searchParams.delete("t");
  const rest = url.searchParams.toString();
  history.replaceState(null, "", url.pathname + (rest ? "?" + rest : "") + url.hash);
})();

const $ = (id) => document.getElementById(id);

let actionBanner = null;
let envSwitchInFlight = false;
let shownPromptId = null;
let shownMessages = "";
let serversKey = null;
let serversSeq = 0;
let activeTab = "status";

class APIError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

async function api(path, options = {}) {
  const headers = Object.assign({}, options.headers || {});
  headers["Authorization"] = "Bearer " + (sessionStorage.getItem(TOKEN_KEY) || "");
  const init = Object.assign({}, options, { headers });
  if (options.body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(options.body);
  }
  const r = await fetch(path, init);
  const text = await r.text();
  if (r.status < 200 || r.status > 299) {
    let message = "";
    try {
      const v = JSON.parse(text);
      if (v && typeof v.error === "string") message = v.error;
    } catch (_) {
      message = r.statusText;
    }
    throw new APIError(r.status, message || r.statusText || "HTTP " + r.status);
  }
  return text ? JSON.parse(text) : null;
}

function setMsg(text, isError) {
  const el = $("msg");
  el.textContent = text || "";
  el.hidden = !text;
  if (isError) el.setAttribute("data-level", "error");
  else el.removeAttribute("data-level");
}

function show(el, on) {
  el.hidden = !on;
}

function isZeroTime(s) {
  return !s || s === ZERO_TIME || s.startsWith("0001-01-01");
}

function relTime(s) {
  if (isZeroTime(s)) return "never";
  const t = Date.parse(s);
  if (Number.isNaN(t)) return "never";
  const age = Math.round((Date.now() - t) / 1000);
  if (age < 5) return "just now";
  if (age < 60) return age + "s ago";
  if (age < 3600) return Math.round(age / 60) + "m ago";
  if (age < 86400) return Math.round(age / 3600) + "h ago";
  return new Date(t).toLocaleString();
}

// A bundle's expiry: ahead reads "in 45s", "in 12m", "in 3h", then the local
// date and time; behind reads "expired" and the age in the last-sync wording.
function expiresText(s) {
  if (isZeroTime(s)) return "—";
  const t = Date.parse(s);
  if (Number.isNaN(t)) return "—";
  const ahead = Math.round((t - Date.now()) / 1000);
  if (ahead <= 0) return "expired " + relTime(s);
  if (ahead < 60) return "in " + ahead + "s";
  if (ahead < 3600) return "in " + Math.round(ahead / 60) + "m";
  if (ahead < 86400) return "in " + Math.round(ahead / 3600) + "h";
  return new Date(t).toLocaleString();
}

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(typeof c === "string" ? document.createTextNode(c) : c);
  }
  return e;
}

const SVG_NS = "http://www.w3.org/2000/svg";
function icon(parts) {
  const svg = document.createElementNS(SVG_NS, "svg");
  for (const [k, v] of Object.entries({
    viewBox: "0 0 24 24", width: "18", height: "18", fill: "none", stroke: "currentColor",
    "stroke-width": "2", "stroke-linecap": "round", "stroke-linejoin": "round", "aria-hidden": "true",
  })) svg.setAttribute(k, v);
  for (const [tag, attrs] of parts) {
    const p = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs)) p.setAttribute(k, v);
    svg.append(p);
  }
  return svg;
}
const alertIcon = () => icon([["circle", { cx: 12, cy: 12, r: 10 }], ["line", { x1: 12, y1: 8, x2: 12, y2: 12 }],
  ["line", { x1: 12, y1: 16, x2: 12.01, y2: 16 }]]);
const infoIcon = () => icon([["circle", { cx: 12, cy: 12, r: 10 }], ["line", { x1: 12, y1: 16, x2: 12, y2: 12 }],
  ["line", { x1: 12, y1: 8, x2: 12.01, y2: 8 }]]);
const crossIcon = () => icon([["line", { x1: 18, y1: 6, x2: 6, y2: 18 }], ["line", { x1: 6, y1: 6, x2: 18, y2: 18 }]]);

// Tabs.

function openTab(name) {
  activeTab = name;
  for (const b of document.querySelectorAll(".tabs [data-tab]")) {
    b.classList.toggle("active", b.dataset.tab === name);
  }
  for (const s of document.querySelectorAll(".tab-section")) {
    s.classList.toggle("active", s.id === "tab-" + name);
  }
  if (name === "servers") loadServers(false);
  else if (name === "policy") loadPolicy();
  else if (name === "logs") loadLogs();
}

for (const b of document.querySelectorAll(".tabs [data-tab]")) {
  b.addEventListener("click", () => openTab(b.dataset.tab));
}

// The poll.

async function refreshStatus() {
  const seen = document.visibilityState === "visible" && document.hasFocus();
  let s;
  try {
    s = await api("/api/status" + (seen ? "?seen=1" : ""));
  } catch (e) {
    setMsg(e.message, true);
    return;
  }
  settleActionBanner(s);
  renderPrompt(s.Prompt);
  renderMessages(s.Messages);

  const governance = s.tellan_governance || "both";
  document.body.setAttribute("data-governance", governance);
  if (governance === "llm" && (activeTab === "servers" || activeTab === "policy")) {
    document.querySelector('.tabs [data-tab="status"]').click();
  }

  $("f-product").textContent = s.Product || "";
  $("f-env").textContent = s.Environment || "";
  $("f-auth").textContent = s.Authenticated ? "yes" : "no";
  $("f-servers").textContent = s.HasCache ? String(s.ServerCount) : "no cache";
  refreshServersAfterSync(s);
  let last = relTime(s.LastSync);
  if (s.Syncing) last += " (in progress…)";
  else if (s.LastSyncMsg) last += " — " + s.LastSyncMsg;
  $("f-lastsync").textContent = last;
  $("f-version").textContent = s.Version || "";

  const upd = $("f-version-update");
  if (s.UpdateAvailable && s.LatestVersion) {
    const v = s.LatestVersion;
    if (s.UpdatesManaged) {
      upd.textContent = "(" + v + " is available; device management at your organization will install it)";
    } else if (s.UpdateFromPackage) {
      upd.textContent = "(" + v + " is available; download " + s.PackageDownloadURL + " to install it)";
    } else {
      upd.textContent = "(" + v + " is available; run `kestrova update-gui` to install it)";
    }
    upd.hidden = false;
  } else {
    upd.textContent = "";
    upd.hidden = true;
  }

  renderUsage("claude", s.ClaudeUsageRows, s.ClaudeUsage);
  renderUsage("codex", s.CodexConnected ? s.CodexUsageRows : null, s.CodexUsage);

  const pill = $("status-pill");
  pill.setAttribute("data-level", s.Level === 2 ? "ok" : s.Level === 1 ? "warn" : "error");
  let text;
  if (!s.Authenticated) text = "Not authenticated";
  else if (governance === "llm") text = "Signed in";
  else text = s.HasCache ? "Connected" : "No cache";
  if (s.Environment && s.Environment !== "prod") text += " · " + s.Environment.toUpperCase();
  pill.textContent = text;

  show($("btn-login"), !s.Authenticated);
  show($("btn-logout"), !!s.Authenticated);
  for (const l of launches) {
    const b = $(l.button);
    const available = l.available === null || !!s[l.available];
    show(b, available);
    if (!available) continue;
    const running = !!s[l.flag];
    b.disabled = !s.Authenticated || running;
    b.textContent = running ? launchPhaseText(l, s[l.phase]) : l.idle;
  }

  show($("dev-mode-row"), !!s.DevModeAllowed);
  if (!envSwitchInFlight) {
    const chk = $("chk-dev-mode");
    if (chk.checked !== !!s.DevMode) chk.checked = !!s.DevMode;
    chk.disabled = !s.DevModeAllowed;
  }
}

// Usage panels.

function renderUsage(provider, rows, snap) {
  const panel = $(provider + "-usage");
  const list = $(provider + "-usage-rows");
  rows = Array.isArray(rows) ? rows : [];
  list.replaceChildren();
  if (rows.length === 0) {
    panel.hidden = true;
    return;
  }
  const observed = snap && snap.observed_at;
  panel.title = observed && !isZeroTime(observed) ? "Last updated " + new Date(observed).toLocaleString() : "";
  for (const r of rows) {
    const head = el("div", { class: "usage-head" }, el("span", { class: "usage-label" }, r.Label || ""));
    const known = r.Utilization !== null && r.Utilization !== undefined;
    if (r.Kind === "quota") {
      head.append(el("span", { class: "usage-amount" }, known ? Math.round(r.Utilization * 100) + "%" : "—"));
    }
    const row = el("div", { class: "usage-row", "data-level": r.Level || "" }, head);
    if (known) {
      const bar = el("progress", { max: "1", "aria-label": (r.Label || "") + " usage" });
      bar.value = r.Utilization;
      row.append(bar);
    }
    row.append(el("div", { class: "usage-detail" }, r.Reset || "", r.Status ? " " : "",
      r.Status ? el("span", { class: "warn-text" }, r.Status) : null));
    if (r.Note) row.append(el("div", { class: "usage-note" }, r.Note));
    list.append(row);
  }
  panel.hidden = false;
}

// Launches.

const launches = [
  { button: "btn-claude", route: "/api/claude-desktop", flag: "Launching", phase: "LaunchPhase", available: null,
    idle: "Launch Claude Desktop", busy: "Launching Claude Desktop…" },
  { button: "btn-codex", route: "/api/codex-desktop", flag: "CodexLaunching", phase: "CodexLaunchPhase",
    available: "CodexDesktopAvailable", idle: "Launch Codex Desktop", busy: "Launching Codex Desktop…" },
  { button: "btn-kilo", route: "/api/kilo-desktop", flag: "KiloLaunching", phase: "KiloLaunchPhase",
    available: "KiloDesktopAvailable", idle: "Launch Kilo Desktop", busy: "Launching Kilo Desktop…" },
  { button: "btn-kilo-vscode", route: "/api/kilo-vscode", flag: "KiloVSCodeLaunching", phase: "KiloVSCodeLaunchPhase",
    available: "KiloVSCodeAvailable", idle: "Kilo Code (VS Code)", busy: "Launching Kilo Code (VS Code)…" },
];

function waitingText(flag, phase) {
  if (flag === "Launching") {
    if (phase === "awaiting_claude_login") return "Waiting for Claude sign-in…";
    if (phase === "installing_claude_code") return "Installing Claude Code…";
    return null;
  }
  return phase === "awaiting_codex_login" ? "Waiting for ChatGPT sign-in…" : null;
}

function launchPhaseText(l, phase) {
  return waitingText(l.flag, phase) || l.busy;
}

function showActionBanner(text, flag) {
  setMsg(text, false);
  actionBanner = { text, flag, seen: false, at: Date.now() };
}

function settleActionBanner(s) {
  if (!actionBanner) return;
  const line = $("msg");
  if (line.hidden || line.textContent !== actionBanner.text || line.hasAttribute("data-level")) {
    actionBanner = null;
    return;
  }
  const f = actionBanner.flag;
  if (s[f]) {
    actionBanner.seen = true;
    const l = launches.find((x) => x.flag === f);
    const waiting = waitingText(f, s[l.phase]);
    if (waiting) {
      actionBanner.text = waiting;
      setMsg(waiting, false);
    }
    return;
  }
  if (actionBanner.seen || Date.now() - actionBanner.at > BANNER_MS) {
    setMsg("", false);
    actionBanner = null;
  }
}

for (const l of launches) {
  $(l.button).addEventListener("click", async () => {
    showActionBanner(l.busy, l.flag);
    try {
      await api(l.route, { method: "POST" });
    } catch (e) {
      setMsg(e.message, true);
    }
  });
}

// Sign-in, sign-out, environment.

$("btn-login").addEventListener("click", async () => {
  setMsg("Opening browser to Kestrova sign-in…", false);
  try {
    const r = await api("/api/auth/login", { method: "POST" });
    if (r && r.auth_url) window.open(r.auth_url, "_blank", "noopener");
  } catch (e) {
    setMsg(e.message, true);
  }
});

$("btn-logout").addEventListener("click", async () => {
  try {
    await api("/api/auth/logout", { method: "POST" });
    setMsg("Signed out.", false);
  } catch (e) {
    setMsg(e.message, true);
  }
  refreshStatus();
});

$("chk-dev-mode").addEventListener("change", async () => {
  const chk = $("chk-dev-mode");
  const wanted = chk.checked ? "dev" : "prod";
  envSwitchInFlight = true;
  chk.disabled = true;
  try {
    await api("/api/env", { method: "POST", body: { environment: wanted } });
    setMsg("Switched to " + wanted + ". You may need to sign in again.", false);
  } catch (e) {
    chk.checked = !chk.checked;
    setMsg(e.message, true);
  }
  chk.disabled = false;
  envSwitchInFlight = false;
  refreshStatus();
});

// Questions.

function renderPrompt(p) {
  const card = $("prompt");
  const input = $("prompt-input");
  if (!p || !p.ID) {
    if (shownPromptId !== null) {
      shownPromptId = null;
      input.value = "";
      card.hidden = true;
    }
    return;
  }
  if (p.ID === shownPromptId) return;
  shownPromptId = p.ID;
  $("prompt-title").textContent = p.Title || "";
  $("prompt-text").textContent = p.Text || "";
  $("prompt-accept").textContent = p.Accept || "";
  $("prompt-decline").textContent = p.Decline || "";
  input.value = "";
  input.hidden = !p.Secret;
  input.dataset.secret = p.Secret ? "1" : "";
  $("prompt-accept").disabled = false;
  $("prompt-decline").disabled = false;
  card.hidden = false;
  if (p.Secret) input.focus();
  else $("prompt-accept").focus();
}

async function answerPrompt(accepted) {
  if (shownPromptId === null) return;
  const input = $("prompt-input");
  const secret = input.dataset.secret === "1";
  if (accepted && secret && input.value.trim() === "") {
    input.focus();
    return;
  }
  const accept = $("prompt-accept");
  const decline = $("prompt-decline");
  accept.disabled = true;
  decline.disabled = true;
  try {
    await api("/api/prompt", {
      method: "POST",
      body: { id: shownPromptId, accepted, value: accepted && secret ? input.value : "" },
    });
  } catch (e) {
    if (e.status !== 409) {
      setMsg(e.message, true);
      accept.disabled = false;
      decline.disabled = false;
      return;
    }
  }
  input.value = "";
  refreshStatus();
}

$("prompt-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  answerPrompt(true);
});
$("prompt-decline").addEventListener("click", () => answerPrompt(false));
$("prompt").addEventListener("keydown", (ev) => {
  if (ev.key === "Escape" && !$("prompt-decline").disabled) {
    ev.preventDefault();
    answerPrompt(false);
  }
});

// Messages.

function renderMessages(list) {
  list = Array.isArray(list) ? list : [];
  const ids = list.map((m) => m.ID).join(",");
  if (ids === shownMessages) return;
  shownMessages = ids;
  const box = $("messages");
  box.replaceChildren();
  for (const m of list.slice().reverse()) {
    const isError = m.Level === "error";
    const body = el("div", { class: "message-body" });
    if (m.Title) body.append(el("strong", { class: "message-title" }, m.Title));
    body.append(el("div", { class: "message-text" }, m.Text || ""));
    if (m.Note) body.append(el("div", { class: "message-note" }, "Kestrova " + m.Note));
    const dismiss = el("button", { type: "button", class: "dismiss", "aria-label": "Dismiss" }, crossIcon());
    const block = el("div", { class: "message", "data-level": m.Level || "", role: isError ? "alert" : "status" },
      isError ? alertIcon() : infoIcon(), body, dismiss);
    dismiss.addEventListener("click", async () => {
      block.remove();
      try {
        await api("/api/messages/dismiss", { method: "POST", body: { id: m.ID } });
      } catch (e) {
        setMsg(e.message, true);
      }
      refreshStatus();
    });
    box.append(block);
  }
}

// Servers.

function attentionWords(n) {
  return n === 1 ? "1 needs attention" : n + " need attention";
}

function setAttentionLink(n) {
  const a = $("f-servers-attention");
  if (n > 0) {
    a.textContent = attentionWords(n);
    a.hidden = false;
  } else {
    a.textContent = "";
    a.hidden = true;
  }
}

$("f-servers-attention").addEventListener("click", () => openTab("servers"));
$("btn-servers-refresh").addEventListener("click", () => loadServers(false));

function refreshServersAfterSync(s) {
  const key = [s.Environment, s.HasCache, s.LastSync].join("|");
  if (key === serversKey || s.Syncing) return;
  serversKey = key;
  if (!s.HasCache) setAttentionLink(0);
  else loadServers(true);
}

async function loadServers(quiet) {
  const seq = ++serversSeq;
  let v;
  try {
    v = await api("/api/servers");
  } catch (e) {
    if (!quiet && seq === serversSeq) setMsg(e.message, true);
    return;
  }
  if (seq !== serversSeq) return;
  const rows = Array.isArray(v && v.Servers) ? v.Servers : [];
  const attention = (v && v.Attention) || 0;
  const list = $("servers-list");
  list.replaceChildren();
  for (const r of rows) list.append(serverItem(r));
  $("servers-empty").hidden = rows.length > 0;
  let summary = "";
  if (rows.length > 0) {
    summary = rows.length === 1 ? "1 server" : rows.length + " servers";
    if (attention > 0) summary += " · " + attentionWords(attention);
  }
  $("servers-summary").textContent = summary;
  setAttentionLink(attention);
}

const BADGE = { ok: "ok", warn: "warn", error: "bad" };

function serverItem(r) {
  const meta = [r.Slug, r.KindLabel];
  if (r.ToolsKnown) meta.push(r.Tools === 1 ? "1 tool" : r.Tools + " tools");
  const head = el("div", { class: "server-head" },
    el("div", { class: "server-names" },
      el("strong", {}, r.Name || r.Slug || ""),
      el("div", { class: "server-meta", title: r.Kind || "" }, meta.filter((x) => x !== undefined && x !== null && x !== "").join(" · "))),
    el("span", { class: "badge " + (BADGE[r.Level] || "bad") }, r.Status || ""));
  const item = el("li", { class: "server", "data-level": r.Level || "" }, head);
  if (r.Detail) item.append(el("code", { class: "server-detail" }, r.Detail));
  if (r.Hint) item.append(el("div", { class: "server-hint" }, r.Hint));
  return item;
}

// Policy. Rows are built from nodes, so every value stays plain text.

async function loadPolicy() {
  let v;
  try {
    v = await api("/api/policy");
  } catch (e) {
    setMsg(e.message, true);
    return;
  }
  const rows = Array.isArray(v && v.policies) ? v.policies : [];
  const body = $("tbl-policy").tBodies[0];
  body.replaceChildren();
  for (const p of rows) {
    let trusted;
    if (p.trusted) trusted = el("span", { class: "badge ok" }, "trusted");
    else if (p.exists) trusted = el("span", { class: "badge bad", title: p.error || "" }, "not trusted");
    else trusted = el("span", { class: "badge" }, "no bundle");
    body.append(el("tr", {},
      el("td", {}, el("strong", {}, p.name || p.slug || ""), el("br"), el("code", {}, p.slug || "")),
      el("td", {}, trusted),
      el("td", {}, p.key_id ? el("code", {}, p.key_id) : "—"),
      el("td", {}, p.exists ? expiresText(p.expires_at) : "—"),
      el("td", { class: "num" }, p.exists ? String(p.allowed_tools ?? "—") : "—")));
  }
  $("policy-empty").hidden = rows.length > 0;
}

// Logs.

async function loadLogs() {
  let v;
  try {
    v = await api("/api/logs");
  } catch (e) {
    setMsg(e.message, true);
    return;
  }
  $("logs-path").textContent = (v && v.path) || "—";
  const pre = $("logs-text");
  pre.textContent = (v && v.text) || "";
  $("logs-empty").hidden = pre.textContent.trim() !== "";
  pre.scrollTop = pre.scrollHeight;
}

$("btn-logs-refresh").addEventListener("click", () => loadLogs());

$("btn-logs-copy").addEventListener("click", async () => {
  const pre = $("logs-text");
  const text = pre.textContent;
  if (text.trim() === "") {
    setMsg("No diagnostics to copy yet.", false);
    return;
  }
  if (window.isSecureContext && navigator.clipboard && navigator.clipboard.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      setMsg("Diagnostics copied to the clipboard.", false);
      return;
    } catch (_) {
      // Fall back to a selection below.
    }
  }
  const range = document.createRange();
  range.selectNodeContents(pre);
  const sel = window.getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch (_) {
    copied = false;
  }
  setMsg(copied ? "Diagnostics copied to the clipboard."
    : "Diagnostics selected — press ⌘C (or Ctrl-C) to copy them.", false);
});

window.addEventListener("focus", () => refreshStatus());
refreshStatus();
setInterval(refreshStatus, POLL_MS);
