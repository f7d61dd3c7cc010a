// The page's one state record and the pure rules derived from it. Handlers merge partial
// records with `update`; the render pass reads `state()`. Nothing here touches the page.
import { DEFAULT_PARALLEL } from "./prefs";
import type {
  ConflictMode,
  CopyTask,
  KeptScan,
  MatchResult,
  OperationMode,
  SourceType,
  TargetType,
  VerifyMode,
} from "./records";

/** One row of the match list: the core's result plus the view's own tick. */
export interface MatchRow extends MatchResult {
  selected: boolean;
}

export interface ViewState {
  sourceType: SourceType;
  sourceFolderPath: string | null;
  /** The selection folder's scan, kept in the core. */
  sourceScan: KeptScan | null;
  listFilePath: string | null;
  listBasenames: readonly string[];
  targetFolderPath: string | null;
  targetType: TargetType;
  /** The searched folder's scan, kept in the core. */
  targetScan: KeptScan | null;
  matchResults: readonly MatchRow[];
  outputFolderPath: string | null;
  verifyMode: VerifyMode;
  operationMode: OperationMode;
  conflictMode: ConflictMode;
  copying: boolean;
  matched: boolean;
  copySidecarXmp: boolean;
  parallelCount: number;
  targetIncludeSubfolders: boolean;
}

export function initialState(parallelCount: number = DEFAULT_PARALLEL): ViewState {
  return {
    sourceType: "jpeg",
    sourceFolderPath: null,
    sourceScan: null,
    listFilePath: null,
    listBasenames: [],
    targetFolderPath: null,
    targetType: "raw",
    targetScan: null,
    matchResults: [],
    outputFolderPath: null,
    verifyMode: "normal",
    operationMode: "copy",
    conflictMode: "skip",
    copying: false,
    matched: false,
    copySidecarXmp: false,
    parallelCount,
    targetIncludeSubfolders: false,
  };
}

let current: ViewState = initialState();

export function state(): ViewState {
  return current;
}

/** Merges `changes` into the state record. */
export function update(changes: Partial<ViewState>): ViewState {
  current = { ...current, ...changes };
  return current;
}

/** Starts again from `next` (page start-up and tests). */
export function resetState(next: ViewState): void {
  current = next;
}

/** The kind the extraction folder is scanned for: the list's choice, else the other kind. */
export function derivedTargetKind(s: Pick<ViewState, "sourceType" | "targetType">): TargetType {
  if (s.sourceType === "list") return s.targetType;
  return s.sourceType === "jpeg" ? "raw" : "jpeg";
}

/** Whether the selection side holds names to match. */
export function sourceLoaded(s: Pick<ViewState, "sourceType" | "listBasenames" | "sourceScan">): boolean {
  return s.sourceType === "list" ? s.listBasenames.length > 0 : (s.sourceScan?.count ?? 0) > 0;
}

/**
 * The selection sent to the matcher: the list's names (no file names), else the kept scan of
 * the selection folder.
 */
export function matchArguments(
  s: Pick<ViewState, "sourceType" | "listBasenames" | "sourceScan">,
): { sourceBasenames: string[]; sourceFilenames: null[] } | { sourceToken: string } {
  if (s.sourceType === "list") {
    return { sourceBasenames: [...s.listBasenames], sourceFilenames: s.listBasenames.map(() => null) };
  }
  return { sourceToken: s.sourceScan?.token ?? "" };
}

export function rowsFromResults(results: readonly MatchResult[]): MatchRow[] {
  return results.map((r) => ({ ...r, selected: r.matched }));
}

/** One task per ticked, matched row with a target, in row order. */
export function copyTasks(rows: readonly MatchRow[]): CopyTask[] {
  const tasks: CopyTask[] = [];
  for (const row of rows) {
    if (row.selected && row.matched && row.target) {
      tasks.push({ sourcePath: row.target.path, destinationFilename: row.target.filename });
    }
  }
  return tasks;
}

export function countSelected(rows: readonly MatchRow[]): number {
  let n = 0;
  for (const row of rows) if (row.selected) n++;
  return n;
}

export type StartButtonLabel =
  | { key: "action.copying" | "action.moving" | "action.select_files" }
  | { key: "action.copy_selected" | "action.move_selected"; count: number };

/** The start button's state: enabled flag and label key (with its count). */
export function startButton(
  s: Pick<ViewState, "copying" | "matched" | "operationMode" | "outputFolderPath" | "matchResults">,
): { enabled: boolean; label: StartButtonLabel } {
  const move = s.operationMode === "move";
  const selected = s.matched ? countSelected(s.matchResults) : 0;
  const enabled = s.matched && selected > 0 && s.outputFolderPath !== null && !s.copying;
  if (s.copying) return { enabled, label: { key: move ? "action.moving" : "action.copying" } };
  if (selected === 0) return { enabled, label: { key: "action.select_files" } };
  return { enabled, label: { key: move ? "action.move_selected" : "action.copy_selected", count: selected } };
}
