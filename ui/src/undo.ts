// Undoing a finished job from its report: a question first (what undoing does), then the core's
// undo with its steps counted, then what it did — everything back as before, or what was left in
// place and why. Paths and reasons from the core are set as text, never as markup.
import { announce } from "./announce";
import { el, textButton } from "./dom";
import { errorText, invoke, listen } from "./bridge";
import { formatCount } from "./format";
import { translate, translateCount } from "./i18n";
import { openStepsDialog, presentChoice, presentResult, showFailure, stepsUpdate } from "./progress";
import type { CopyReport, UndoOutcome, UndoProgress } from "./records";
import { LIST_LIMIT } from "./result";

/** Jobs undone since the page started: their reports no longer offer it. */
const undone = new Set<string>();

/** Whether a report's job can be offered for undoing: it kept a journal and changed something. */
export function canUndo(r: CopyReport): boolean {
  if (typeof r.jobId !== "string" || r.jobId === "" || undone.has(r.jobId)) return false;
  const written = r.succeeded + (r.copiedNotVerified ?? 0) + (r.sidecarsCarried ?? 0) + (r.shotFilesCarried ?? 0);
  return written > 0;
}

export interface UndoHooks {
  /** The question was declined: show the report again. */
  back(): void;
  /** The core undid the job (wholly or in part), before its outcome is shown. */
  undone(outcome: UndoOutcome): void;
  /** The outcome (or the failure) was closed. */
  close(): void;
}

function button(id: string, className: string, key: string, onClick: () => void): HTMLButtonElement {
  const b = textButton(id, className, key);
  b.addEventListener("click", onClick);
  return b;
}

/** Asks whether to undo the report's job; on yes, undoes it and shows what it did. */
export function confirmUndo(report: CopyReport, hooks: UndoHooks): void {
  const jobId = report.jobId;
  if (jobId === undefined) return;
  const op = report.operationMode === "move" ? "move" : "copy";
  const title = el("h2", "progress-title", translate(`undo.confirm.title.${op}`), "pd-undo-title");
  title.dataset.i18n = `undo.confirm.title.${op}`;
  const text = el("p", "undo-text", translate("undo.confirm.text"), "pd-undo-text");
  text.dataset.i18n = "undo.confirm.text";
  const body: HTMLElement[] = [text];
  const describedBy = ["pd-undo-text"];
  if (report.outputDir) {
    const row = el("div", "result-output");
    const label = el("span", "result-output-label", translate("result.output_folder"));
    label.dataset.i18n = "result.output_folder";
    row.append(label, el("span", "result-output-path", report.outputDir, "pd-undo-folder"));
    body.push(row);
    describedBy.push("pd-undo-folder");
  }
  const back = button("pd-undo-back-btn", "btn btn-secondary", "undo.confirm.back", () => hooks.back());
  const go = button("pd-undo-confirm-btn", "btn btn-primary", "undo.confirm.do", () => void runUndo(jobId, hooks));
  // The safe answer has the focus: undoing removes files.
  presentChoice({ title, body, describedBy, actions: [back, go], focus: back, onEscape: () => hooks.back() });
  // The dialog was open already, so a screen reader hears only the focused button: say the question.
  announce(translate("announce.question", { title: title.textContent ?? "", summary: text.textContent ?? "" }));
}

let running = false;

async function runUndo(jobId: string, hooks: UndoHooks): Promise<void> {
  if (running) return;
  running = true;
  openStepsDialog("undo.title.running", "undo.label");
  const stop = listen<UndoProgress>("undo-progress", (e) => stepsUpdate(e.payload.done, e.payload.total));
  let outcome: UndoOutcome;
  try {
    outcome = await invoke<UndoOutcome>("undo_job", { id: jobId });
  } catch (error) {
    showFailure(translate("undo.failed.title"), errorText(error), hooks.close);
    return;
  } finally {
    stop();
    running = false;
  }
  undone.add(jobId);
  hooks.undone(outcome);
  showUndoOutcome(outcome, hooks.close);
}

/** The title of an undo's outcome: all back, or how many files were left in place. */
export function undoTitle(o: UndoOutcome): string {
  if (o.complete) return translate("undo.title.complete");
  const kept = o.kept.length;
  if (kept === 0) return translate("undo.title.partial");
  return translateCount("undo.title.kept", kept, { count: formatCount(kept) });
}

export function undoSummary(o: UndoOutcome): string {
  return translate("undo.summary", {
    removed: formatCount(o.outputsRemoved),
    restored: formatCount(o.restored),
    kept: formatCount(o.kept.length),
  });
}

function stat(classes: string, value: number, labelKey: string): HTMLDivElement {
  const box = el("div", `result-stat ${classes}`.trim());
  const label = el("span", "result-stat-label", translate(labelKey));
  label.dataset.i18n = labelKey;
  box.append(el("span", "result-stat-num", formatCount(value)), label);
  return box;
}

function showUndoOutcome(o: UndoOutcome, onClose: () => void): void {
  const title = el("h2", "progress-title", undoTitle(o), "pd-result-title");
  const summary = el("p", "result-sr-summary", undoSummary(o), "pd-result-summary");
  const stats = el("div", "result-summary");
  stats.append(stat("success", o.outputsRemoved, "undo.stat.removed"), stat("success", o.restored, "undo.stat.restored"));
  if (o.kept.length > 0) stats.append(stat("cancel", o.kept.length, "undo.stat.kept"));
  const body: HTMLElement[] = [stats, summary];
  if (o.complete) body.push(el("p", "undo-note", translate("undo.note.complete")));
  if (o.manifestRestored) body.push(el("p", "undo-note", translate("undo.note.manifest")));
  if (o.kept.length > 0) {
    const box = el("div", "result-failures result-kept");
    const list = el("ul", "failure-list");
    for (const k of o.kept.slice(0, LIST_LIMIT)) {
      const li = el("li", "failure-item");
      li.append(el("strong", "", k.path), el("br", ""), el("span", "failure-reason", k.reason));
      list.append(li);
    }
    if (o.kept.length > LIST_LIMIT) {
      list.append(el("li", "failure-more", translate("undo.more", { count: formatCount(o.kept.length - LIST_LIMIT) })));
    }
    box.append(el("h3", "", translate("undo.kept.title")), list);
    body.push(box);
  }
  presentResult({ title, summary, body }, [], onClose);
  announce(translate("announce.outcome", { title: title.textContent ?? "", summary: summary.textContent ?? "" }));
}
