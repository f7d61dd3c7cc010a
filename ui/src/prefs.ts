// The four preferences kept in the web view's local storage, with the rules that turn whatever is
// stored into a usable value. Reading never rewrites what is stored.
import { readStored, writeStored } from "./storage";

export const THEME_KEY = "fernsift-theme";
export const PARALLEL_KEY = "fernsift-parallel-count";
export const CUSTOM_EXT_KEY = "fernsift-custom-raw-extensions";
export const MANIFEST_KEY = "fernsift-manifest";
export const DELETE_MOVED_KEY = "fernsift-delete-moved-sources";

export type ThemeChoice = "auto" | "light" | "dark";
export type AppliedTheme = "light" | "dark";

export const DARK_SCHEME_QUERY = "(prefers-color-scheme: dark)";

/** The RAW extensions the core always knows; shown in the settings and refused as additions. */
export const BUILTIN_RAW_EXTENSIONS: readonly string[] = [
  "arw", "sr2", "cr3", "cr2", "crw", "nef", "nrw", "raf", "dng", "pef", "rw2", "orf",
];

export const DEFAULT_PARALLEL = 4;
export const MIN_PARALLEL = 1;
export const MAX_PARALLEL = 8;

// ---- theme ----

export function parseTheme(stored: string | null): ThemeChoice {
  return stored === "light" || stored === "dark" || stored === "auto" ? stored : "auto";
}

export function resolveTheme(choice: ThemeChoice, systemDark: boolean): AppliedTheme {
  if (choice === "auto") return systemDark ? "dark" : "light";
  return choice;
}

export function readTheme(): ThemeChoice {
  return parseTheme(readStored(THEME_KEY));
}

export function storeTheme(choice: ThemeChoice): void {
  writeStored(THEME_KEY, choice);
}

// ---- checksum list (SHA256SUMS) ----

/** When a job writes SHA256SUMS into its output folder. */
export type ManifestChoice = "strict" | "always" | "never";

export function parseManifest(stored: string | null): ManifestChoice {
  return stored === "always" || stored === "never" ? stored : "strict";
}

export function readManifest(): ManifestChoice {
  return parseManifest(readStored(MANIFEST_KEY));
}

export function storeManifest(choice: ManifestChoice): void {
  writeStored(MANIFEST_KEY, choice);
}

/** The job's `writeManifest` argument: absent leaves the core's default (strict jobs only). */
export function manifestArgument(choice: ManifestChoice): { writeManifest?: boolean } {
  return choice === "strict" ? {} : { writeManifest: choice === "always" };
}

// ---- moved sources ----

/** Whether a move deletes its verified sources for good instead of putting them in the Trash. */
export function parseDeleteMoved(stored: string | null): boolean {
  return stored === "true";
}

export function readDeleteMoved(): boolean {
  return parseDeleteMoved(readStored(DELETE_MOVED_KEY));
}

export function storeDeleteMoved(on: boolean): void {
  writeStored(DELETE_MOVED_KEY, on ? "true" : "false");
}

/** The job's `movedSources` argument: absent leaves the core's default (the Trash). */
export function movedSourcesArgument(deletePermanently: boolean): { movedSources?: "delete" } {
  return deletePermanently ? { movedSources: "delete" } : {};
}

// ---- parallel count ----

export function clampParallel(n: number): number {
  if (!Number.isFinite(n)) return DEFAULT_PARALLEL;
  return Math.min(MAX_PARALLEL, Math.max(MIN_PARALLEL, Math.trunc(n)));
}

/**
 * The stored count read from its leading decimal digits ("6x" is 6, "3.7" is 3, leading blanks
 * and a sign allowed), limited to 1..8; nothing stored or no leading number gives 4.
 */
export function parseParallel(stored: string | null): number {
  if (stored === null) return DEFAULT_PARALLEL;
  const n = Number.parseInt(stored, 10);
  if (Number.isNaN(n)) return DEFAULT_PARALLEL;
  return clampParallel(n);
}

export function readParallel(): number {
  return parseParallel(readStored(PARALLEL_KEY));
}

/** Stores the count limited to 1..8 and answers the value stored. */
export function storeParallel(n: number): number {
  const value = clampParallel(n);
  writeStored(PARALLEL_KEY, String(value));
  return value;
}

// ---- custom RAW extensions ----

/**
 * The stored JSON list. Text that does not parse gives the empty list; so does any JSON that is
 * not an array, and entries that are not texts are left out, so the list is always usable.
 */
export function parseCustomExtensions(stored: string | null): string[] {
  if (stored === null) return [];
  try {
    const value: unknown = JSON.parse(stored);
    return Array.isArray(value) ? value.filter((e): e is string => typeof e === "string") : [];
  } catch {
    return [];
  }
}

export function readCustomExtensions(): string[] {
  return parseCustomExtensions(readStored(CUSTOM_EXT_KEY));
}

export function storeCustomExtensions(list: readonly string[]): void {
  writeStored(CUSTOM_EXT_KEY, JSON.stringify(list));
}

/** Lower case, every leading "." removed, blanks trimmed: ". ARW" and "..arw " give "arw". */
export function normaliseExtension(text: string): string {
  return text.trim().toLowerCase().replace(/^\.+/, "").trim();
}

export type ExtensionRefusal = "invalid" | "builtin" | "duplicate";

export type AddExtensionResult =
  | { kind: "empty" }
  | { kind: "refused"; reason: ExtensionRefusal; ext: string }
  | { kind: "added"; ext: string; list: string[] };

/** Decides what adding the field's `text` to `list` does; the caller stores and shows. */
export function addExtension(list: readonly string[], text: string): AddExtensionResult {
  if (text.trim() === "") return { kind: "empty" };
  const ext = normaliseExtension(text);
  if (!/^[a-z0-9]+$/.test(ext)) return { kind: "refused", reason: "invalid", ext };
  if (BUILTIN_RAW_EXTENSIONS.includes(ext)) return { kind: "refused", reason: "builtin", ext };
  if (list.includes(ext)) return { kind: "refused", reason: "duplicate", ext };
  return { kind: "added", ext, list: [...list, ext] };
}

/** The list without any entry equal to `ext`. */
export function removeExtension(list: readonly string[], ext: string): string[] {
  return list.filter((e) => e !== ext);
}
