// The workflow controller: the three drop zones, loading and matching the two sides, the job
// options, the start button, the error banner and the core's job events. Every handler merges
// its changes into the state record and renders; commands are awaited without blocking the page.
import { announce } from "./announce";
import { invoke, listen, onDragDrop, openDialog, type DragDropEvent, type OpenDialogOptions } from "./bridge";
import { clearPreviews } from "./chooser";
import { byId } from "./dom";
import { formatCount } from "./format";
import { translate } from "./i18n";
import { collapseMatchSection } from "./match-list";
import { type MatchProgress, matchingEnded, matchingProgress, matchingStarted } from "./match-progress";
import {
  BUILTIN_RAW_EXTENSIONS,
  manifestArgument,
  movedSourcesArgument,
  readCustomExtensions,
  readDeleteMoved,
  readManifest,
} from "./prefs";
import {
  closeProgressDialog,
  openProgressDialog,
  progressDialogOpen,
  progressUpdate,
  showFailure,
  showResult,
  verifyUpdate,
} from "./progress";
import { openLastReport, verifyFolder } from "./proof";
import { offerInterruptedJobs } from "./resume";
import { canUndo, confirmUndo } from "./undo";
import { resultTitle } from "./result";
import type {
  ConflictMode,
  CopyProgress,
  CopyReport,
  InterruptedJob,
  KeptScan,
  MatchResult,
  OperationMode,
  SourceType,
  TargetType,
  VerifyMode,
  VerifyProgress,
} from "./records";
import {
  type MatchRow,
  copyTasks,
  derivedTargetKind,
  jobPositions,
  matchArguments,
  addTallies,
  adoptResults,
  emptyTallies,
  jobOutcome,
  knowTallies,
  markRowsAfterJob,
  type JobOutcome,
  sourceLoaded,
  state,
  update,
} from "./state";
import { renderView } from "./view";
import {
  folderOf,
  readDialogFolder,
  readRecent,
  rememberFolder,
  storeDialogFolder,
  storeOptions,
  type Step,
} from "./remember";

export const ERROR_BANNER_MS = 8000;

export type DropZoneId = "source" | "target" | "output";

/** The error banner shows `message`; each showing hides the banner 8 s later. */
export function showError(message: string): void {
  const banner = byId("error-banner");
  banner.textContent = message;
  banner.style.display = "block";
  setTimeout(() => {
    banner.style.display = "none";
  }, ERROR_BANNER_MS);
}

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// Answers arrive in the order commands finish. Each side counts its requests, and an answer is
// applied only while nothing newer has been asked of that side (nor of the matching), so a slow
// answer never overwrites a later choice.
let sourceRequest = 0;
let targetRequest = 0;
let matchRequest = 0;

// ---- loading and matching ----

export async function loadSource(path: string): Promise<void> {
  const ticket = ++sourceRequest;
  const s = state();
  try {
    if (s.sourceType === "list") {
      const names = await invoke<string[]>("parse_list_file", { path });
      if (ticket !== sourceRequest) return;
      update({ listFilePath: path, listBasenames: names, matchResults: [], matched: false });
    } else {
      // The core keeps the scan; the page holds its token and count.
      const scan = await invoke<KeptScan>("scan_source_folder", {
        path,
        sourceType: s.sourceType,
        extraRawExtensions: readCustomExtensions(),
        recursive: false,
        keep: true,
      });
      if (ticket !== sourceRequest) return;
      update({ sourceFolderPath: path, sourceScan: scan, droppedFiles: [], matchResults: [], matched: false });
      rememberFolder("source", path);
      renderRecent();
    }
  } catch (error) {
    if (ticket === sourceRequest) showError(translate("error.source_load", { detail: errorText(error) }));
    return;
  }
  matchRequest++;
  renderView();
  const now = state();
  if (now.targetFolderPath !== null && (now.targetScan?.count ?? 0) > 0) await runMatching();
}

const JPEG_EXTENSIONS = ["jpg", "jpeg", "jpe", "heic", "heif", "hif"];

/** The kind of picture a path names by its extension, or null for anything else (a folder). */
export function pictureKind(path: string, customRaw: readonly string[] = []): "jpeg" | "raw" | null {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return null;
  const ext = name.slice(dot + 1).toLowerCase();
  if (JPEG_EXTENSIONS.includes(ext)) return "jpeg";
  if (BUILTIN_RAW_EXTENSIONS.includes(ext) || customRaw.includes(ext)) return "raw";
  return null;
}

/**
 * Picture files dropped on step 1: their names become the selection. All RAW files choose the
 * RAW source kind and all JPEG/HEIF files the JPEG kind; a mix keeps the kind chosen.
 */
export async function useDroppedFiles(paths: readonly string[]): Promise<void> {
  const custom = readCustomExtensions();
  const kinds = new Set(paths.map((p) => pictureKind(p, custom)));
  if (kinds.size === 1) {
    const kind = [...kinds][0]!;
    if (kind !== state().sourceType && kind !== null) onSourceTypeChange(kind);
  } else if (state().sourceType === "list") {
    onSourceTypeChange("jpeg");
  }
  sourceRequest++;
  matchRequest++;
  update({ droppedFiles: [...paths], sourceFolderPath: null, sourceScan: null, matchResults: [], matched: false });
  renderView();
  const now = state();
  if (now.targetFolderPath !== null && (now.targetScan?.count ?? 0) > 0) await runMatching();
}

/** A drop on step 1: picture files become the selection; otherwise the first path is loaded. */
function dropOnSource(paths: readonly string[]): void {
  const first = paths[0];
  if (first === undefined) return;
  const custom = readCustomExtensions();
  const pictures = paths.filter((p) => pictureKind(p, custom) !== null);
  if (pictures.length > 0) {
    void useDroppedFiles(pictures);
    return;
  }
  void loadSource(first);
}

export async function loadTarget(path: string): Promise<void> {
  const ticket = ++targetRequest;
  const kind = derivedTargetKind(state());
  const recursive = state().targetIncludeSubfolders;
  try {
    const scan = await invoke<KeptScan>("scan_target_folder", {
      path,
      targetType: kind,
      extraRawExtensions: readCustomExtensions(),
      recursive,
      keep: true,
    });
    if (ticket !== targetRequest) return;
    // The kind or the subfolder choice changed while the first scan of this folder ran.
    const now = state();
    if (derivedTargetKind(now) !== kind || now.targetIncludeSubfolders !== recursive) {
      void loadTarget(path);
      return;
    }
    update({ targetFolderPath: path, targetScan: scan, matchResults: [], matched: false });
    rememberFolder("target", path);
    renderRecent();
  } catch (error) {
    if (ticket === targetRequest) showError(translate("error.target_load", { detail: errorText(error) }));
    return;
  }
  matchRequest++;
  renderView();
  if (sourceLoaded(state())) await runMatching();
}

function nextTask(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

export async function runMatching(): Promise<void> {
  // Any applied load or option change since the call makes its rows stale.
  const ticket = ++matchRequest;
  const stale = () => ticket !== matchRequest;
  collapseMatchSection();
  clearPreviews();
  const s = state();
  matchingStarted();
  try {
    const results = await invoke<MatchResult[]>("match_files", {
      ...matchArguments(s),
      targetToken: s.targetScan?.token ?? "",
      compact: true,
    });
    if (stale()) return;
    // Made into rows and counted slice by slice, so that the page keeps drawing.
    const tallies = emptyTallies();
    for (let start = 0; start < results.length; start += ROWS_PER_SLICE) {
      if (start > 0) {
        await nextTask();
        if (stale()) return;
      }
      const end = Math.min(results.length, start + ROWS_PER_SLICE);
      adoptResults(results, start, end);
      addTallies(tallies, results as MatchRow[], start, end);
    }
    const rr = results as MatchRow[];
    knowTallies(rr, tallies);
    update({ matchResults: rr, matched: true });
  } catch (error) {
    if (!stale()) showError(translate("error.matching", { detail: errorText(error) }));
    return;
  } finally {
    matchingEnded();
  }
  renderView();
  announce(byId("match-summary").textContent ?? "");
}

/** A list pasted into the text box stands for a list file. */
export async function usePastedList(text: string): Promise<void> {
  const ticket = ++sourceRequest;
  try {
    const names = await invoke<string[]>("parse_list_text", { text });
    if (ticket !== sourceRequest) return;
    update({ listFilePath: translate("step1.paste.source"), listBasenames: names, matchResults: [], matched: false });
  } catch (error) {
    if (ticket === sourceRequest) showError(translate("error.source_load", { detail: errorText(error) }));
    return;
  }
  matchRequest++;
  renderView();
  const now = state();
  if (now.targetFolderPath !== null && (now.targetScan?.count ?? 0) > 0) await runMatching();
}

// ---- step 1 and step 2 options ----

function onSourceTypeChange(value: SourceType): void {
  sourceRequest++;
  matchRequest++;
  update({
    sourceType: value,
    sourceScan: null,
    droppedFiles: [],
    listBasenames: [],
    matchResults: [],
    sourceFolderPath: null,
    listFilePath: null,
    matched: false,
  });
  renderView();
  renderRecent();
  const target = state().targetFolderPath;
  if (target !== null) {
    update({ targetScan: null });
    void loadTarget(target);
  }
}

function onTargetTypeChange(value: TargetType): void {
  matchRequest++;
  update({ targetType: value, targetScan: null, matchResults: [], matched: false });
  renderView();
  const target = state().targetFolderPath;
  if (target !== null) void loadTarget(target);
}

function onSubfolderChange(checked: boolean): void {
  matchRequest++;
  update({ targetIncludeSubfolders: checked, matchResults: [], matched: false });
  rememberOptions();
  renderView();
  const target = state().targetFolderPath;
  if (target !== null) void loadTarget(target);
}

// ---- drop zones ----

const zoneHandlers = new Map<DropZoneId, (path: string) => void>();
let dragSubscribed = false;

function dialogOptions(zone: DropZoneId): OpenDialogOptions {
  const folder = readDialogFolder(zone);
  if (zone === "source" && state().sourceType === "list") {
    return {
      directory: false,
      title: translate("dialog.select_file"),
      filters: [
        { name: translate("dialog.filter.text_files"), extensions: ["txt"] },
        { name: translate("dialog.filter.all_files"), extensions: [] },
      ],
      ...(folder ? { folder } : {}),
    };
  }
  return { directory: true, title: translate("dialog.select_folder"), ...(folder ? { folder } : {}) };
}

async function chooseFor(zone: DropZoneId): Promise<void> {
  let path: string | null;
  const options = dialogOptions(zone);
  try {
    path = await openDialog(options);
  } catch (error) {
    showError(translate("error.dialog_open", { detail: errorText(error) }));
    return;
  }
  if (typeof path === "string" && path !== "") {
    // The next dialog of this step opens where this one was left.
    storeDialogFolder(zone, folderOf(path, options.directory === true));
    zoneHandlers.get(zone)?.(path);
  }
}

// ---- recent folders ----

function folderLabel(path: string): string {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, "") : path;
  return trimmed.slice(trimmed.lastIndexOf("/") + 1) || trimmed;
}

/** Each step's last folders as buttons under its zone (not for a list file in step 1). */
export function renderRecent(): void {
  const recent = readRecent();
  for (const step of ["source", "target", "output"] as Step[]) {
    const box = document.getElementById(`${step}-recent`);
    if (!box) continue;
    for (const old of box.querySelectorAll(".recent-btn")) old.remove();
    const paths = step === "source" && state().sourceType === "list" ? [] : recent[step];
    for (const path of paths) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "recent-btn";
      button.textContent = folderLabel(path);
      button.title = path;
      button.setAttribute("aria-label", path);
      button.addEventListener("click", () => zoneHandlers.get(step)?.(path));
      box.append(button);
    }
    box.hidden = paths.length === 0;
  }
}

/** Stores the job options as they stand, for the next start. */
function rememberOptions(): void {
  const s = state();
  storeOptions({
    verifyMode: s.verifyMode,
    operationMode: s.operationMode,
    conflictMode: s.conflictMode,
    copySidecarXmp: s.copySidecarXmp,
    targetIncludeSubfolders: s.targetIncludeSubfolders,
  });
}

function zoneElements(): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>("[data-drop-zone]")];
}

/** The drop zone under a point given in physical pixels, if any. */
export function zoneAt(x: number, y: number): HTMLElement | null {
  const ratio = window.devicePixelRatio || 1;
  const hit = document.elementFromPoint(x / ratio, y / ratio);
  return hit?.closest<HTMLElement>("[data-drop-zone]") ?? null;
}

function onDrag(event: DragDropEvent): void {
  for (const zone of zoneElements()) zone.classList.remove("drag-over");
  // A running job (or its report) owns the window; drops wait until the dialog is closed.
  if (state().copying || progressDialogOpen()) return;
  if (event.type === "leave") return;
  const zone = zoneAt(event.position.x, event.position.y);
  if (!zone) return;
  if (event.type === "over") {
    zone.classList.add("drag-over");
    return;
  }
  const id = zone.dataset.dropZone as DropZoneId;
  if (id === "source") {
    dropOnSource(event.paths);
    return;
  }
  const first = event.paths[0];
  const handler = zoneHandlers.get(id);
  if (first !== undefined && handler) handler(first);
}

function bindZone(zone: DropZoneId, elementId: string, handler: (path: string) => void): void {
  const el = byId(elementId);
  el.dataset.dropZone = zone;
  zoneHandlers.set(zone, handler);
  el.addEventListener("click", () => void chooseFor(zone));
  el.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    if (!event.repeat) void chooseFor(zone);
  });
  if (!dragSubscribed) {
    dragSubscribed = true;
    onDragDrop(onDrag);
  }
}

function bindRadios<T extends string>(name: string, onChange: (value: T) => void): void {
  for (const radio of document.querySelectorAll<HTMLInputElement>(`input[type="radio"][name="${name}"]`)) {
    radio.addEventListener("change", () => {
      if (radio.checked) onChange(radio.value as T);
    });
  }
}

// ---- start ----

let jobOpen = false;
// The rows the running job took and whether it moves them, to mark each row when it ends.
let jobRows: { positions: number[]; move: boolean } | null = null;
// The match rows the running job was started from: the result's list of missing names needs them.
let jobMatchRows: readonly MatchRow[] = [];
// What runs once the running job's report has been closed (the next interrupted job).
let jobThen: (() => void) | null = null;
// The last job started here: its id, the rows as they were before it, and the rows it marked
// (null until they are marked), so that undoing it can put the rows back as well.
interface LastJob {
  jobId: string;
  before: readonly MatchRow[];
  after: readonly MatchRow[] | null;
}
let lastJob: LastJob | null = null;
// Counts undos: rows still being marked after a job stop marking once the job was undone.
let undoCount = 0;

/** Rows marked per task between frames: a slice costs a few milliseconds. */
const ROWS_PER_SLICE = 5000;

/**
 * The rows take what the job did, a slice at a time after the result dialog is shown, so that a
 * job of 100,000 rows never holds a frame. Rows replaced meanwhile (a new match) are left alone.
 */
async function settleRows(positions: readonly number[], outcome: JobOutcome): Promise<readonly MatchRow[] | null> {
  const before = state().matchResults;
  const next = before.slice();
  const undos = undoCount;
  const stale = () => state().matchResults !== before || state().copying || undoCount !== undos;
  for (let from = 0; from < positions.length; from += ROWS_PER_SLICE) {
    await new Promise((resolve) => setTimeout(resolve, 0));
    if (stale()) return null;
    markRowsAfterJob(before, positions, from, from + ROWS_PER_SLICE, outcome, next);
  }
  if (positions.length === 0) await new Promise((resolve) => setTimeout(resolve, 0));
  if (stale()) return null;
  update({ matchResults: next });
  renderView();
  return next;
}

/**
 * After an undo the files are back where they were found: rows the undone job marked become the
 * rows it started from; rows marked by some other job are matched afresh.
 */
function rowsAfterUndo(jobId: string): void {
  undoCount++;
  const s = state();
  const job = lastJob;
  if (job && job.jobId === jobId && (s.matchResults === job.after || s.matchResults === job.before)) {
    lastJob = null;
    update({ matchResults: job.before });
    renderView();
    return;
  }
  if (s.matched && sourceLoaded(s) && s.targetScan !== null && s.matchResults.some((row) => row.outcome !== undefined)) {
    void runMatching();
  }
}

/** The report in the job dialog, offering to undo the job when it can be undone. */
function presentReport(report: CopyReport, rows: readonly MatchRow[], onClose: () => void): void {
  const again = () => presentReport(report, rows, onClose);
  const undo = canUndo(report)
    ? () =>
        confirmUndo(report, {
          back: again,
          undone: () => rowsAfterUndo(report.jobId!),
          close: onClose,
        })
    : undefined;
  showResult(report, onClose, rows, undo);
}

function finishJob(report: CopyReport): void {
  jobOpen = false;
  const rows = jobRows;
  jobRows = null;
  const matchRows = jobMatchRows;
  jobMatchRows = [];
  const then = jobThen;
  jobThen = null;
  update({ copying: false });
  const job: LastJob | null = report.jobId !== undefined && rows ? { jobId: report.jobId, before: state().matchResults, after: null } : null;
  lastJob = job;
  presentReport(report, matchRows, () => {
    renderView();
    then?.();
  });
  // The dialog first, in its own frame; the rows (up to 100,000) take what the job did in the
  // next one, unless something replaced them meanwhile.
  if (rows) {
    void settleRows(rows.positions, jobOutcome(report, rows.move)).then((after) => {
      if (job && after) job.after = after;
    });
  } else {
    renderView();
  }
  announce(
    translate("announce.result", {
      title: resultTitle(report),
      succeeded: formatCount(report.succeeded),
      skipped: formatCount(report.skipped),
      failed: formatCount(report.failed),
    }),
  );
}

/**
 * Finishes a job an earlier run left unfinished, as a job of this page: the job dialog with its
 * progress, then its report (of the whole job); `then` runs once that has been closed. No row
 * of the page is the job's.
 */
export async function resumeJob(job: InterruptedJob, then: () => void): Promise<void> {
  if (state().copying || jobOpen) return;
  jobRows = null;
  jobMatchRows = [];
  jobThen = then;
  update({ copying: true });
  renderView();
  openProgressDialog(job.verifyMode === "strict", state().parallelCount);
  jobOpen = true;
  try {
    const report = await invoke<CopyReport>("resume_job", { id: job.id, action: "finish", reportFiles: "notable" });
    if (jobOpen) finishJob(report);
  } catch (error) {
    jobOpen = false;
    jobThen = null;
    update({ copying: false });
    renderView();
    showFailure(translate("resume.failed"), errorText(error), then);
  }
}

/** Offers the jobs an earlier run left unfinished, unless a job of this page runs. */
export function offerUnfinishedJobs(): Promise<void> {
  return offerInterruptedJobs({
    finish: (job, then) => void resumeJob(job, then),
    busy: () => state().copying || jobOpen,
  });
}

export async function startJob(): Promise<void> {
  const s = state();
  if (s.copying || s.outputFolderPath === null) return;
  const files = copyTasks(s.matchResults);
  if (files.length === 0) {
    showError(translate("error.no_copy_target"));
    return;
  }
  jobRows = { positions: jobPositions(s.matchResults), move: s.operationMode === "move" };
  jobMatchRows = s.matchResults;
  jobThen = null;
  update({ copying: true });
  renderView();
  openProgressDialog(s.verifyMode === "strict", s.parallelCount);
  jobOpen = true;
  try {
    const report = await invoke<CopyReport>("execute_copy", {
      files,
      outputDir: s.outputFolderPath,
      verifyMode: s.verifyMode,
      operationMode: s.operationMode,
      conflictMode: s.conflictMode,
      copySidecarXmp: s.copySidecarXmp,
      parallelCount: s.parallelCount,
      copyShotFiles: s.copyShotFiles,
      ...manifestArgument(readManifest()),
      // The dialog shows the files to act on; the kept report (saved from the dialog) has all.
      reportFiles: "notable",
      ...movedSourcesArgument(readDeleteMoved()),
    });
    // The event "copy-completed" comes before this answer and ends the job; should it have been
    // lost on the way, the answer carries the same report.
    if (jobOpen) finishJob(report);
  } catch (error) {
    jobOpen = false;
    jobRows = null;
    showError(translate("error.copy", { detail: errorText(error) }));
    closeProgressDialog();
    update({ copying: false });
    renderView();
  }
}

// ---- binding ----

export function bindSteps(): void {
  bindRadios<SourceType>("source-type", onSourceTypeChange);
  bindZone("source", "source-drop-zone", (path) => void loadSource(path));
  const pasted = byId<HTMLTextAreaElement>("list-paste-text");
  byId("list-paste-btn").addEventListener("click", () => {
    if (/\S/u.test(pasted.value)) void usePastedList(pasted.value);
  });

  bindZone("target", "target-drop-zone", (path) => void loadTarget(path));
  const subfolders = byId<HTMLInputElement>("target-include-subfolders");
  subfolders.addEventListener("change", () => onSubfolderChange(subfolders.checked));
  // A folder with nothing at its top level offers to look into its subfolders.
  byId("target-include-btn").addEventListener("click", () => {
    subfolders.checked = true;
    onSubfolderChange(true);
    subfolders.focus();
  });
  bindRadios<TargetType>("target-type", onTargetTypeChange);
}

export function bindOutputStep(): void {
  bindZone("output", "output-drop-zone", (path) => {
    update({ outputFolderPath: path });
    rememberFolder("output", path);
    renderRecent();
    renderView();
  });
  bindRadios<VerifyMode>("verify-mode", (verifyMode) => {
    update({ verifyMode });
    rememberOptions();
    renderView();
  });
  bindRadios<OperationMode>("operation-mode", (operationMode) => {
    update({ operationMode });
    rememberOptions();
    renderView();
  });
  bindRadios<ConflictMode>("conflict-mode", (conflictMode) => {
    update({ conflictMode });
    rememberOptions();
    renderView();
  });
  const sidecar = byId<HTMLInputElement>("copy-sidecar-xmp");
  sidecar.addEventListener("change", () => {
    update({ copySidecarXmp: sidecar.checked });
    rememberOptions();
    renderView();
  });
  const shotFiles = byId<HTMLInputElement>("copy-shot-files");
  shotFiles.addEventListener("change", () => {
    update({ copyShotFiles: shotFiles.checked });
    renderView();
  });
  renderRecent();
}

export function bindStartButton(): void {
  byId("copy-btn").addEventListener("click", () => void startJob());
}

/** What the core says of a job that runs while the page starts (a page made again). */
interface RunningJob {
  phase: "copy" | "verify";
  progress: CopyProgress | null;
  verifyProgress: VerifyProgress | null;
  options: { verifyMode?: VerifyMode; operationMode?: OperationMode; parallelCount?: number | null } | null;
  total: number;
}

/**
 * A page made again while a job runs (its content process ended and the window showed it anew)
 * follows that job: the job dialog opens with the job's latest progress, and its events and
 * report arrive as for a job started here.
 */
export async function reattachRunningJob(): Promise<void> {
  let job: RunningJob | null;
  try {
    job = await invoke<RunningJob | null>("current_job", {});
  } catch {
    return; // a core without the command: nothing to follow
  }
  if (!job || state().copying || jobOpen) return;
  const options = job.options ?? {};
  update({
    copying: true,
    operationMode: options.operationMode ?? state().operationMode,
    verifyMode: options.verifyMode ?? state().verifyMode,
  });
  jobOpen = true;
  renderView();
  openProgressDialog(options.verifyMode === "strict", options.parallelCount ?? state().parallelCount);
  if (job.progress) progressUpdate(job.progress);
  if (job.verifyProgress) verifyUpdate(job.verifyProgress);
}

/** The settings dialog's report actions: the last report again, and checking a folder. */
export function bindProofActions(): void {
  const leaveSettings = () => byId<HTMLDialogElement>("settings-dialog").close();
  byId("last-report-btn").addEventListener("click", () => {
    leaveSettings();
    void openLastReport(renderView, showError, (report, onClose) => presentReport(report, [], onClose));
  });
  byId("verify-folder-btn").addEventListener("click", () => {
    if (state().copying) return;
    leaveSettings();
    void verifyFolder(renderView, showError);
  });
}

export function subscribeJobEvents(): void {
  listen<MatchProgress>("match-progress", (e) => matchingProgress(e.payload));
  listen<CopyProgress>("copy-progress", (e) => progressUpdate(e.payload));
  listen<VerifyProgress>("verify-progress", (e) => verifyUpdate(e.payload));
  listen<{ report: CopyReport }>("copy-completed", (e) => finishJob(e.payload.report));
}
