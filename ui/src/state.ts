// The page's one state record and the pure rules derived from it. Handlers merge partial
// records with `update`; the render pass reads `state()`. Nothing here touches the page.
import { DEFAULT_PARALLEL } from "./prefs";
import type {
  ConflictMode,
  CopyReport,
  CopyTask,
  KeptScan,
  MatchResult,
  MatchTarget,
  OperationMode,
  SourceType,
  TargetType,
  VerifyMode,
} from "./records";

/** What the last job did with a row's file. */
export type RowOutcome = "copied" | "moved" | "skipped" | "failed";

/**
 * One row of the match list: the core's result plus the view's own tick, and after a job what
 * happened to its file. A row whose file the job moved away is `gone`: it cannot be ticked again.
 */
export interface MatchRow extends MatchResult {
  selected: boolean;
  outcome?: RowOutcome;
  gone?: boolean;
  /**
   * For a name several files answer to: which of them the job takes (found rows start with the
   * core's decision, ambiguous rows with its suggestion), and whether the user has chosen.
   */
  chosen?: readonly boolean[];
  resolved?: boolean;
}

/**
 * The files a job takes for a row: the candidates chosen for a name several files answer to
 * (once the core or the user decided), else its target. An undecided row takes none.
 */
export function rowFiles(row: MatchRow): MatchTarget[] {
  const candidates = row.candidates ?? [];
  if (row.chosen && candidates.length === row.chosen.length && (row.matched || row.resolved === true)) {
    return candidates.filter((_, k) => row.chosen![k]);
  }
  return row.matched && row.target ? [row.target] : [];
}

/** Whether `rowFiles` of the row is not empty, without making the list. */
function hasFiles(row: MatchRow): boolean {
  const candidates = row.candidates ?? [];
  const chosen = row.chosen;
  if (chosen && candidates.length === chosen.length && (row.matched || row.resolved === true)) {
    for (const taken of chosen) if (taken) return true;
    return false;
  }
  return row.matched && !!row.target;
}

/** Whether a row can be ticked: it has a file to take, still where it was found. */
export function selectable(row: MatchRow): boolean {
  return !row.gone && hasFiles(row);
}

/** The counts the summary and the start button show, from one pass over the rows. */
export interface RowTallies {
  matched: number;
  usable: number;
  selected: number;
  needsChoice: number;
  ambiguous: number;
}

// Rows are replaced, never changed in place, once the page holds them: their counts are kept
// per list, so that each render does not walk 50,000 rows again.
const tallies = new WeakMap<readonly MatchRow[], RowTallies>();

export function emptyTallies(): RowTallies {
  return { matched: 0, usable: 0, selected: 0, needsChoice: 0, ambiguous: 0 };
}

/** Adds the rows from `start` up to `end` to `t`. */
export function addTallies(t: RowTallies, rows: readonly MatchRow[], start = 0, end = rows.length): void {
  for (let i = start; i < end; i++) {
    const row = rows[i]!;
    if (row.matched) t.matched++;
    if (selectable(row)) t.usable++;
    if (row.selected) t.selected++;
    if (row.status === "ambiguous") {
      t.ambiguous++;
      if (row.resolved !== true) t.needsChoice++;
    }
  }
}

/** Stores the counts of `rows`, made beforehand (e.g. slice by slice as the rows arrived). */
export function knowTallies(rows: readonly MatchRow[], t: RowTallies): void {
  tallies.set(rows, t);
}

export function tallyRows(rows: readonly MatchRow[]): RowTallies {
  const known = tallies.get(rows);
  if (known) return known;
  const t = emptyTallies();
  addTallies(t, rows);
  tallies.set(rows, t);
  return t;
}

/** A row several files answer to and that nothing (neither the core nor the user) decided. */
export function needsChoice(row: MatchRow): boolean {
  return row.status === "ambiguous" && row.resolved !== true;
}

export function countNeedsChoice(rows: readonly MatchRow[]): number {
  return tallyRows(rows).needsChoice;
}

export interface ViewState {
  sourceType: SourceType;
  sourceFolderPath: string | null;
  /** Picture files dropped on step 1 instead of a folder: their paths, in drop order. */
  droppedFiles: readonly string[];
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
  copyShotFiles: boolean;
  parallelCount: number;
  targetIncludeSubfolders: boolean;
}

export function initialState(parallelCount: number = DEFAULT_PARALLEL): ViewState {
  return {
    sourceType: "jpeg",
    sourceFolderPath: null,
    droppedFiles: [],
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
    copyShotFiles: false,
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
export function sourceLoaded(s: Pick<ViewState, "sourceType" | "listBasenames" | "sourceScan" | "droppedFiles">): boolean {
  if (s.sourceType === "list") return s.listBasenames.length > 0;
  return s.droppedFiles.length > 0 || (s.sourceScan?.count ?? 0) > 0;
}

/** A path's last component: "/a/b/IMG_1.JPG" gives "IMG_1.JPG". */
export function fileName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/** A file name's base name as the core compares it: without its extension, in lower case. */
export function baseName(filename: string): string {
  const dot = filename.lastIndexOf(".");
  return (dot > 0 ? filename.slice(0, dot) : filename).toLowerCase();
}

/**
 * The selection sent to the matcher: the list's names (no file names), else the kept scan of
 * the selection folder.
 */
export function matchArguments(
  s: Pick<ViewState, "sourceType" | "listBasenames" | "sourceScan" | "droppedFiles">,
): { sourceBasenames: string[]; sourceFilenames: (string | null)[] } | { sourceToken: string } {
  if (s.sourceType === "list") {
    return { sourceBasenames: [...s.listBasenames], sourceFilenames: s.listBasenames.map(() => null) };
  }
  if (s.droppedFiles.length > 0) {
    const names = s.droppedFiles.map(fileName);
    return { sourceBasenames: names.map(baseName), sourceFilenames: names };
  }
  return { sourceToken: s.sourceScan?.token ?? "" };
}

export function rowsFromResults(results: readonly MatchResult[]): MatchRow[] {
  return results.map((r) => {
    const candidates = r.candidates ?? [];
    if (candidates.length < 2) return { ...r, selected: r.matched };
    // Ambiguous rows stay unticked until the user chooses.
    return { ...r, selected: r.matched, chosen: candidates.map((c) => c.selected), resolved: r.status !== "ambiguous" };
  });
}

/**
 * The rows of a match answer that nothing else holds, made in place (those from `start` up to
 * `end`): the same rows as `rowsFromResults` without copying 50,000 records.
 */
export function adoptResults(results: MatchResult[], start = 0, end = results.length): MatchRow[] {
  for (let i = start; i < end; i++) {
    const r = results[i]!;
    const row = r as MatchRow;
    row.selected = r.matched;
    const candidates = r.candidates;
    if (candidates !== undefined && candidates.length >= 2) {
      row.chosen = candidates.map((c) => c.selected);
      row.resolved = r.status !== "ambiguous";
    }
  }
  return results as MatchRow[];
}

/** The row with the user's choice among its candidates; none chosen skips the name. */
export function withChoice(row: MatchRow, chosen: readonly boolean[]): MatchRow {
  const any = chosen.some(Boolean);
  return { ...row, chosen: [...chosen], resolved: true, selected: any };
}

/**
 * One task per file of a ticked row, in row order: its target, or the candidates chosen for a
 * name several files answer to. A file two rows take (IMG_1.jpg and IMG_1.heic) goes once.
 */
export function copyTasks(rows: readonly MatchRow[]): CopyTask[] {
  const tasks: CopyTask[] = [];
  const seen = new Set<string>();
  for (const row of rows) {
    if (!row.selected || !selectable(row)) continue;
    for (const file of rowFiles(row)) {
      if (seen.has(file.path)) continue;
      seen.add(file.path);
      tasks.push({ sourcePath: file.path, destinationFilename: file.filename });
    }
  }
  return tasks;
}

export function countSelected(rows: readonly MatchRow[]): number {
  return tallyRows(rows).selected;
}

export type StartButtonLabel =
  | { key: "action.copying" | "action.moving" | "action.select_files" }
  | { key: "action.copy_selected" | "action.move_selected"; count: number };

/** Why the start button cannot be pressed: the next step the user has to take. */
export type StartBlock =
  | { key: "action.why.no_source" | "action.why.no_target" | "action.why.no_matches" }
  | { key: "action.why.no_selection" | "action.why.no_output" }
  | { key: "action.why.needs_choice"; count: number };

type StartInputs = Pick<
  ViewState,
  | "copying"
  | "matched"
  | "operationMode"
  | "outputFolderPath"
  | "matchResults"
  | "sourceType"
  | "sourceFolderPath"
  | "listFilePath"
  | "droppedFiles"
  | "targetFolderPath"
>;

/**
 * The start button's state: enabled flag, label key (with its count), and while it is disabled
 * outside a job, the reason. `rowsNeedingChoice` counts rows that must be decided before a job
 * can start; any such row blocks the start and says so.
 */
export function startButton(
  s: StartInputs,
  rowsNeedingChoice = 0,
): { enabled: boolean; label: StartButtonLabel; block: StartBlock | null } {
  const move = s.operationMode === "move";
  const selected = s.matched ? countSelected(s.matchResults) : 0;
  const block = startBlock(s, selected, rowsNeedingChoice);
  const enabled = block === null && !s.copying;
  if (s.copying) return { enabled, label: { key: move ? "action.moving" : "action.copying" }, block: null };
  if (selected === 0) return { enabled, label: { key: "action.select_files" }, block };
  return { enabled, label: { key: move ? "action.move_selected" : "action.copy_selected", count: selected }, block };
}

function startBlock(s: StartInputs, selected: number, rowsNeedingChoice: number): StartBlock | null {
  const source = s.sourceType === "list" ? s.listFilePath : s.droppedFiles.length > 0 ? "dropped" : s.sourceFolderPath;
  if (source === null) return { key: "action.why.no_source" };
  if (s.targetFolderPath === null) return { key: "action.why.no_target" };
  if (s.matched && rowsNeedingChoice > 0) return { key: "action.why.needs_choice", count: rowsNeedingChoice };
  if (!s.matched || tallyRows(s.matchResults).usable === 0) return { key: "action.why.no_matches" };
  if (selected === 0) return { key: "action.why.no_selection" };
  if (s.outputFolderPath === null) return { key: "action.why.no_output" };
  return null;
}

/** Positions of the rows a job started now would take, in row order (as `copyTasks`). */
export function jobPositions(rows: readonly MatchRow[]): number[] {
  const positions: number[] = [];
  rows.forEach((row, p) => {
    if (row.selected && selectable(row)) positions.push(p);
  });
  return positions;
}

/**
 * The rows after a job over the rows at `positions`: each says what happened to its file. A
 * failed row stays ticked, so the job can be tried again; copied and skipped rows are unticked;
 * a moved file is gone. When a cancelled job leaves it open which files were done, rows that
 * neither failed nor were skipped keep their state.
 */
export function rowsAfterJob(
  rows: readonly MatchRow[],
  positions: readonly number[],
  report: CopyReport,
  move: boolean,
): MatchRow[] {
  const next = rows.slice();
  markRowsAfterJob(rows, positions, 0, positions.length, jobOutcome(report, move), next);
  return next;
}

/** What a job's report says of its rows, ready to mark them (see rowsAfterJob). */
export interface JobOutcome {
  failed: ReadonlySet<string>;
  skipped: ReadonlySet<string>;
  doneKnown: boolean;
  move: boolean;
}

export function jobOutcome(report: CopyReport, move: boolean): JobOutcome {
  // The job's tasks are the rows' distinct files, so its total says whether all of them were
  // accounted for.
  const accounted = report.succeeded + report.failed + report.skipped >= report.total;
  return {
    failed: new Set(report.failures.map((f) => f.filename)),
    skipped: new Set(report.skippedFiles ?? []),
    doneKnown: !report.cancelled || accounted,
    move,
  };
}

/**
 * rowsAfterJob for positions[from, to) only, written into `next` (a copy of `rows`), so that a
 * job of 100,000 rows can be marked a slice at a time between frames. Rows are copied with
 * Object.assign: a spread with added keys is several times slower in the engines.
 */
export function markRowsAfterJob(
  rows: readonly MatchRow[],
  positions: readonly number[],
  from: number,
  to: number,
  o: JobOutcome,
  next: MatchRow[],
): void {
  for (let k = from; k < Math.min(to, positions.length); k++) {
    const p = positions[k]!;
    const row = rows[p];
    const own = row ? rowFiles(row) : [];
    if (!row || own.length === 0) continue;
    if (own.some((f) => o.failed.has(f.filename))) next[p] = Object.assign({}, row, { outcome: "failed" as const });
    else if (own.every((f) => o.skipped.has(f.filename))) next[p] = Object.assign({}, row, { outcome: "skipped" as const, selected: false });
    else if (o.doneKnown) next[p] = Object.assign({}, row, { outcome: o.move ? ("moved" as const) : ("copied" as const), selected: false, gone: o.move || row.gone });
  }
}
