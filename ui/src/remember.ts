// What the page remembers between runs besides the four preferences: the job options, the last
// three folders of each step (offered beside its drop zone), and where each step's open dialog
// was left. Kept in local storage; whatever is stored is read defensively.
import { readStored, writeStored } from "./storage";
import type { ConflictMode, OperationMode, VerifyMode } from "./records";

export const OPTIONS_KEY = "fernsift-options";
export const RECENT_KEY = "fernsift-recent-folders";
export const DIALOG_FOLDERS_KEY = "fernsift-dialog-folders";
export const RECENT_COUNT = 3;

export type Step = "source" | "target" | "output";
const STEPS: readonly Step[] = ["source", "target", "output"];

export interface RememberedOptions {
  verifyMode: VerifyMode;
  operationMode: OperationMode;
  conflictMode: ConflictMode;
  copySidecarXmp: boolean;
  targetIncludeSubfolders: boolean;
}

function parseObject(text: string | null): Record<string, unknown> {
  if (text === null) return {};
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

function oneOf<T extends string>(value: unknown, allowed: readonly T[]): T | undefined {
  return allowed.includes(value as T) ? (value as T) : undefined;
}

/** The options stored, each only when it is one the page knows. */
export function parseOptions(text: string | null): Partial<RememberedOptions> {
  const o = parseObject(text);
  const out: Partial<RememberedOptions> = {};
  const verify = oneOf<VerifyMode>(o.verifyMode, ["normal", "strict"]);
  const operation = oneOf<OperationMode>(o.operationMode, ["copy", "move"]);
  const conflict = oneOf<ConflictMode>(o.conflictMode, ["identical", "skip", "overwrite", "rename"]);
  if (verify) out.verifyMode = verify;
  if (operation) out.operationMode = operation;
  if (conflict) out.conflictMode = conflict;
  if (typeof o.copySidecarXmp === "boolean") out.copySidecarXmp = o.copySidecarXmp;
  if (typeof o.targetIncludeSubfolders === "boolean") out.targetIncludeSubfolders = o.targetIncludeSubfolders;
  return out;
}

export function readOptions(): Partial<RememberedOptions> {
  return parseOptions(readStored(OPTIONS_KEY));
}

export function storeOptions(options: RememberedOptions): void {
  writeStored(OPTIONS_KEY, JSON.stringify(options));
}

/** Each step's folders, newest first, at most three, texts only. */
export function parseRecent(text: string | null): Record<Step, string[]> {
  const o = parseObject(text);
  const out = { source: [], target: [], output: [] } as Record<Step, string[]>;
  for (const step of STEPS) {
    const list = o[step];
    if (Array.isArray(list)) out[step] = list.filter((p): p is string => typeof p === "string" && p !== "").slice(0, RECENT_COUNT);
  }
  return out;
}

/** `path` first, then the others without it, at most three. */
export function withRecent(list: readonly string[], path: string): string[] {
  return [path, ...list.filter((p) => p !== path)].slice(0, RECENT_COUNT);
}

export function readRecent(): Record<Step, string[]> {
  return parseRecent(readStored(RECENT_KEY));
}

export function rememberFolder(step: Step, path: string): Record<Step, string[]> {
  const all = readRecent();
  all[step] = withRecent(all[step], path);
  writeStored(RECENT_KEY, JSON.stringify(all));
  return all;
}

/** The folder each step's open dialog was left in. */
export function readDialogFolder(step: Step): string | undefined {
  const value = parseObject(readStored(DIALOG_FOLDERS_KEY))[step];
  return typeof value === "string" && value !== "" ? value : undefined;
}

export function storeDialogFolder(step: Step, folder: string): void {
  const all = parseObject(readStored(DIALOG_FOLDERS_KEY));
  all[step] = folder;
  writeStored(DIALOG_FOLDERS_KEY, JSON.stringify(all));
}

/** The folder a chosen path lies in: the path itself for a folder, else its parent. */
export function folderOf(path: string, isFolder: boolean): string {
  if (isFolder) return path;
  const cut = path.lastIndexOf("/");
  return cut > 0 ? path.slice(0, cut) : "/";
}
