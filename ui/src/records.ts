// The records that cross the bridge, as the core writes them (camelCase keys, absent values null).

export type SourceType = "jpeg" | "raw" | "list";
export type TargetType = "jpeg" | "raw";
export type VerifyMode = "normal" | "strict";
export type OperationMode = "copy" | "move";
export type ConflictMode = "identical" | "skip" | "overwrite" | "rename";

export interface FileEntry {
  path: string;
  filename: string;
  basename: string;
  extension: string;
  size: number;
  modified: string;
}

/** A scan the core keeps for later commands: its token (for match_files) and its file count. */
export interface KeptScan {
  token: string;
  count: number;
}

/** What a match row carries of its target: what the list shows and a copy task needs. */
export interface MatchTarget {
  path: string;
  filename: string;
  size: number;
}

export interface CopyTask {
  sourcePath: string;
  destinationFilename: string;
}

/** One file answering to a selection name, with what its metadata says. */
export interface MatchCandidate {
  path: string;
  filename: string;
  size: number;
  /** Relative to the searched folder: "" or "a/b/". */
  folder: string;
  captureTime: string | null;
  camera: string | null;
  /** Taken (found rows) or suggested (ambiguous rows). */
  selected: boolean;
}

export type MatchStatus = "found" | "ambiguous" | "missing";
export type NearMissKind = "editor-suffix" | "several-names" | "subfolder";

export interface MatchResult {
  sourceBasename: string;
  sourceFilename: string | null;
  /** The decided file; null while several files are undecided. */
  target: MatchTarget | null;
  matched: boolean;
  status?: MatchStatus;
  decidedBy?: "only" | "capture-time" | "same-shot" | null;
  candidates?: MatchCandidate[];
  sourceCaptureTime?: string | null;
  nearMiss?: { kind: NearMissKind; names: string[]; candidates: MatchCandidate[] } | null;
  duplicateOf?: number | null;
}

export interface CopyFailure {
  filename: string;
  reason: string;
}

export type FileOutcome = "succeeded" | "skipped" | "failed" | "notProcessed" | "copiedNotVerified";
export type VerifyLevel = "none" | "size+samples" | "sha256+readback";

export interface SidecarResult {
  source: string;
  destination: string | null;
  sha256: string | null;
  reason: string | null;
}

/** What became of one task of a job. */
export interface FileResult {
  source: string;
  destination: string | null;
  outcome: FileOutcome;
  reason: string | null;
  verification: VerifyLevel;
  sha256: string | null;
  sidecars: SidecarResult[];
}

export interface CopyReport {
  total: number;
  succeeded: number;
  failed: number;
  skipped: number;
  failures: CopyFailure[];
  cancelled: boolean;
  /** Destination names of the files skipped under the conflict policy; absent when none. */
  skippedFiles?: string[];
  /** Sidecars that travelled; absent from a core that predates them. */
  sidecarsCarried?: number;
  /** Sidecars of transferred files that stayed behind, with the reason (also in `failures`). */
  sidecarsNotCarried?: CopyFailure[];
  /** A shared sidecar carried once, a file skipped for a sidecar's name, a stale sidecar removed. */
  sidecarNotes?: CopyFailure[];
  /** The camera's other files of the shots (JPEG/HEIF twin of a RAW, or the reverse). */
  shotFilesCarried?: number;
  // Added later; a report from an older core lacks them.
  copiedNotVerified?: number;
  notProcessed?: number;
  outputDir?: string;
  verifyMode?: VerifyMode;
  operationMode?: OperationMode;
  manifest?: string | null;
  finishedAt?: string;
  /** "notable" when `files` lists only the files to act on (failed, not processed, copied but
   * not verified, or with a reason noted); absent when it lists every task. */
  filesListed?: "notable";
  files?: FileResult[];
  /** The job's journal, by which it can be undone; absent when the job kept none. */
  jobId?: string;
}

/** A job whose process ended before the job did, as its journal tells. */
export interface InterruptedJob {
  id: string;
  outputDir: string;
  operationMode: OperationMode;
  verifyMode: VerifyMode;
  total: number;
  /** Copies that got their final name before the job stopped. */
  published: number;
  startedAt: string;
}

/** The answer of resume_job with "discard". */
export interface DiscardOutcome {
  discarded: boolean;
  temporariesRemoved: number;
  keptRestored: number;
}

/** The answer of undo_job: what was put back, and what was left and why. */
export interface UndoOutcome {
  jobId: string;
  /** The tree is back as it was before the job. */
  complete: boolean;
  outputsRemoved: number;
  restored: number;
  manifestRestored: boolean;
  kept: { path: string; reason: string }[];
}

export interface UndoProgress {
  done: number;
  total: number;
}

export interface FolderCheckProgress {
  completed: number;
  total: number;
  currentFile: string;
  bytesVerified: number;
  totalBytes: number;
  speedBps: number;
  etaSecs: number | null;
}

export type FileCheckState = "ok" | "changed" | "missing" | "unreadable";

/** The answer of verify_folder. */
export interface FolderCheck {
  folder: string;
  ok: number;
  changed: number;
  missing: number;
  unreadable: number;
  notChecked: number;
  badLines: number;
  cancelled: boolean;
  files: { name: string; state: FileCheckState; detail: string | null }[];
}

export interface CopyProgress {
  completed: number;
  total: number;
  bytesCopied: number;
  totalBytes: number;
  currentFile: string;
  speedBps: number;
  etaSecs: number | null;
}

export interface VerifyProgress {
  completed: number;
  total: number;
  currentFile?: string | null;
  bytesVerified: number;
  totalBytes: number;
  speedBps: number;
  etaSecs: number | null;
}
