// Serves the built page from dist/ on 127.0.0.1 under the same content security policy the
// shell uses (the inline theme script allowed by its hash, nothing else inline), and launches
// Debian's Chromium through playwright-core.
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type BrowserContextOptions, type Page } from "playwright-core";

const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const DIST_DIR = join(UI_DIR, "dist");
export const ARTIFACT_DIR = join(UI_DIR, "test-artifacts");

const MIME: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

/** The inline scripts of the built page, in document order. */
export function inlineScripts(html: string): string[] {
  const scripts: string[] = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    if (!/\bsrc\s*=/.test(m[1]!)) scripts.push(m[2]!);
  }
  return scripts;
}

export function scriptHash(source: string): string {
  return `'sha256-${createHash("sha256").update(source, "utf8").digest("base64")}'`;
}

export function pageCsp(html: string): string {
  const hashes = inlineScripts(html).slice(0, 1).map(scriptHash).join(" ");
  return [
    "default-src 'self'",
    `script-src 'self' ${hashes}`,
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data:",
    "font-src 'self'",
    "connect-src 'self'",
    "object-src 'none'",
    "base-uri 'self'",
    "form-action 'none'",
    "frame-ancestors 'none'",
  ].join("; ");
}

export interface PageServer {
  url: string;
  blankUrl: string;
  close(): Promise<void>;
}

export async function startServer(): Promise<PageServer> {
  const indexPath = join(DIST_DIR, "index.html");
  if (!existsSync(indexPath)) throw new Error("dist/index.html is missing: run `npm run build` first");
  const csp = pageCsp(readFileSync(indexPath, "utf8"));

  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const rel = path === "/" ? "index.html" : normalize(path).replace(/^[/\\]+/, "");
    if (rel === "blank.html") {
      // An empty page of the same origin, where tests prepare local storage before the app loads.
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end("<!doctype html><title>blank</title>");
      return;
    }
    if (rel === "favicon.ico") {
      // Chromium asks for it on its own; the page has none.
      res.writeHead(204).end();
      return;
    }
    const file = join(DIST_DIR, rel);
    if (!file.startsWith(DIST_DIR) || !existsSync(file)) {
      res.writeHead(404, { "Content-Type": "text/plain" }).end("not found");
      return;
    }
    const headers: Record<string, string> = {
      "Content-Type": MIME[extname(file)] ?? "application/octet-stream",
      "X-Content-Type-Options": "nosniff",
      "Cache-Control": "no-store",
    };
    if (extname(file) === ".html") headers["Content-Security-Policy"] = csp;
    res.writeHead(200, headers).end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    blankUrl: `http://127.0.0.1:${port}/blank.html`,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

export interface Harness {
  browser: Browser;
  server: PageServer;
  /** Contexts by their options, reused across tests: a new context costs far more than a page. */
  contexts: Map<string, BrowserContext>;
  close(): Promise<void>;
}

/** Chromium with a fresh profile (playwright makes a temporary user-data dir per launch). */
export async function startHarness(): Promise<Harness> {
  if (!existsSync(CHROMIUM)) {
    throw new Error(`${CHROMIUM} not found: install Debian's chromium package (apt-get install chromium)`);
  }
  const server = await startServer();
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    browser,
    server,
    contexts: new Map(),
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

export interface OpenOptions extends BrowserContextOptions {
  /** Local storage entries present before the page's first script runs; nothing else is stored. */
  storage?: Record<string, string>;
}

export interface OpenedPage {
  context: BrowserContext;
  page: Page;
  /** Console errors, page errors and CSP reports seen so far. */
  problems: string[];
  /** Closes the page; its context is kept for later tests. */
  close(): Promise<void>;
}

/** Prepares local storage on the page's origin: everything cleared, then `entries` written. */
export async function seedStorage(h: Harness, page: Page, entries: Record<string, string> = {}): Promise<void> {
  await page.goto(h.server.blankUrl);
  await page.evaluate((e) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(e)) localStorage.setItem(k, v);
  }, entries);
}

export async function contextFor(h: Harness, options: BrowserContextOptions = {}): Promise<BrowserContext> {
  const merged: BrowserContextOptions = { viewport: { width: 620, height: 860 }, locale: "en-US", ...options };
  const key = JSON.stringify(merged);
  let context = h.contexts.get(key);
  if (!context) {
    context = await h.browser.newContext(merged);
    h.contexts.set(key, context);
  }
  return context;
}

/** The page loaded in a fresh tab, with local storage holding exactly `options.storage`. */
export async function openPage(h: Harness, options: OpenOptions = {}): Promise<OpenedPage> {
  const { storage, ...contextOptions } = options;
  const context = await contextFor(h, contextOptions);
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console: ${msg.text()}`);
  });
  page.on("pageerror", (err) => problems.push(`pageerror: ${err.message}`));
  await seedStorage(h, page, storage);
  await page.goto(h.server.url);
  await page.waitForFunction(() => document.getElementById("copy-btn")?.textContent !== "");
  return { context, page, problems, close: () => page.close() };
}

export function artifactPath(name: string): string {
  mkdirSync(ARTIFACT_DIR, { recursive: true });
  return join(ARTIFACT_DIR, name);
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

/** axe-core's serious and critical findings on the page as it stands, one line each. */
export async function seriousViolations(page: Page): Promise<string[]> {
  // evaluate() is not subject to the page's CSP, unlike an injected script tag.
  await page.evaluate(axeSource);
  const results = await page.evaluate(() =>
    (window as unknown as { axe: { run: (ctx: Document, opts: object) => Promise<{ violations: { id: string; impact: string; nodes: { target: string[]; failureSummary: string }[] }[] }> } }).axe.run(document, {
      resultTypes: ["violations"],
    }),
  );
  return results.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}) ${n.target.join(" ")}: ${n.failureSummary}`));
}
