// The workflow controller: the three drop zones, loading and matching the two sides, the job
// options, the start button, the error banner and the core's job events. Every handler merges
// its changes into the state record and renders; commands are awaited without blocking the page.
import { invoke, listen, onDragDrop, openDialog, type DragDropEvent, type OpenDialogOptions } from "./bridge";
import { byId } from "./dom";
import { translate } from "./i18n";
import { collapseMatchSection } from "./match-list";
import { readCustomExtensions } from "./prefs";
import {
  closeProgressDialog,
  openProgressDialog,
  progressDialogOpen,
  progressUpdate,
  showResult,
  verifyUpdate,
} from "./progress";
import type {
  ConflictMode,
  CopyProgress,
  CopyReport,
  KeptScan,
  MatchResult,
  OperationMode,
  SourceType,
  TargetType,
  VerifyMode,
  VerifyProgress,
} from "./records";
import {
  copyTasks,
  derivedTargetKind,
  matchArguments,
  rowsFromResults,
  sourceLoaded,
  state,
  update,
} from "./state";
import { renderView } from "./view";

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
      update({ sourceFolderPath: path, sourceScan: scan, matchResults: [], matched: false });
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
  } catch (error) {
    if (ticket === targetRequest) showError(translate("error.target_load", { detail: errorText(error) }));
    return;
  }
  matchRequest++;
  renderView();
  if (sourceLoaded(state())) await runMatching();
}

export async function runMatching(): Promise<void> {
  // Any applied load or option change since the call makes its rows stale.
  const ticket = ++matchRequest;
  const stale = () => ticket !== matchRequest;
  collapseMatchSection();
  const s = state();
  try {
    const results = await invoke<MatchResult[]>("match_files", {
      ...matchArguments(s),
      targetToken: s.targetScan?.token ?? "",
    });
    if (stale()) return;
    update({ matchResults: rowsFromResults(results), matched: true });
  } catch (error) {
    if (!stale()) showError(translate("error.matching", { detail: errorText(error) }));
    return;
  }
  renderView();
}

// ---- step 1 and step 2 options ----

function onSourceTypeChange(value: SourceType): void {
  sourceRequest++;
  matchRequest++;
  update({
    sourceType: value,
    sourceScan: null,
    listBasenames: [],
    matchResults: [],
    sourceFolderPath: null,
    listFilePath: null,
    matched: false,
  });
  renderView();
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
  renderView();
  const target = state().targetFolderPath;
  if (target !== null) void loadTarget(target);
}

// ---- drop zones ----

const zoneHandlers = new Map<DropZoneId, (path: string) => void>();
let dragSubscribed = false;

function dialogOptions(zone: DropZoneId): OpenDialogOptions {
  if (zone === "source" && state().sourceType === "list") {
    return {
      directory: false,
      title: translate("dialog.select_file"),
      filters: [{ name: translate("dialog.filter.text_files"), extensions: ["txt"] }],
    };
  }
  return { directory: true, title: translate("dialog.select_folder") };
}

async function chooseFor(zone: DropZoneId): Promise<void> {
  let path: string | null;
  try {
    path = await openDialog(dialogOptions(zone));
  } catch (error) {
    showError(translate("error.dialog_open", { detail: errorText(error) }));
    return;
  }
  if (typeof path === "string" && path !== "") zoneHandlers.get(zone)?.(path);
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
  const first = event.paths[0];
  const handler = zoneHandlers.get(zone.dataset.dropZone as DropZoneId);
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

function finishJob(report: CopyReport): void {
  jobOpen = false;
  update({ copying: false });
  renderView();
  showResult(report, renderView);
}

export async function startJob(): Promise<void> {
  const s = state();
  if (s.copying || s.outputFolderPath === null) return;
  const files = copyTasks(s.matchResults);
  if (files.length === 0) {
    showError(translate("error.no_copy_target"));
    return;
  }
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
    });
    // The event "copy-completed" comes before this answer and ends the job; should it have been
    // lost on the way, the answer carries the same report.
    if (jobOpen) finishJob(report);
  } catch (error) {
    jobOpen = false;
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

  bindZone("target", "target-drop-zone", (path) => void loadTarget(path));
  const subfolders = byId<HTMLInputElement>("target-include-subfolders");
  subfolders.addEventListener("change", () => onSubfolderChange(subfolders.checked));
  bindRadios<TargetType>("target-type", onTargetTypeChange);
}

export function bindOutputStep(): void {
  bindZone("output", "output-drop-zone", (path) => {
    update({ outputFolderPath: path });
    renderView();
  });
  bindRadios<VerifyMode>("verify-mode", (verifyMode) => {
    update({ verifyMode });
    renderView();
  });
  bindRadios<OperationMode>("operation-mode", (operationMode) => {
    update({ operationMode });
    renderView();
  });
  bindRadios<ConflictMode>("conflict-mode", (conflictMode) => {
    update({ conflictMode });
    renderView();
  });
  const sidecar = byId<HTMLInputElement>("copy-sidecar-xmp");
  sidecar.addEventListener("change", () => {
    update({ copySidecarXmp: sidecar.checked });
    renderView();
  });
}

export function bindStartButton(): void {
  byId("copy-btn").addEventListener("click", () => void startJob());
}

export function subscribeJobEvents(): void {
  listen<CopyProgress>("copy-progress", (e) => progressUpdate(e.payload));
  listen<VerifyProgress>("verify-progress", (e) => verifyUpdate(e.payload));
  listen<{ report: CopyReport }>("copy-completed", (e) => finishJob(e.payload.report));
}
