// The one page module that talks to the core. Commands and open-dialog requests go out as
// messages to the window's "ipc" handler, whose promise settles with the answer: the JSON text of
// the result, parsed here once, or a rejection with the error text. Events and drag-and-drop
// notifications arrive through window.__fernsiftIpc, which the window's shell calls.
// A long answer or event payload comes in parts: a header with the value's skeleton, then one
// message per part, each a JSON array of elements of the skeleton's one cut array. The parts are
// fetched and parsed one at a time, so the page keeps drawing frames while megabytes arrive.
// Imports nothing from the rest of the page.

/** A core event as it reaches the page: its name and its JSON payload. */
export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type UnlistenFn = () => void;

export interface DialogFilter {
  /** Shown in the dialog, e.g. the translated "Text files". */
  name: string;
  /** Extensions without the dot, e.g. ["txt"]; none: every file. */
  extensions: string[];
}

export interface OpenDialogOptions {
  /** true: choose a folder; false (default): choose one file. */
  directory?: boolean;
  title?: string;
  filters?: DialogFilter[];
  /** The folder the dialog opens in; none: where the last dialog was left. */
  folder?: string;
}

/** A point in the web view, in physical pixels (divide by devicePixelRatio for CSS pixels). */
export interface PhysicalPosition {
  x: number;
  y: number;
}

export type DragDropEvent =
  | { type: "over"; position: PhysicalPosition }
  | { type: "drop"; paths: string[]; position: PhysicalPosition }
  | { type: "leave" };

/** Stands for a value sent in parts (see the top of this file). */
interface PartsHeader {
  id: number;
  parts: number;
  /** Object keys from the skeleton's root to the array the parts fill. */
  path: string[];
  skeleton: unknown;
}

interface IpcReceiver {
  event(name: string, payload: unknown, parts?: PartsHeader): void;
  drag(event: DragDropEvent): void;
}

interface MessageHandler {
  /** Settles with the answer's JSON text, or rejects with an error whose message is the text. */
  postMessage(message: string): Promise<unknown>;
}

/** A path the program was started with: a folder to search, or a list file for step 1. */
export interface LaunchPath {
  path: string;
  kind: "folder" | "list";
}

declare global {
  interface Window {
    __fernsiftIpc?: IpcReceiver;
    __fernsiftLaunch?: unknown;
    webkit?: { messageHandlers?: { ipc?: MessageHandler } };
  }
}

const NO_WINDOW = "The Fernsift window is not available";

const eventHandlers = new Map<string, Set<(event: BridgeEvent) => void>>();
const dragHandlers = new Set<(event: DragDropEvent) => void>();

function report(error: unknown): void {
  console.error("Fernsift bridge:", error);
}

function deliver(name: string, payload: unknown): void {
  const handlers = eventHandlers.get(name);
  if (!handlers) return;
  for (const handler of [...handlers]) {
    try {
      handler({ event: name, payload });
    } catch (error) {
      report(error);
    }
  }
}

// Events are delivered in the order they were sent: while one arrives in parts, the events after
// it (and the answers sent after it) wait in this chain.
let inbox: Promise<void> = Promise.resolve();
let waiting = 0;

const receiver: IpcReceiver = {
  event(name, payload, parts) {
    if (parts === undefined && waiting === 0) {
      deliver(name, payload);
      return;
    }
    waiting++;
    inbox = inbox
      .then(async () => deliver(name, parts === undefined ? payload : await assemble(parts)))
      .catch(report)
      .finally(() => {
        waiting--;
      });
  },
  drag(event) {
    for (const handler of [...dragHandlers]) {
      try {
        handler(event);
      } catch (error) {
        report(error);
      }
    }
  },
};

if (typeof window !== "undefined") window.__fernsiftIpc = receiver;

/** The text of a rejected call or a thrown value, for messages. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error !== null && typeof error === "object" && "message" in error) return String(error.message);
  return String(error);
}

async function postText(kind: string, fields: Record<string, unknown>): Promise<string> {
  const channel = typeof window !== "undefined" ? window.webkit?.messageHandlers?.ipc : undefined;
  if (!channel) throw NO_WINDOW;
  let text: unknown;
  try {
    text = await channel.postMessage(JSON.stringify({ kind, ...fields }));
  } catch (error) {
    throw errorText(error);
  }
  if (typeof text !== "string") throw "The Fernsift window gave no answer";
  return text;
}

/** The value a parts header stands for: its skeleton with the cut array filled part by part. */
async function assemble(header: PartsHeader): Promise<unknown> {
  let array: unknown = header.skeleton;
  for (const key of header.path) array = (array as Record<string, unknown>)[key];
  if (!Array.isArray(array)) throw "A message in parts has no array to fill";
  const fetchPart = (index: number) => postText("part", { id: header.id, index });
  // One part is on its way while the one before is parsed.
  let next = header.parts > 0 ? fetchPart(0) : null;
  for (let index = 0; index < header.parts; index++) {
    const text = await next!;
    next = index + 1 < header.parts ? fetchPart(index + 1) : null;
    const items = JSON.parse(text) as unknown[];
    for (const item of items) array.push(item);
  }
  return header.skeleton;
}

const PARTS_MARK = "\u0001";

async function post(kind: string, fields: Record<string, unknown>): Promise<unknown> {
  const text = await postText(kind, fields);
  if (!text.startsWith(PARTS_MARK)) {
    const value = JSON.parse(text) as unknown;
    if (waiting > 0) await inbox; // the events sent before this answer go first
    return value;
  }
  const before = inbox;
  const value = await assemble(JSON.parse(text.slice(PARTS_MARK.length)) as PartsHeader);
  await before;
  return value;
}

/**
 * Runs a core command with its named arguments. Resolves with the command's JSON result;
 * rejects with the error text (a string).
 */
export function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  return post("invoke", { command, args }) as Promise<T>;
}

/** Calls handler for every event of that name until the returned function is called. */
export function listen<T = unknown>(
  event: string,
  handler: (event: BridgeEvent<T>) => void,
): UnlistenFn {
  let handlers = eventHandlers.get(event);
  if (!handlers) {
    handlers = new Set();
    eventHandlers.set(event, handlers);
  }
  // A wrapper per registration: the same handler listened twice is called twice and each
  // unlisten removes one.
  const entry = (e: BridgeEvent) => handler(e as BridgeEvent<T>);
  handlers.add(entry);
  return () => {
    handlers.delete(entry);
  };
}

/**
 * Shows the native open dialog for one folder or one file. Resolves with the chosen path, or
 * null when the user cancelled; rejects with an error text when the dialog could not be shown.
 */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | null> {
  return post("open-dialog", {
    options: {
      directory: options.directory ?? false,
      title: options.title ?? "",
      filters: options.filters ?? [],
      ...(options.folder ? { folder: options.folder } : {}),
    },
  }) as Promise<string | null>;
}

/**
 * Shows the native save dialog. Resolves with the path the user named (replacing an existing file
 * was confirmed there), or null when the user cancelled.
 */
export function saveDialog(options: { title?: string; suggestedName?: string; filters?: DialogFilter[] } = {}): Promise<string | null> {
  return post("open-dialog", {
    options: {
      directory: false,
      save: true,
      title: options.title ?? "",
      suggestedName: options.suggestedName ?? "",
      filters: options.filters ?? [],
    },
  }) as Promise<string | null>;
}

/** Opens a folder in the desktop's file manager. */
export async function showFolder(path: string): Promise<void> {
  await post("show-folder", { path });
}

/**
 * Calls handler for the window's drag-and-drop notifications until the returned function is
 * called: "over" while files are dragged over the window, "drop" with the dropped paths, and
 * "leave" when the drag leaves without a drop.
 */
export function onDragDrop(handler: (event: DragDropEvent) => void): UnlistenFn {
  const entry = (e: DragDropEvent) => handler(e);
  dragHandlers.add(entry);
  return () => {
    dragHandlers.delete(entry);
  };
}

/**
 * The paths the program was started with ("Open with Fernsift"), which the shell sets before the
 * page's scripts run; none when it was started without any.
 */
export function launchPaths(): LaunchPath[] {
  const given = typeof window !== "undefined" ? window.__fernsiftLaunch : undefined;
  if (!Array.isArray(given)) return [];
  return given.filter(
    (p): p is LaunchPath =>
      typeof p === "object" && p !== null && typeof p.path === "string" && (p.kind === "folder" || p.kind === "list"),
  );
}
