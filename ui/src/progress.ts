// The job dialog: progress while a copy or move runs (files, data, verification, current file,
// speed, remaining time, cancel), then the job's report until the user closes it. The Escape key
// never dismisses it. Names and reasons from the core are set as text, never as markup.
import { announce, dialogAnnouncer } from "./announce";
import { invoke } from "./bridge";
import { formatBytes, formatCount, formatDuration, formatSpeed } from "./format";
import { translate, translateCount } from "./i18n";
import type { CopyProgress, CopyReport, FolderCheck, FolderCheckProgress, MatchResult, VerifyProgress } from "./records";
import { buildFolderCheck, buildResult } from "./result";

let dialog: HTMLDialogElement | null = null;
let inner: HTMLElement | null = null;
let parallel = 4;
// Whether the page wants the dialog shown; a close it did not ask for (a dismissal the web view
// allows despite the refused cancel request) is undone.
let wantOpen = false;
// Strict checks run beside the copies: the title says "verifying" only once every file is copied.
let copyingDone = false;
// What Escape does while the dialog asks a question; nothing otherwise.
let escapeAction: (() => void) | null = null;

// The core enrols a job's stop before the job starts, so one cancel is enough whenever it comes.
function sendCancel(): void {
  invoke("cancel_copy", {}).catch(() => {
    // The job runs to its end and its report follows; nothing to show.
  });
}

function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: { className?: string; id?: string; text?: string; i18n?: string } = {},
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (props.className) node.className = props.className;
  if (props.id) node.id = props.id;
  if (props.i18n) {
    node.dataset.i18n = props.i18n;
    node.textContent = translate(props.i18n);
  } else if (props.text !== undefined) {
    node.textContent = props.text;
  }
  return node;
}

function section(labelKey: string, countId: string, barId: string, sectionId?: string): HTMLDivElement {
  const box = el("div", { className: "progress-section", id: sectionId });
  const labelRow = el("div", { className: "progress-label-row" });
  labelRow.append(el("span", { className: "progress-label", i18n: labelKey }), el("span", { className: "progress-count", id: countId }));
  const wrap = el("div", { className: "progress-bar-wrap" });
  const bar = el("div", { className: "progress-bar", id: barId });
  bar.setAttribute("role", "progressbar");
  bar.setAttribute("aria-valuenow", "0");
  bar.setAttribute("aria-valuemin", "0");
  bar.setAttribute("aria-valuemax", "100");
  bar.setAttribute("data-i18n-aria-label", labelKey);
  bar.setAttribute("aria-label", translate(labelKey));
  bar.append(el("div", { className: "progress-bar-inner" }));
  wrap.append(bar);
  box.append(labelRow, wrap);
  return box;
}

function buildProgressLayout(): void {
  const title = el("h2", { className: "progress-title", i18n: "progress.title.copying" });
  const files = section("progress.label.files", "pd-count", "pd-bar-files");
  const data = section("progress.label.data", "pd-bytes", "pd-bar-bytes");
  const verify = section("progress.label.verifying", "pd-verify-count", "pd-bar-verify", "pd-verify-section");
  verify.style.display = "none";

  const stats = el("div", { className: "progress-stats" });
  stats.append(el("span", { className: "progress-current-file", id: "pd-current-file" }));
  const meta = el("div", { className: "progress-meta" });
  meta.append(el("span", { id: "pd-speed", text: "—" }), el("span", { id: "pd-eta", text: "—" }));
  stats.append(meta);

  const actions = el("div", { className: "progress-actions" });
  const cancel = el("button", { className: "btn btn-secondary", id: "pd-cancel-btn", text: translate("btn.cancel") });
  cancel.type = "button";
  cancel.addEventListener("click", () => {
    cancel.disabled = true;
    cancel.textContent = translate("btn.cancelling");
    sendCancel();
  });
  actions.append(cancel);

  inner!.replaceChildren(title, files, data, verify, stats, actions);
  inner!.dataset.layout = "progress";
}

/** Builds the dialog at the end of the body, with the progress layout, hidden. */
export function createProgressDialog(): HTMLDialogElement {
  dialog = el("dialog", { className: "progress-dialog", id: "progress-dialog" });
  dialog.setAttribute("aria-modal", "true");
  dialog.setAttribute("data-i18n-aria-label", "progress.title.copying");
  dialog.setAttribute("aria-label", translate("progress.title.copying"));
  inner = el("div", { className: "progress-dialog-inner" });
  const region = dialogAnnouncer();
  region.id = "pd-announcer";
  dialog.append(inner, region);
  buildProgressLayout();

  dialog.addEventListener("cancel", (event) => event.preventDefault());
  dialog.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    // A question takes Escape as its way out; a job and its report are never dismissed by it.
    if (inner?.dataset.layout === "choice" && !event.repeat) escapeAction?.();
  });
  dialog.addEventListener("close", () => {
    if (wantOpen && dialog && !dialog.open) dialog.showModal();
  });
  document.body.append(dialog);
  return dialog;
}

function find(id: string): HTMLElement | null {
  return inner?.querySelector<HTMLElement>(`#${id}`) ?? null;
}

function setText(id: string, text: string): void {
  const node = find(id);
  if (node) node.textContent = text;
}

/** Fill width min(100, p) with one decimal; the value p unrounded to a whole, uncapped. */
export function setBar(id: string, percent: number): void {
  const bar = find(id);
  if (!bar) return;
  const p = Number.isFinite(percent) ? percent : 0;
  const fill = bar.querySelector<HTMLElement>(".progress-bar-inner");
  if (fill) fill.style.width = `${Math.min(100, p).toFixed(1)}%`;
  bar.setAttribute("aria-valuenow", p.toFixed(0));
}

function ratio(done: number, total: number): number {
  return total > 0 ? (done / total) * 100 : 0;
}

/** The dialog's accessible name follows its title: copying, verifying, then the result. */
function nameDialog(key: string, describedBy: string): void {
  if (!dialog) return;
  dialog.setAttribute("data-i18n-aria-label", key);
  dialog.setAttribute("aria-label", translate(key));
  dialog.setAttribute("aria-describedby", describedBy);
}

function setTitle(key: string): void {
  const title = inner?.querySelector<HTMLElement>(".progress-title");
  if (!title || inner?.dataset.layout !== "progress") return;
  // The key travels with the title so that a change of language keeps the phase.
  title.dataset.i18n = key;
  title.textContent = translate(key);
  nameDialog(key, "pd-count");
}

/** Shows the dialog for a new job: counts at zero, the preparing text, cancel enabled. */
export function openProgressDialog(showVerify: boolean, parallelCount = 4): void {
  if (!dialog) createProgressDialog();
  if (inner!.dataset.layout !== "progress") buildProgressLayout();
  parallel = parallelCount;
  showProgress({
    completed: 0,
    total: 0,
    bytesCopied: 0,
    totalBytes: 0,
    currentFile: translate("progress.preparing"),
    speedBps: 0,
    etaSecs: null,
  });
  const verify = find("pd-verify-section");
  if (verify) verify.style.display = showVerify ? "" : "none";
  const cancel = find("pd-cancel-btn") as HTMLButtonElement | null;
  if (cancel) {
    cancel.disabled = false;
    cancel.textContent = translate("btn.cancel");
  }
  setTitle("progress.title.copying");
  copyingDone = false;
  restoreDialogName();
  wantOpen = true;
  if (!dialog!.open) dialog!.showModal();
}

/** Shows the dialog for checking a folder against its SHA256SUMS: one count, one bar, cancel. */
export function openFolderCheckDialog(): void {
  if (!dialog) createProgressDialog();
  buildProgressLayout();
  for (const id of ["pd-bar-bytes", "pd-verify-section"]) {
    const node = find(id)?.closest<HTMLElement>(".progress-section") ?? find(id);
    if (node) node.style.display = "none";
  }
  const label = inner!.querySelector<HTMLElement>(".progress-section .progress-label");
  if (label) {
    label.dataset.i18n = "progress.label.verifying";
    label.textContent = translate("progress.label.verifying");
  }
  parallel = 1;
  folderCheckUpdate({ completed: 0, total: 0, currentFile: "", bytesVerified: 0, totalBytes: 0, speedBps: 0, etaSecs: null });
  setTitle("verify_folder.title.running");
  restoreDialogName();
  wantOpen = true;
  if (!dialog!.open) dialog!.showModal();
}

export function folderCheckUpdate(p: FolderCheckProgress): void {
  if (inner?.dataset.layout !== "progress") return;
  setText("pd-count", countText("progress.count.verified", "progress.count.verified", p.completed, p.total));
  setBar("pd-bar-files", ratio(p.bytesVerified, p.totalBytes));
  setText("pd-current-file", p.currentFile ? p.currentFile : translate("progress.preparing"));
  setText("pd-speed", p.speedBps > 0 ? formatSpeed(p.speedBps) : "—");
  setText("pd-eta", p.etaSecs !== null && p.etaSecs !== undefined && p.etaSecs > 0 ? translate("progress.eta", { duration: formatDuration(p.etaSecs) }) : "—");
}

/** The folder check's result, until the close button. */
export function showFolderCheck(check: FolderCheck, onClose: () => void): void {
  if (!dialog) createProgressDialog();
  presentResult(buildFolderCheck(check), [], onClose);
}

/** Puts a result in the dialog, named by its title and described by its summary, with `extra`
 * buttons before the close button, which closes the dialog and then runs `onClose`. */
export function presentResult(
  parts: { title: HTMLElement; summary: HTMLElement; body: readonly HTMLElement[] },
  extra: readonly HTMLElement[],
  onClose: () => void,
): void {
  const actions = el("div", { className: "progress-actions" });
  const close = el("button", { className: "btn btn-primary", id: "pd-close-btn", i18n: "btn.close" });
  close.type = "button";
  close.addEventListener("click", () => {
    closeProgressDialog();
    restoreDialogName();
    onClose();
  });
  actions.append(...extra, close);
  inner!.replaceChildren(parts.title, ...parts.body, actions);
  inner!.dataset.layout = "result";
  escapeAction = null;
  dialog!.removeAttribute("data-i18n-aria-label");
  dialog!.removeAttribute("aria-label");
  dialog!.setAttribute("aria-labelledby", parts.title.id);
  dialog!.setAttribute("aria-describedby", parts.summary.id);
  wantOpen = true;
  if (!dialog!.open) dialog!.showModal();
  close.focus();
}

/** A failure in the dialog: its title and the core's text (as text), until the close button. */
export function showFailure(titleText: string, detail: string, onClose: () => void): void {
  const title = el("h2", { className: "progress-title", id: "pd-result-title", text: titleText });
  const summary = el("p", { className: "result-detail", id: "pd-result-summary", text: detail });
  presentResult({ title, summary, body: [summary] }, [], onClose);
  announce(translate("announce.outcome", { title: titleText, summary: detail }));
}

/** A question in the dialog: what the title and body say, answered by one of `actions` (in
 * order, the first is the main one). The dialog is named by the title and described by the
 * elements `describedBy` names; `focus` takes the focus; Escape runs `onEscape`. */
export function presentChoice(parts: {
  title: HTMLElement;
  body: readonly HTMLElement[];
  describedBy: readonly string[];
  actions: readonly HTMLElement[];
  focus: HTMLElement;
  onEscape: () => void;
}): void {
  if (!dialog) createProgressDialog();
  const actions = el("div", { className: "progress-actions" });
  actions.append(...parts.actions);
  inner!.replaceChildren(parts.title, ...parts.body, actions);
  inner!.dataset.layout = "choice";
  escapeAction = parts.onEscape;
  dialog!.removeAttribute("data-i18n-aria-label");
  dialog!.removeAttribute("aria-label");
  dialog!.setAttribute("aria-labelledby", parts.title.id);
  dialog!.setAttribute("aria-describedby", parts.describedBy.join(" "));
  wantOpen = true;
  if (!dialog!.open) dialog!.showModal();
  parts.focus.focus();
}

/**
 * Shows a run of steps that cannot be stopped (undoing a job): the title, one count and one bar,
 * no data, speed or cancel. Progress events of a job find no job layout here.
 */
export function openStepsDialog(titleKey: string, labelKey: string): void {
  if (!dialog) createProgressDialog();
  buildProgressLayout();
  for (const id of ["pd-bar-bytes", "pd-verify-section", "pd-speed"]) {
    const node = find(id)?.closest<HTMLElement>(".progress-section, .progress-meta") ?? find(id);
    if (node) node.style.display = "none";
  }
  find("pd-cancel-btn")?.closest<HTMLElement>(".progress-actions")?.remove();
  const label = inner!.querySelector<HTMLElement>(".progress-section .progress-label");
  if (label) {
    label.dataset.i18n = labelKey;
    label.textContent = translate(labelKey);
  }
  const bar = find("pd-bar-files");
  bar?.setAttribute("data-i18n-aria-label", labelKey);
  bar?.setAttribute("aria-label", translate(labelKey));
  setTitle(titleKey);
  inner!.dataset.layout = "steps";
  escapeAction = null;
  stepsUpdate(0, 0);
  setText("pd-current-file", translate("progress.preparing"));
  restoreDialogName();
  wantOpen = true;
  if (!dialog!.open) dialog!.showModal();
}

/** The steps done of the run `openStepsDialog` shows. */
export function stepsUpdate(done: number, total: number): void {
  if (inner?.dataset.layout !== "steps") return;
  setText("pd-count", translate("progress.count.steps", { completed: formatCount(done), total: formatCount(total) }));
  setBar("pd-bar-files", ratio(done, total));
  if (total > 0) setText("pd-current-file", "");
}

export function closeProgressDialog(): void {
  wantOpen = false;
  escapeAction = null;
  if (dialog?.open) dialog.close();
}

function countText(key: string, parallelKey: string, completed: number, total: number): string {
  return translateCount(parallel > 1 ? parallelKey : key, total, {
    completed: formatCount(completed),
    total: formatCount(total),
    parallel: formatCount(parallel),
  });
}

export function progressUpdate(p: CopyProgress): void {
  if (inner?.dataset.layout !== "progress") return;
  showProgress(p);
}

function showProgress(p: CopyProgress): void {
  copyingDone = p.completed >= p.total;
  setText("pd-count", countText("progress.count.files", "progress.count.files_parallel", p.completed, p.total));
  setText("pd-bytes", `${formatBytes(p.bytesCopied)} / ${formatBytes(p.totalBytes)}`);
  setBar("pd-bar-files", ratio(p.completed, p.total));
  setBar("pd-bar-bytes", ratio(p.bytesCopied, p.totalBytes));
  setText("pd-current-file", p.currentFile ? p.currentFile : translate("progress.processing"));
  setText("pd-speed", p.speedBps > 0 ? formatSpeed(p.speedBps) : "—");
  setText("pd-eta", p.etaSecs !== null && p.etaSecs !== undefined ? translate("progress.eta", { duration: formatDuration(p.etaSecs) }) : "—");
}

export function verifyUpdate(v: VerifyProgress): void {
  if (inner?.dataset.layout !== "progress") return;
  if (copyingDone) setTitle("progress.title.verifying");
  setText("pd-verify-count", countText("progress.count.verified", "progress.count.verified_parallel", v.completed, v.total));
  setBar("pd-bar-verify", ratio(v.completed, v.total));
  if (copyingDone) {
    setText("pd-speed", v.speedBps > 0 ? formatSpeed(v.speedBps) : "—");
    setText("pd-eta", v.etaSecs !== null && v.etaSecs !== undefined && v.etaSecs > 0 ? translate("progress.eta", { duration: formatDuration(v.etaSecs) }) : "—");
  }
  if (v.currentFile) setText("pd-current-file", v.currentFile);
}

/** Files neither done, failed nor skipped when a cancelled job ended; 0 for a finished job. */
export function unprocessedCount(r: Pick<CopyReport, "cancelled" | "total" | "succeeded" | "failed" | "skipped">): number {
  return r.cancelled ? Math.max(0, r.total - r.succeeded - r.failed - r.skipped) : 0;
}

/**
 * Replaces the content with the report; the close button closes and then runs `onClose`. `rows`
 * are the match rows the job was started from, for the list of missing names; `onUndo`, when
 * given, is offered as the report's "Undo" action. The dialog is
 * named by the result's title and described by its counts, so a screen reader announces both.
 */
export function showResult(
  report: CopyReport,
  onClose: () => void,
  rows: readonly MatchResult[] = [],
  onUndo?: () => void,
): void {
  if (!dialog) createProgressDialog();
  const parts = buildResult(report, rows, onUndo);
  presentResult(parts, parts.actions, onClose);
}

// A result names the dialog by its title element; a new job or check names it by its phase again.
function restoreDialogName(): void {
  dialog?.removeAttribute("aria-labelledby");
}

export function progressDialogOpen(): boolean {
  return dialog?.open ?? false;
}
