// The core's side of the bridge played by hand in Chromium: each message the page posts is kept,
// and the test answers it (or sends events) through the same receiver the window's shell calls.
// Shared by the browser tests that drive the workflow.
import type { Page } from "playwright-core";

// The page's channel to the core, answered by hand: each message is numbered and kept with the
// functions that settle its promise, as the window's handler settles it with the answer's text.
export function installScriptedCore(): void {
  const w = window as unknown as {
    sent: { id: number; kind: string; command?: string; args?: unknown; options?: unknown; answered?: boolean }[];
    settle: Map<number, { resolve: (text: string) => void; reject: (error: Error) => void }>;
    webkit: unknown;
  };
  w.sent = [];
  w.settle = new Map();
  const postMessage = (m: string) => {
    const message = JSON.parse(m);
    // At start the page asks whether a job runs: the answer is the job a test stored under
    // "test-running-job" before the page loaded, else none. It is not kept among the messages.
    if (message.command === "current_job") return Promise.resolve(localStorage.getItem("test-running-job") ?? "null");
    // Then it asks for jobs an earlier run left unfinished: none at once, unless the test stored
    // "test-interrupted-jobs" to answer the question itself.
    if (message.command === "interrupted_jobs" && localStorage.getItem("test-interrupted-jobs") === null) {
      return Promise.resolve('{"jobs":[]}');
    }
    return new Promise<string>((resolve, reject) => {
      const id = w.sent.length + 1;
      w.sent.push({ id, ...message });
      w.settle.set(id, { resolve, reject });
    });
  };
  w.webkit = { messageHandlers: { ipc: { postMessage } } };
}

/** Settles message `id` in the page: its answer's JSON text, or an error with the text. */
export function settleInPage([id, ok, value]: readonly [number, boolean, unknown]): void {
  const w = window as unknown as {
    sent: { id: number; answered?: boolean }[];
    settle: Map<number, { resolve: (text: string) => void; reject: (error: Error) => void }>;
  };
  w.sent.find((m) => m.id === id)!.answered = true;
  const settle = w.settle.get(id)!;
  if (ok) settle.resolve(JSON.stringify(value));
  else settle.reject(new Error(String(value)));
}


export interface Sent {
  id: number;
  kind: string;
  command?: string;
  args?: Record<string, unknown>;
  options?: Record<string, unknown>;
}

/** Waits for the oldest unanswered message for `what` (a command, or "open-dialog"). */
export async function pending(page: Page, what: string): Promise<Sent> {
  const handle = await page.waitForFunction((what) => {
    const w = window as unknown as { sent: (Sent & { answered?: boolean })[] };
    return w.sent.find((m) => !m.answered && (m.command === what || (what === "open-dialog" && m.kind === what))) ?? false;
  }, what);
  return (await handle.jsonValue()) as Sent;
}

/** Answers the oldest unanswered `what` with `value` (or fails it with `value` as the error text). */
export async function answer(page: Page, what: string, value: unknown, ok = true): Promise<Sent> {
  const message = await pending(page, what);
  await page.evaluate(settleInPage, [message.id, ok, value] as const);
  return message;
}

export async function emit(page: Page, event: string, payload: unknown): Promise<void> {
  await page.evaluate(([event, payload]) => window.__fernsiftIpc!.event(event as string, payload), [event, payload] as const);
}

/** A scan's answer when the page asks the core to keep it. */
export function kept(count: number, token = `scan-${count}`) {
  return { token, count };
}

export function entry(filename: string, size = 1000, folder = "/card") {
  const dot = filename.lastIndexOf(".");
  return {
    path: `${folder}/${filename}`,
    filename,
    basename: filename.slice(0, dot).toLowerCase(),
    extension: filename.slice(dot + 1).toLowerCase(),
    size,
    modified: "2026-03-01T10:00:00+00:00",
  };
}

/** `n` match results made in the page: every fourth one unmatched, sizes counting up. */
export function manyResults(n: number): unknown[] {
  const rows = [];
  for (let i = 0; i < n; i++) {
    const name = `IMG_${String(i).padStart(6, "0")}`;
    const matched = i % 4 !== 3;
    rows.push({
      sourceBasename: name.toLowerCase(),
      sourceFilename: `${name}.jpg`,
      target: matched ? { path: `/card/${name}.CR3`, filename: `${name}.CR3`, basename: name.toLowerCase(), extension: "cr3", size: i, modified: "2026-03-01T10:00:00+00:00" } : null,
      matched,
    });
  }
  return rows;
}

/** Source, target and matching answered; the output folder chosen. A number of results is made in the page. */
export async function matchedPage(page: Page, results: unknown[] | number, output = true): Promise<void> {
  await page.click("#source-drop-zone");
  await answer(page, "open-dialog", "/picks");
  await answer(page, "scan_source_folder", kept(1));
  await page.click("#target-drop-zone");
  await answer(page, "open-dialog", "/card");
  await answer(page, "scan_target_folder", kept(1));
  if (typeof results === "number") {
    const { id } = await pending(page, "match_files");
    await page.evaluate(
      ([id, n, make, settle]) => (0, eval)(`(${settle})`)([id, true, (0, eval)(`(${make})`)(n)]),
      [id, results, manyResults.toString(), settleInPage.toString()] as const,
    );
  } else {
    await answer(page, "match_files", results);
  }
  if (output) {
    await page.click("#output-drop-zone");
    await answer(page, "open-dialog", "/out");
  }
  await page.waitForFunction(() => getComputedStyle(document.getElementById("match-section")!).display !== "none");
}

export function result(name: string, matched: boolean, size = 2048) {
  return {
    sourceBasename: name.toLowerCase(),
    sourceFilename: `${name}.jpg`,
    target: matched ? entry(`${name}.CR3`, size) : null,
    matched,
  };
}


export const progress = (p: Partial<Record<string, unknown>>) => ({
  completed: 0, total: 0, bytesCopied: 0, totalBytes: 0, currentFile: "", speedBps: 0, etaSecs: null, ...p,
});
