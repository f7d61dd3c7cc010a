// The job's result as the dialog shows it: a title that says what happened, the counts, the
// output folder with a button that opens it, the failures and the copies left unverified with
// their reasons, and the actions on the report (save as CSV or JSON, copy the names still
// missing, undo the job). Lists are cut at a few hundred entries; the saved report has every file.
import { errorText, invoke, saveDialog, showFolder } from "./bridge";
import { el } from "./dom";
import { formatCount } from "./format";
import { translate, translateCount } from "./i18n";
import type { CopyFailure, CopyReport, FileResult, FolderCheck, MatchResult } from "./records";

/** Entries shown per list; a job of 100,000 files must not build 100,000 nodes. */
export const LIST_LIMIT = 200;

export interface ResultCounts {
  succeeded: number;
  skipped: number;
  failed: number;
  notVerified: number;
  unprocessed: number;
}

/** The tallies, with those an older core did not send worked out from the others. */
export function resultCounts(r: CopyReport): ResultCounts {
  const notVerified = r.copiedNotVerified ?? 0;
  const rest = Math.max(0, r.total - r.succeeded - r.failed - r.skipped - notVerified);
  const unprocessed = r.notProcessed ?? (r.cancelled ? rest : 0);
  return { succeeded: r.succeeded, skipped: r.skipped, failed: r.failed, notVerified, unprocessed };
}

/** The title's text key and its placeholders. */
export function resultTitle(r: CopyReport): string {
  if (r.cancelled) return translate("result.title.cancelled");
  const op = r.operationMode === "move" ? "move" : "copy";
  if (r.failed > 0) return translateCount(`result.title.${op}_failures`, r.failed, { count: formatCount(r.failed) });
  return translate(`result.title.${op}_complete`);
}

/** One sentence with every count, for the dialog's accessible description. */
export function resultSummary(r: CopyReport): string {
  const c = resultCounts(r);
  return translate("result.summary", {
    succeeded: formatCount(c.succeeded),
    skipped: formatCount(c.skipped),
    failed: formatCount(c.failed),
    notVerified: formatCount(c.notVerified),
    unprocessed: formatCount(c.unprocessed),
  });
}

function finalName(path: string): string {
  const at = path.lastIndexOf("/");
  return at >= 0 ? path.slice(at + 1) : path;
}

/**
 * The names of picks that were not found, or found but not transferred (failed, not processed,
 * or copied without their check), one per line: what a client is asked to send again. A pick is
 * named as the selection named it when the rows of the job are known, else by its file's name.
 */
export function missingNames(r: CopyReport, rows: readonly MatchResult[]): string[] {
  const pickOf = new Map<string, string>();
  const names: string[] = [];
  const seen = new Set<string>();
  const add = (name: string) => {
    if (!seen.has(name)) {
      seen.add(name);
      names.push(name);
    }
  };
  for (const row of rows) {
    const pick = row.sourceFilename ?? row.sourceBasename;
    if (row.target) pickOf.set(row.target.path, pick);
    else add(pick);
  }
  for (const f of r.files ?? []) {
    if (f.outcome === "failed" || f.outcome === "notProcessed" || f.outcome === "copiedNotVerified") {
      add(pickOf.get(f.source) ?? finalName(f.source));
    }
  }
  return names;
}


function textEl<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, key: string, params?: Record<string, string>): HTMLElementTagNameMap[K] {
  const node = el(tag, className, translate(key, params));
  if (!params) node.dataset.i18n = key;
  return node;
}

function stat(classes: string, value: number, labelKey: string): HTMLDivElement {
  const box = el("div", `result-stat ${classes}`.trim());
  box.append(el("span", "result-stat-num", formatCount(value)), textEl("span", "result-stat-label", labelKey));
  return box;
}

function list<T>(className: string, items: readonly T[], render: (item: T) => [string, string]): HTMLUListElement {
  const ul = el("ul", className);
  for (const item of items.slice(0, LIST_LIMIT)) {
    const [name, reason] = render(item);
    const li = el("li", "failure-item");
    li.append(el("strong", "", name), el("br"), el("span", "failure-reason", reason));
    ul.append(li);
  }
  if (items.length > LIST_LIMIT) {
    ul.append(el("li", "failure-more", translate("result.more", { count: formatCount(items.length - LIST_LIMIT) })));
  }
  return ul;
}

/** Copies text to the clipboard; false when the web view allows neither way. */
async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.append(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch {
      ok = false;
    }
    area.remove();
    return ok;
  }
}

/** Asks where to save the newest kept report and saves it as CSV or JSON (by the name given). */
export async function saveReport(finishedAt: string | undefined): Promise<"saved" | "cancelled"> {
  const stamp = (finishedAt ?? "").slice(0, 19).replace(/[:T]/g, "-");
  const path = await saveDialog({
    title: translate("result.save_title"),
    suggestedName: `fernsift-report${stamp ? "-" + stamp : ""}.csv`,
    filters: [
      { name: translate("result.save_filter.csv"), extensions: ["csv"] },
      { name: translate("result.save_filter.json"), extensions: ["json"] },
    ],
  });
  if (path === null) return "cancelled";
  const format = path.toLowerCase().endsWith(".json") ? "json" : "csv";
  await invoke("save_report", { path, format });
  return "saved";
}


export interface ResultParts {
  title: HTMLHeadingElement;
  summary: HTMLParagraphElement;
  body: HTMLElement[];
  actions: HTMLElement[];
}

/**
 * Builds the result layout's parts. `rows` are the match rows the job was started from (none for
 * a report opened again).
 */
export function buildResult(r: CopyReport, rows: readonly MatchResult[], onUndo?: () => void): ResultParts {
  const c = resultCounts(r);
  const t = resultTitle(r);
  const title = el("h2", "progress-title", t);
  title.id = "pd-result-title";

  const summary = el("p", "result-sr-summary", resultSummary(r));
  summary.id = "pd-result-summary";
  const body: HTMLElement[] = [];
  if (r.cancelled) {
    body.push(
      el(
        "p",
        "cancel-summary",
        translate("result.cancel_summary", { succeeded: formatCount(c.succeeded), unprocessed: formatCount(c.unprocessed) }),
      ),
    );
  }
  const stats = el("div", "result-summary");
  stats.append(stat("success", c.succeeded, "result.stat.success"), stat("skip", c.skipped, "result.stat.skip"), stat(c.failed > 0 ? "error" : "", c.failed, "result.stat.failed"));
  if (c.notVerified > 0) stats.append(stat("not-verified", c.notVerified, "result.stat.not_verified"));
  if (c.unprocessed > 0) stats.append(stat("cancel", c.unprocessed, "result.stat.unprocessed"));
  body.push(stats, summary);

  if (r.outputDir) {
    const row = el("div", "result-output");
    const label = textEl("span", "result-output-label", "result.output_folder");
    const path = el("span", "result-output-path", r.outputDir);
    path.id = "pd-output-path";
    const open = textEl("button", "btn btn-secondary btn-small", "result.open_folder");
    open.id = "pd-open-folder-btn";
    open.type = "button";
    open.addEventListener("click", () => {
      showFolder(r.outputDir!).catch((error) => setStatus(translate("result.open_failed", { detail: errorText(error) })));
    });
    row.append(label, path, open);
    body.push(row);
  }

  const listOf = (value: unknown): CopyFailure[] => (Array.isArray(value) ? (value as CopyFailure[]) : []);
  const notCarried = listOf(r.sidecarsNotCarried);
  const notes = listOf(r.sidecarNotes);
  const sidecars = typeof r.sidecarsCarried === "number" ? r.sidecarsCarried : 0;
  const shotFiles = typeof r.shotFilesCarried === "number" ? r.shotFilesCarried : 0;
  if (sidecars > 0 || shotFiles > 0 || notCarried.length > 0) {
    const companions = el("div", "result-summary result-companions");
    companions.append(stat("sidecars", sidecars, "result.stat.sidecars"));
    if (shotFiles > 0) companions.append(stat("shot-files", shotFiles, "result.stat.shot_files"));
    body.push(companions);
  }

  // Sidecars left behind are listed apart, so each line appears once.
  const apart = new Set(notCarried.map((f) => `${f.filename}\u0000${f.reason}`));
  const failures = listOf(r.failures).filter((f) => !apart.has(`${f.filename}\u0000${f.reason}`));
  const failureBox = (className: string, titleKey: string, entries: CopyFailure[]): void => {
    if (entries.length === 0) return;
    const box = el("div", className);
    box.append(textEl("h3", "", titleKey), list("failure-list", entries, (f) => [String(f.filename), String(f.reason)]));
    body.push(box);
  };
  failureBox("result-failures", "result.failures.title", failures);
  failureBox("result-failures result-sidecars", "result.sidecars.title", notCarried);
  failureBox("result-failures result-notes", "result.notes.title", notes);
  const unverified = (r.files ?? []).filter((f: FileResult) => f.outcome === "copiedNotVerified");
  if (unverified.length > 0) {
    const box = el("div", "result-failures result-not-verified");
    box.append(
      textEl("h3", "", "result.not_verified.title"),
      list("not-verified-list", unverified, (f) => [finalName(f.destination ?? f.source), translate("result.not_verified.reason")]),
    );
    body.push(box);
  }

  const status = el("p", "result-status");
  status.id = "pd-result-status";
  status.setAttribute("role", "status");
  body.push(status);
  function setStatus(text: string): void {
    status.textContent = text;
  }

  const save = textEl("button", "btn btn-secondary", "result.save_report");
  save.id = "pd-save-report-btn";
  save.type = "button";
  save.addEventListener("click", () => {
    saveReport(r.finishedAt)
      .then((outcome) => {
        if (outcome === "saved") setStatus(translate("result.saved"));
      })
      .catch((error) => setStatus(translate("result.save_failed", { detail: errorText(error) })));
  });
  const copyMissing = textEl("button", "btn btn-secondary", "result.copy_missing");
  copyMissing.id = "pd-copy-missing-btn";
  copyMissing.type = "button";
  copyMissing.addEventListener("click", () => {
    const names = missingNames(r, rows);
    if (names.length === 0) {
      setStatus(translate("result.nothing_missing"));
      return;
    }
    void copyText(names.join("\n") + "\n").then((ok) =>
      setStatus(ok ? translate("result.copied_missing", { count: formatCount(names.length) }) : translate("result.copy_failed")),
    );
  });
  const actions: HTMLElement[] = [save, copyMissing];
  if (onUndo) {
    const undo = textEl("button", "btn btn-secondary", "undo.button");
    undo.id = "pd-undo-btn";
    undo.type = "button";
    undo.addEventListener("click", onUndo);
    actions.push(undo);
  }
  return { title, summary, body, actions };
}

/** The title key of a folder check: all intact, some not, or stopped. */
export function folderCheckTitle(c: FolderCheck): string {
  if (c.cancelled) return translate("verify_folder.title.cancelled");
  const bad = c.changed + c.missing + c.unreadable + c.badLines;
  if (bad === 0) return translate("verify_folder.title.ok", { count: formatCount(c.ok) });
  return translateCount("verify_folder.title.problems", bad, { count: formatCount(bad) });
}

export function buildFolderCheck(c: FolderCheck): { title: HTMLHeadingElement; summary: HTMLParagraphElement; body: HTMLElement[] } {
  const title = el("h2", "progress-title", folderCheckTitle(c));
  title.id = "pd-result-title";
  const summary = el(
    "p",
    "result-sr-summary",
    translate("verify_folder.summary", {
      ok: formatCount(c.ok),
      changed: formatCount(c.changed),
      missing: formatCount(c.missing),
      unreadable: formatCount(c.unreadable),
    }),
  );
  summary.id = "pd-result-summary";
  const stats = el("div", "result-summary");
  stats.append(
    stat("success", c.ok, "verify_folder.stat.ok"),
    stat(c.changed > 0 ? "error" : "", c.changed, "verify_folder.stat.changed"),
    stat(c.missing > 0 ? "error" : "", c.missing, "verify_folder.stat.missing"),
    stat(c.unreadable > 0 ? "error" : "", c.unreadable, "verify_folder.stat.unreadable"),
  );
  if (c.notChecked > 0) stats.append(stat("cancel", c.notChecked, "result.stat.unprocessed"));
  const folder = el("p", "result-output-path", c.folder);
  const body: HTMLElement[] = [folder, stats, summary];
  const bad = c.files.filter((f) => f.state !== "ok");
  if (bad.length > 0) {
    const box = el("div", "result-failures");
    box.append(
      textEl("h3", "", "verify_folder.problems"),
      list("failure-list", bad, (f) => [f.name, translate(`verify_folder.stat.${f.state}`) + (f.detail ? `: ${f.detail}` : "")]),
    );
    body.push(box);
  }
  return { title, summary, body };
}
